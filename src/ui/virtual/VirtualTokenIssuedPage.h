// The outcome of a successful issuance: the certificate's serial when it is active, or the bank's
// request id when the request waits for approval. The container name is never shown.
#pragma once

#include "ui/virtual/VirtualTokenPage.h"

#include <QWidget>
#include <string_view>

namespace Ui
{
class VirtualTokenIssuedPage;
}

namespace orvo
{

class VirtualTokenIssuedPage : public VirtualTokenFormPage<Ui::VirtualTokenIssuedPage>
{
    Q_OBJECT
public:
    VirtualTokenIssuedPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent = nullptr);

signals:
    void done();

private:
    void refresh();
};

} // namespace orvo
