// The outcome of a successful issuance: the certificate's serial when it is active, or the bank's
// request id when the request waits for approval. The container name is never shown.
#pragma once

#include <QWidget>
#include <memory>
#include <string_view>

class QLabel;

namespace Ui
{
class VirtualTokenIssuedPage;
}

namespace orvo
{

class LanguageService;
class VirtualTokenButton;
class VirtualTokenViewModel;

class VirtualTokenIssuedPage : public QWidget
{
    Q_OBJECT
public:
    VirtualTokenIssuedPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent = nullptr);
    ~VirtualTokenIssuedPage() override;

    QLabel* outcomeTitle() const;
    QLabel* outcomeText() const;
    QLabel* serialLine() const;
    VirtualTokenButton* doneButton() const;

signals:
    void done();

private:
    QString text(std::string_view english) const;
    void refresh();

    std::unique_ptr<Ui::VirtualTokenIssuedPage> ui_;
    VirtualTokenViewModel& vm_;
    LanguageService& language_;
};

} // namespace orvo
