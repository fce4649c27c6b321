// The first screen of the virtual-token manager: the PIN-age notice, the tokens (or the empty
// state), and the two ways to add a token.
#pragma once

#include "store/VirtualTokenStore.h"
#include "ui/virtual/VirtualTokenPage.h"

#include <QWidget>
#include <string_view>
#include <vector>

namespace Ui
{
class VirtualTokenListPage;
}

namespace orvo
{

class VirtualTokenListPage : public VirtualTokenFormPage<Ui::VirtualTokenListPage>
{
    Q_OBJECT
public:
    VirtualTokenListPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent = nullptr);

signals:
    void createViaBankRequested();
    void manualRequested();
    void recordChosen(const orvo::VirtualTokenRecord& record);

private:
    void refresh();

    // The records the rows were built from; rows are rebuilt only when these change.
    std::vector<VirtualTokenRecord> shown_;
    bool built_ = false;
};

} // namespace orvo
