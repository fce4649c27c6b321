// The request just generated, as Base64 text in a scrolling box, with "Copy CSR" and "Done".
#pragma once

#include <QWidget>
#include <memory>
#include <string_view>

class QPlainTextEdit;

namespace Ui
{
class VirtualTokenResultPage;
}

namespace orvo
{

class LanguageService;
class VirtualTokenButton;
class VirtualTokenViewModel;

class VirtualTokenResultPage : public QWidget
{
    Q_OBJECT
public:
    VirtualTokenResultPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent = nullptr);
    ~VirtualTokenResultPage() override;

    QPlainTextEdit* requestText() const;
    VirtualTokenButton* copyButton() const;
    VirtualTokenButton* doneButton() const;

signals:
    void done();

private:
    QString text(std::string_view english) const;
    void refresh();
    void copy();

    std::unique_ptr<Ui::VirtualTokenResultPage> ui_;
    VirtualTokenViewModel& vm_;
    LanguageService& language_;
};

} // namespace orvo
