// One virtual token: its data card, the switch that makes its certificate the active signing
// certificate, the PIN change form and the delete with its PIN.
#pragma once

#include "store/VirtualTokenStore.h"
#include "ui/virtual/VirtualTokenPage.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QLabel;

namespace Ui
{
class VirtualTokenDetailPage;
}

namespace orvo
{

class ActiveSignCertStore;
class TintedLabel;

class VirtualTokenDetailPage : public VirtualTokenFormPage<Ui::VirtualTokenDetailPage>
{
    Q_OBJECT
public:
    // Without an active-certificate store the switch is left out.
    VirtualTokenDetailPage(VirtualTokenViewModel& viewModel, LanguageService& language,
        ActiveSignCertStore* activeCertificate, QWidget* parent = nullptr);

    // The copy of the record shown; none shows nothing.
    void setRecord(std::optional<VirtualTokenRecord> record);
    const std::optional<VirtualTokenRecord>& record() const { return record_; }
    // Empties the typed PINs and the messages and closes the PIN form; a running PIN change keeps
    // its busy state.
    void resetForm();

    // The card's rows as shown: label and value.
    std::vector<std::pair<QString, QString>> shownRows() const;
    // "PIN changed", shown once a change went through until the form is used again.
    QLabel* changePINDone() const;

signals:
    // The token was deleted; the view returns to the list when it still shows it.
    void deleted(const orvo::VirtualTokenRecord& record);

private:
    void rebuildCard();
    void refresh();
    void refreshActive();
    void toggleActive(bool on);
    void performChangePIN();
    void deleteRecord();
    // A pending request's key exists only here: the user confirms before it goes.
    void confirmPendingDelete();
    void startDelete();
    QCoro::Task<> runChangePIN(VirtualTokenRecord record, std::string oldPin, std::string newPin);
    QCoro::Task<> runDelete(VirtualTokenRecord record, std::string pin);

    ActiveSignCertStore* activeCertificate_;
    std::optional<VirtualTokenRecord> record_;
    bool showChangePIN_ = false;
    std::optional<std::string> changePINError_;
    bool changePINBusy_ = false;
    std::optional<std::string> deleteError_;
    bool deleteBusy_ = false;
    bool pinChanged_ = false;
    TintedLabel* changePINDone_ = nullptr;
};

} // namespace orvo
