// The state of the virtual-token manager: the tokens, the bank, the SMS-code and issuance
// outcomes, the last hand-made request and the PIN-age notice; its operations go to the
// virtual-token service and the KMS client.
#pragma once

#include "platform/KMSBank.h"
#include "virtual/VirtualTokenService.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

class KMSClient;
class LanguageService;
class VirtualPinExpiryService;

class VirtualTokenViewModel : public QObject
{
    Q_OBJECT
public:
    using Draft = VirtualTokenService::Draft;
    using IssueOutcome = VirtualTokenService::IssueOutcome;
    using DeleteResult = VirtualTokenService::DeleteResult;
    using ChangePINResult = VirtualTokenService::ChangePINResult;

    struct Services {
        VirtualTokenService& tokens;
        KMSClient& kms;
        VirtualPinExpiryService& pinAge;
        LanguageService& language;
    };

    // One labelled value of the detail card.
    struct InfoRow {
        std::string label; // translated, or shown as it stands
        std::string value; // "—" for an empty value
        bool mono = false;
        bool operator==(const InfoRow&) const = default;
    };

    // Loads nothing; the bank starts as the saved one.
    explicit VirtualTokenViewModel(Services services, QObject* parent = nullptr);

    // The banks the picker offers, in table order.
    static std::vector<KMSBank> banks();
    // The first bank named `savedName`, else the first bank of the table.
    static KMSBank initialBank(const std::vector<KMSBank>& banks, std::string_view savedName);

    const std::vector<VirtualTokenRecord>& records() const { return records_; }
    bool isBusy() const { return isBusy_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> message);
    const std::optional<std::string>& lastCSR() const { return lastCSR_; }
    const std::optional<std::string>& lastContainer() const { return lastContainer_; }
    const std::optional<IssueOutcome>& lastOutcome() const { return lastOutcome_; }
    const KMSBank& selectedBank() const { return selectedBank_; }
    void setSelectedBank(KMSBank bank);
    bool isSendingOtp() const { return isSendingOtp_; }
    bool otpSent() const { return otpSent_; }
    void setOtpSent(bool sent);
    const std::optional<std::string>& otpError() const { return otpError_; }
    void setOtpError(std::optional<std::string> message);
    const std::optional<std::string>& pinExpiryNotice() const { return pinExpiryNotice_; }
    // Kept in view for the whole run: the store could not be read, and where it was moved.
    std::optional<std::string> unreadableStoreNotice() const;

    // Reads the tokens again and runs the PIN-age pass.
    void load();

    // The arguments go on as given; trimming is the caller's. Never throw.
    QCoro::Task<bool> requestOtp(std::string phone, std::string inn);
    QCoro::Task<bool> issueViaKMS(std::string phone, std::string inn, std::string password, std::string pin);
    // Key generation and the store write run on a worker; isBusy holds meanwhile.
    QCoro::Task<bool> create(Draft draft);
    // The PIN check (a slow key derivation) runs on a worker.
    QCoro::Task<DeleteResult> deleteToken(VirtualTokenRecord record, std::string pin);
    QCoro::Task<ChangePINResult> changePIN(VirtualTokenRecord record, std::string oldPin, std::string newPin);

    // What the screens show, translated.
    std::string rowTitle(const VirtualTokenRecord& record) const;
    std::string rowSubtitle(const VirtualTokenRecord& record) const;
    std::vector<InfoRow> infoRows(const VirtualTokenRecord& record) const;
    // The issue form's own checks, in order: phone and INN, the PIN rules, the repeat.
    std::optional<std::string> issueFormProblem(
        std::string_view phone, std::string_view inn, std::string_view pin, std::string_view pinConfirm) const;
    // The message under the delete field or in the PIN form; none for success and silent cases.
    std::optional<std::string> deleteMessage(const DeleteResult& result) const;
    std::optional<std::string> changePINMessage(const ChangePINResult& result) const;
    // The issued screen's composed line: the serial line, or the pending line with " #<id>".
    std::string outcomeLine(const IssueOutcome& outcome) const;
    // The lockout store's texts for a wrong PIN and a blocked token, in the user's language.
    std::string lockoutText(const std::string& storeText) const;

signals:
    // Any of the published values changed.
    void changed();

private:
    std::string translated(std::string_view english) const;
    void reload();
    void checkPinExpiry();
    // The service's refusal of one of the busy calls, in the form's words.
    using RefusalText = std::string (*)(const VTError&, const LanguageService&);
    // Ends a busy call: its value goes to `done`, its failure to errorMessage_. False when it
    // failed; nothing is touched when the model went while it waited.
    template <typename T, typename Done>
    QCoro::Task<bool> finishBusy(QCoro::Task<T> call, RefusalText refusal, Done done);

    VirtualTokenService& tokens_;
    KMSClient& kms_;
    VirtualPinExpiryService& pinAge_;
    LanguageService& language_;

    std::vector<VirtualTokenRecord> records_;
    bool isBusy_ = false;
    std::optional<std::string> errorMessage_;
    std::optional<std::string> lastCSR_;
    std::optional<std::string> lastContainer_;
    std::optional<IssueOutcome> lastOutcome_;
    KMSBank selectedBank_;
    bool isSendingOtp_ = false;
    bool otpSent_ = false;
    std::optional<std::string> otpError_;
    std::optional<std::string> pinExpiryNotice_;
};

} // namespace orvo
