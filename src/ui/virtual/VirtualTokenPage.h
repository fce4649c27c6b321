// What every screen of the virtual-token manager stands on: the manager's view model it reads and
// drives, the interface language its texts are shown in, the manager's symbols, and the control
// the keyboard starts in.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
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
    // Shows the model now, and again each time it changes.
    void follow(const std::function<void()>& refresh);
    // The control that takes the focus each time the screen is shown; none by default.
    virtual QWidget* firstFocus() const;
    void showEvent(QShowEvent* event) override;

    VirtualTokenViewModel& vm_;
    LanguageService& language_;
};

// A screen laid out by its designer form: it sets the form up on itself first and hands it out
// whole (the form's generated header declares its controls).
template <typename Form> class VirtualTokenFormPage : public VirtualTokenPage
{
public:
    const Form& form() const { return *ui_; }

protected:
    VirtualTokenFormPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent)
        : VirtualTokenPage(viewModel, language, parent)
        , ui_(std::make_unique<Form>())
    {
        ui_->setupUi(this);
    }

    const std::unique_ptr<Form> ui_;
};

} // namespace orvo
