// The outcome of a successful issuance: the certificate's serial when it is active, or the bank's
// request id when the request waits for approval. The container name is never shown.
#pragma once

#include "ui/virtual/VirtualTokenPage.h"

#include <QWidget>
#include <memory>
#include <string_view>

namespace Ui
{
class VirtualTokenIssuedPage;
}

namespace orvo
{
class VirtualTokenIssuedPage : public VirtualTokenPage
{
    Q_OBJECT
public:
    VirtualTokenIssuedPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent = nullptr);
    ~VirtualTokenIssuedPage() override;

    // The screen's controls as its form lays them out (ui_VirtualTokenIssuedPage.h declares them).
    const Ui::VirtualTokenIssuedPage& form() const { return *ui_; }

signals:
    void done();

private:
    void refresh();

    std::unique_ptr<Ui::VirtualTokenIssuedPage> ui_;
};

} // namespace orvo
