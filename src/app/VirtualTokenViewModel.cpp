/*
 * Holds the virtual-token manager's published state and runs its operations against
 * VirtualTokenService and KMSClient. Each operation is a coroutine that sets a busy or sending
 * flag, emits changed() before it awaits, and on return checks a QPointer so that nothing is
 * touched if the model was destroyed meanwhile. Failures become interface-language text through
 * the helpers in the anonymous namespace, which pick a wording by the exception's dynamic type.
 * The constructor only picks the bank, so load() has to run before the records and the PIN-age
 * notice hold anything.
 */
#include "app/VirtualTokenViewModel.h"

#include "app/TokenTexts.h"
#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "l10n/MenuPINValidator.h"
#include "platform/AppConfig.h"
#include "store/InstallationKeySource.h"
#include "store/VirtualBlockStore.h"
#include "store/VirtualPinExpiryService.h"
#include "virtual/KMSClient.h"

#include <QPointer>
#include <QString>
#include <regex>

namespace orvo
{

namespace
{

// An empty string counts as absent. A record whose certSN is empty therefore gets no PIN-age check
// and no serial row.
bool present(const std::optional<std::string>& text)
{
    return text && !text->empty();
}

// A KMS failure in the interface language: the kind's own words, and the bank's text (its own
// words pass as they came; the agent's fixed ones are translated).
std::string kmsErrorText(const KMSError& error, const LanguageService& language)
{
    // The bank's own words are translated and returned without the Network or Unexpected frame
    // used for the other kinds.
    if (error.kind() == KMSError::Kind::server)
        return language.translate(error.text());
    // The client's refusals name the address they refused: the address stays in the debug log.
    static constexpr std::pair<std::string_view, std::string_view> refusals[] = {
        { "bad URL: ", "The bank's address is not valid." },
        { "bank URLs must use https: ", "The bank's address must start with https." },
        { "the shared token is sent only to a listed bank: ", "This bank's address is not one of the listed banks." },
    };
    std::string text;
    for (const auto& [prefix, shown] : refusals)
        if (error.text().starts_with(prefix)) {
            Log::debug("🌐", "Bank address refused:", error.text());
            text = language.translate(shown);
        }
    if (text.empty())
        text = shownText(error.text(), language);
    // Any kind other than server and network is framed as an unexpected response. For example, a
    // network error whose text is "bad URL: x" is shown as "Network error: The bank's address is
    // not valid.", with both parts translated.
    const char* frame = error.kind() == KMSError::Kind::network ? "Network error: %@" : "Unexpected response: %@";
    return LanguageService::format(language.translate(frame), text);
}

// A refusal of the virtual-token service in the form's words.
std::string serviceErrorText(const std::exception& error, const LanguageService& language)
{
    // Only a KMSError gets the KMS wording; any other exception is worded as the other forms word
    // it.
    if (const auto* kms = dynamic_cast<const KMSError*>(&error))
        return kmsErrorText(*kms, language);
    return userErrorText(error, language);
}

// The service words every refusal of an issuance as a failed request; the request was sent,
// and the bank's own words are what the user needs.
std::string issueRefusalText(const VTError& error, const LanguageService& language)
{
    static constexpr std::string_view generic = "CSR generation failed: ";
    const std::string_view text = error.what();
    // Only a generation error that carries this prefix is reworded, and the rest of the text is
    // translated on its own. For example, "CSR generation failed: X" becomes "The bank did not
    // issue the certificate: X", with X translated separately.
    if (error.kind() == VTError::Kind::generation && text.starts_with(generic))
        return language.translate("The bank did not issue the certificate:") + " "
            + language.translate(text.substr(generic.size()));
    return shownText(text, language);
}

// A draft's missing field named by the form's own label, never the service's name of the field.
std::string draftRefusalText(const VTError& error, const LanguageService& language)
{
    static const std::pair<std::string_view, std::string_view> labels[] = {
        { "CommonString", "Full name (CN)" },
        { "StreetString", "Street" },
        { "LocalityString", "City" },
        { "StateString", "Region" },
        { "CountryString", "Country" },
        { "EmailString", "Email" },
        { "OrganisationString", "Organisation" },
        { "OrganisationUnitString", "Organisation unit" },
    };
    // A missing field is named by its form label only when it is one of the eight fields in the
    // table, for example "StreetString" becomes "Fill in “Street”.". An unknown field, or any
    // other kind, goes through shownText.
    if (error.kind() == VTError::Kind::missingField && error.apiField()) {
        for (const auto& [field, label] : labels)
            if (*error.apiField() == field)
                return LanguageService::format(language.translate("Fill in “%@”."), language.translate(label));
    }
    return shownText(error.what(), language);
}

// A failed issuance or draft in the form's words: the service's refusal through `refusal`, the
// keychain's reason as it stands, anything else as the other forms word it.
std::string failureText(const std::exception& error, std::string (*refusal)(const VTError&, const LanguageService&),
    const LanguageService& language)
{
    // VTError is tested first, so the caller's refusal wording decides for the service's own
    // errors. A KeychainUnavailable has its message translated directly rather than going through
    // shownText.
    if (const auto* refused = dynamic_cast<const VTError*>(&error))
        return refusal(*refused, language);
    if (dynamic_cast<const KeychainUnavailable*>(&error))
        return language.translate(error.what());
    return serviceErrorText(error, language);
}

} // namespace

// Only the saved bank is read here; records_ stays empty until load().
VirtualTokenViewModel::VirtualTokenViewModel(Services services, QObject* parent)
    : QObject(parent)
    , tokens_(services.tokens)
    , kms_(services.kms)
    , pinAge_(services.pinAge)
    , language_(services.language)
    , selectedBank_(initialBank(banks(), AppConfig::kmsBankName()))
{
}

std::vector<KMSBank> VirtualTokenViewModel::banks()
{
    return KMSClient::banks();
}

KMSBank VirtualTokenViewModel::initialBank(const std::vector<KMSBank>& banks, std::string_view savedName)
{
    // The first bank whose name matches exactly wins. With no match the first table entry is used,
    // and an empty table falls back to KMSBanks::defaultBank().
    for (const auto& bank : banks) {
        if (bank.name == savedName)
            return bank;
    }
    return banks.empty() ? KMSBanks::defaultBank() : banks.front();
}

std::string VirtualTokenViewModel::translated(std::string_view english) const
{
    return language_.translate(english);
}

std::string VirtualTokenViewModel::lockoutText(const std::string& storeText) const
{
    // The store composes them in Russian; the numbers in them are all a screen needs.
    static const std::regex wrongPIN("Неверный PIN\\. Осталось попыток: (-?\\d+)\\. После исчерпания попыток токен "
                                     "будет заблокирован на (\\d+) минут\\.");
    static const std::regex blockedFor("Виртуальный токен заблокирован\\. Осталось (\\d+) мин");
    static const std::string blockedForGood = "Виртуальный токен заблокирован. Доступ закрыт, обратитесь в банк.";
    std::smatch found;
    // regex_match needs the whole text to match. The attempts count may be negative. For example,
    // attempts 2 and minutes 15 give "Wrong PIN. Attempts left: 2. When they run out, the token is
    // blocked for 15 minutes.", with each sentence translated separately.
    if (std::regex_match(storeText, found, wrongPIN))
        return LanguageService::format(translated("Wrong PIN. Attempts left: %@."), found[1].str()) + " "
            + LanguageService::format(
                translated("When they run out, the token is blocked for %@ minutes."), found[2].str());
    if (std::regex_match(storeText, found, blockedFor))
        return LanguageService::format(translated(virtualLockText::forMinutes), found[1].str());
    // An exact comparison; a text that matches none of the three forms is returned unchanged.
    if (storeText == blockedForGood)
        return translated(virtualLockText::forGood);
    return storeText;
}

// Each setter stores its value and emits changed() at once, so the view sees every single change.
void VirtualTokenViewModel::setErrorMessage(std::optional<std::string> message)
{
    errorMessage_ = std::move(message);
    emit changed();
}

void VirtualTokenViewModel::setSelectedBank(KMSBank bank)
{
    selectedBank_ = std::move(bank);
    emit changed();
}

void VirtualTokenViewModel::setOtpSent(bool sent)
{
    otpSent_ = sent;
    emit changed();
}

void VirtualTokenViewModel::setOtpError(std::optional<std::string> message)
{
    otpError_ = std::move(message);
    emit changed();
}

// reload() itself emits nothing. The calls from finishBusy depend on finishBusy's own changed()
// after their done step.
void VirtualTokenViewModel::load()
{
    reload();
    emit changed();
}

std::optional<std::string> VirtualTokenViewModel::unreadableStoreNotice() const
{
    const auto moved = tokens_.unreadableStore();
    if (!moved)
        return std::nullopt;
    // Only the lead sentence is translated; the place the store was moved to is added as it
    // stands.
    return translated("The virtual-token store could not be read; its tokens cannot sign. It was kept as") + " "
        + moved->string();
}

void VirtualTokenViewModel::reload()
{
    records_ = tokens_.all();
    checkPinExpiry();
}

void VirtualTokenViewModel::checkPinExpiry()
{
    // The notice is cleared on every pass, so a record that is no longer due drops its notice.
    pinExpiryNotice_.reset();
    for (const auto& record : records_) {
        // Only active records (status 1) that carry a certificate serial are checked.
        if (record.status != 1 || !present(record.certSN))
            continue;
        const std::optional<int> days = pinAge_.shouldNotify(*record.certSN);
        if (!days)
            continue;
        const std::string name = "\"" + record.cn + "\"";
        // For a positive count, for example 3, the text reads "PIN for "Name" expires in 3"
        // followed by translateCount's word for 3 days. Zero or a negative count gives the expired
        // wording instead.
        if (*days > 0)
            pinExpiryNotice_ = translated("PIN for") + " " + name + " " + translated("expires in") + " "
                + std::to_string(*days) + " " + language_.translateCount("days", *days);
        else
            pinExpiryNotice_ = translated("PIN expired for") + " " + name + " \u2014 " + translated("please change it");
        // Only the first due record is shown and marked each pass; any later due records are left
        // for a later pass.
        pinAge_.markNotified(*record.certSN);
        return;
    }
}

QCoro::Task<bool> VirtualTokenViewModel::requestOtp(std::string phone, std::string inn)
{
    // The view and its model may go while the bank answers; then nothing is touched.
    QPointer<VirtualTokenViewModel> self(this);
    // The old error is cleared and the sending flag is set and published before the await, so the
    // view reflects the request while it runs.
    otpError_.reset();
    isSendingOtp_ = true;
    emit changed();
    // Saved before the request, whatever the answer.
    AppConfig::setKMSBank(selectedBank_);
    const std::string baseURL = selectedBank_.address;

    std::optional<std::string> failure;
    try {
        // The shared token is read at the time of the call, after the bank choice has been saved.
        auto request = kms_.requestOtpSMS(baseURL, AppConfig::kmsToken(), std::move(phone), std::move(inn));
        co_await std::move(request);
    } catch (const std::exception& error) {
        failure = serviceErrorText(error, language_);
    }
    // If the model is gone, only the result is returned, because this would point at a destroyed
    // object.
    if (!self)
        co_return !failure;
    // A failure leaves otpSent_ as it was. A success sets it, and otpError_ stays empty from the
    // reset above.
    if (failure)
        otpError_ = failure;
    else
        otpSent_ = true;
    isSendingOtp_ = false;
    emit changed();
    co_return !failure;
}

// The failure text is built inside the catch, while the exception is still alive. The optional
// value is what tells success from failure. done receives a reference to the stored value so it
// can move out of it.
template <typename T, typename Done>
QCoro::Task<bool> VirtualTokenViewModel::finishBusy(QCoro::Task<T> call, RefusalText refusal, Done done)
{
    QPointer<VirtualTokenViewModel> self(this);
    std::optional<T> value;
    std::string failure;
    try {
        value = co_await std::move(call);
    } catch (const std::exception& error) {
        failure = failureText(error, refusal, language_);
    }
    if (!self)
        co_return value.has_value();
    // done runs before isBusy_ is cleared, so the records it reloads are published by the same
    // changed() as the end of the busy state.
    if (value)
        done(*value);
    else
        errorMessage_ = std::move(failure);
    isBusy_ = false;
    emit changed();
    co_return value.has_value();
}

QCoro::Task<bool> VirtualTokenViewModel::issueViaKMS(
    std::string phone, std::string inn, std::string password, std::string pin)
{
    // The previous error and outcome are cleared, so the screen shows nothing stale while the call
    // is busy.
    errorMessage_.reset();
    lastOutcome_.reset();
    isBusy_ = true;
    emit changed();
    AppConfig::setKMSBank(selectedBank_);
    VirtualTokenService::KMSConfig config { selectedBank_.address, AppConfig::kmsToken() };

    auto issue
        = tokens_.issueViaKMS(std::move(config), std::move(phone), std::move(inn), std::move(password), std::move(pin));
    // Issuance refusals are worded by issueRefusalText; on success the outcome is kept and the
    // token list is read again.
    auto finishing = finishBusy(std::move(issue), issueRefusalText, [this](IssueOutcome& outcome) {
        lastOutcome_ = std::move(outcome);
        reload();
    });
    co_return co_await std::move(finishing);
}

QCoro::Task<bool> VirtualTokenViewModel::create(Draft draft)
{
    errorMessage_.reset();
    lastCSR_.reset();
    isBusy_ = true;
    emit changed();

    auto work = tokens_.createCSRInBackground(std::move(draft), true, std::string(VirtualTokenService::manualBank));
    // Draft refusals name the form's field. On success the request text and the container name are
    // kept for the screen.
    auto finishing = finishBusy(std::move(work), draftRefusalText, [this](VirtualTokenService::CSRResult& result) {
        lastCSR_ = std::move(result.csr);
        lastContainer_ = std::move(result.container);
        reload();
    });
    co_return co_await std::move(finishing);
}

QCoro::Task<VirtualTokenViewModel::DeleteResult> VirtualTokenViewModel::deleteToken(
    VirtualTokenRecord record, std::string pin)
{
    QPointer<VirtualTokenViewModel> self(this);
    // An exception is logged and leaves this default notFound result, so deleteToken never throws.
    // It also never sets isBusy_.
    DeleteResult result { DeleteResult::Kind::notFound };
    try {
        auto work = tokens_.deleteTokenInBackground(std::move(record), std::move(pin));
        result = co_await std::move(work);
    } catch (const std::exception& error) {
        Log::debug(std::string("❌ Virtual token delete failed: ") + error.what());
    }
    // The list is reloaded only after an actual deletion, and only while the model still exists.
    if (self && result.kind == DeleteResult::Kind::deleted)
        load();
    co_return result;
}

QCoro::Task<VirtualTokenViewModel::ChangePINResult> VirtualTokenViewModel::changePIN(
    VirtualTokenRecord record, std::string oldPin, std::string newPin)
{
    QPointer<VirtualTokenViewModel> self(this);
    ChangePINResult result { ChangePINResult::Kind::notFound };
    try {
        auto change = tokens_.changePIN(std::move(record), std::move(oldPin), std::move(newPin));
        result = co_await std::move(change);
    } catch (const KeychainUnavailable& error) {
        // Shown as the form's refusal, in the user's words.
        result = ChangePINResult { ChangePINResult::Kind::invalid, translated(error.what()) };
    } catch (const std::exception& error) {
        Log::debug(std::string("❌ Virtual token PIN change failed: ") + error.what());
    }
    // As with deletion, the list is reloaded only on a change, and only if the model is still
    // alive.
    if (self && result.kind == ChangePINResult::Kind::changed)
        load();
    co_return result;
}

std::string VirtualTokenViewModel::rowTitle(const VirtualTokenRecord& record) const
{
    // A record with an empty CN is titled by its container name.
    return record.cn.empty() ? record.container : record.cn;
}

std::string VirtualTokenViewModel::rowSubtitle(const VirtualTokenRecord& record) const
{
    // Any status other than 1 is shown as pending, with the record's date in place of the serial.
    if (record.status == 1)
        return translated("Active") + " \u00B7 " + record.certSN.value_or(std::string {});
    return translated("Pending (waiting for certificate)") + " \u00B7 " + record.date;
}

std::vector<VirtualTokenViewModel::InfoRow> VirtualTokenViewModel::infoRows(const VirtualTokenRecord& record) const
{
    // An empty value is shown as an em dash, so every row has a visible value.
    const auto shown = [](const std::string& value) { return value.empty() ? std::string("\u2014") : value; };
    std::vector<InfoRow> rows;
    rows.push_back({ translated("Full name (CN)"), shown(record.cn) });
    // The INN row appears only when an INN is present, and its label is not translated.
    if (!record.uzinn.empty())
        rows.push_back({ "ИНН", record.uzinn });
    rows.push_back({ translated("Status"),
        record.status == 1 ? translated("Active") : translated("Pending (waiting for certificate)") });
    if (present(record.certSN))
        rows.push_back({ translated("Certificate serial"), *record.certSN, true });
    rows.push_back({ translated("Container"), shown(record.container), true });
    rows.push_back({ translated("Date"), shown(record.date) });
    return rows;
}

std::optional<std::string> VirtualTokenViewModel::issueFormProblem(
    std::string_view phone, std::string_view inn, std::string_view pin, std::string_view pinConfirm) const
{
    // Phone and INN count as empty after trimming; the PIN is checked as typed, without trimming.
    if (trimmedBlanks(phone).empty() || trimmedBlanks(inn).empty())
        return translated("Enter phone and INN");
    // The validator's own message is returned as it stands.
    if (auto problem = MenuPINValidator::validate(pin, std::nullopt))
        return problem;
    if (pin != pinConfirm)
        return translated("PIN codes do not match");
    return std::nullopt;
}

std::optional<std::string> VirtualTokenViewModel::deleteMessage(const DeleteResult& result) const
{
    switch (result.kind) {
    // Both kinds carry the lockout store's text, which lockoutText rewords.
    case DeleteResult::Kind::wrongPIN:
    case DeleteResult::Kind::blocked:
        return lockoutText(result.message);
    case DeleteResult::Kind::pinOutsideBounds:
        return pinBoundsRefusalText(result.bounds, language_);
    case DeleteResult::Kind::pinRequired:
        return translated("PIN required");
    case DeleteResult::Kind::notFound:
        return translated("Not found");
    // A successful deletion needs no message.
    case DeleteResult::Kind::deleted:
        break;
    }
    return std::nullopt;
}

std::optional<std::string> VirtualTokenViewModel::changePINMessage(const ChangePINResult& result) const
{
    switch (result.kind) {
    case ChangePINResult::Kind::wrongOldPin:
        // A wrong old PIN gets a fixed text, while a blocked token gets the store's reworded
        // lockout text.
        return translated("Wrong PIN");
    case ChangePINResult::Kind::blocked:
        return lockoutText(result.message);
    case ChangePINResult::Kind::oldPinOutsideBounds:
        return pinBoundsRefusalText(result.bounds, language_);
    case ChangePINResult::Kind::invalid:
        return result.message;
    case ChangePINResult::Kind::notFound:
        return translated("Not found");
    case ChangePINResult::Kind::changed:
        break;
    }
    return std::nullopt;
}

std::string VirtualTokenViewModel::outcomeLine(const IssueOutcome& outcome) const
{
    // Any kind other than active is shown as pending, with the request's id, for example "Awaiting
    // approval by the bank. #1234".
    if (outcome.kind == IssueOutcome::Kind::active)
        return translated("Certificate serial") + ": " + outcome.serial;
    return translated("Awaiting approval by the bank.") + " #" + outcome.requestID;
}

} // namespace orvo

#include "moc_VirtualTokenViewModel.cpp"
