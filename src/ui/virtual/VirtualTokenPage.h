// What every screen of the virtual-token manager stands on: the manager's view model it reads and
// drives, the interface language its texts are shown in, the manager's symbols, and the control
// the keyboard starts in.
#pragma once

#include <QString>
#include <QWidget>
#include <string_view>

namespace orvo
{

class LanguageService;
class VirtualTokenViewModel;

class VirtualTokenPage : public QWidget
{
public:
    VirtualTokenPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent);

protected:
    // A screen text in the interface language.
    QString text(std::string_view english) const;
    // The control that takes the focus each time the screen is shown; none by default.
    virtual QWidget* firstFocus() const;
    void showEvent(QShowEvent* event) override;

    VirtualTokenViewModel& vm_;
    LanguageService& language_;
};

} // namespace orvo
