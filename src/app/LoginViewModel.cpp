#include "app/LoginViewModel.h"

#include "app/AssignChanged.h"
#include "app/TokenTexts.h"
#include "l10n/LanguageService.h"
#include "token/AuthenticationService.h"
#include "token/TokenMonitorService.h"

#include <QPointer>
#include <algorithm>
#include <exception>

namespace orvo
{

LoginViewModel::LoginViewModel(
    std::shared_ptr<UIBusinessService> service, const LanguageService& language, QObject* parent)
    : QObject(parent)
    , service_(std::move(service))
    , language_(language)
{
}

void LoginViewModel::setPinInput(std::string pin)
{
    if (assignChanged(pinInput_, std::move(pin)))
        emit changed();
}

void LoginViewModel::setShowPassword(bool show)
{
    if (assignChanged(showPassword_, show))
        emit changed();
}

void LoginViewModel::setExtendedSession(bool extended)
{
    if (assignChanged(extendedSession_, extended))
        emit changed();
}

void LoginViewModel::setLoading(bool loading)
{
    if (assignChanged(isLoading_, loading))
        emit changed();
}

void LoginViewModel::setErrorMessage(std::optional<std::string> message)
{
    if (assignChanged(errorMessage_, std::move(message)))
        emit changed();
}

void LoginViewModel::clearError()
{
    setErrorMessage(std::nullopt);
}

void LoginViewModel::storeTokenInfo(const std::optional<TokenModelAndSerial>& info)
{
    const std::string serial = info ? info->serial : std::string();
    // Another token's refusals are not this one's.
    if (serial != tokenSerial_)
        refusals_ = 0;
    tokenModel_ = info ? info->model : std::string();
    tokenSerial_ = serial;
    tokenFlags_ = info ? info->flags : 0;
    for (PresentToken& present : presentTokens_) {
        if (selectedSlot_ && present.slot.slotID == selectedSlot_->slotID && info)
            present.info = info;
    }
    emit changed();
}

std::string LoginViewModel::tokenChoiceText(const PresentToken& token) const
{
    std::string said = token.info && !token.info->model.empty() ? token.info->model : token.slot.description;
    if (token.info && !token.info->serial.empty())
        said += " \u00b7 " + token.info->serial;
    if (token.info && !acceptsPIN(orvo::tokenPINState(token.info->flags)))
        said += " \u2014 " + language_.translate("PIN locked");
    return said;
}

std::optional<SlotData> LoginViewModel::listingChoice(bool keepChoice) const
{
    // An event must not move the login to another token: the one chosen stays while it is listed.
    if (keepChoice && selectedSlot_ && selectedSlot_->isTokenPresent) {
        for (const PresentToken& present : presentTokens_) {
            if (present.slot.slotID == selectedSlot_->slotID)
                return present.slot;
        }
    }
    std::vector<std::uint64_t> flags;
    for (const PresentToken& present : presentTokens_)
        flags.push_back(present.info ? present.info->flags : 0);
    if (const std::optional<std::size_t> usable = firstUsableToken(flags))
        return presentTokens_[*usable].slot;
    // An empty reader is listed too ("(No Token)") and can be chosen.
    if (!availableSlots_.empty())
        return availableSlots_.front();
    return std::nullopt;
}

std::optional<std::string> LoginViewModel::stateNotice() const
{
    if (!hasToken())
        return std::nullopt;
    std::string said;
    if (const auto notice = tokenPINStateNotice(tokenPINState()))
        said = language_.translate(*notice);
    if (refusals_ > 1 && acceptsPIN(tokenPINState())) {
        const std::string counted
            = LanguageService::format(language_.translate("Wrong PINs typed here: %@"), std::to_string(refusals_));
        said = said.empty() ? counted : said + '\n' + counted;
    }
    if (said.empty())
        return std::nullopt;
    return said;
}

void LoginViewModel::followTokens(const TokenMonitorService& monitor)
{
    connect(&monitor, &TokenMonitorService::slotsChanged, this,
        [this] { [[maybe_unused]] auto loading = loadSlots(true); });
}

QCoro::Task<> LoginViewModel::loadSlots(bool keepChoice)
{
    // The screen may close while the module is asked; nothing is written to a view model that
    // is gone, nor by a call that a newer one has replaced.
    const QPointer<LoginViewModel> self(this);
    const std::shared_ptr<UIBusinessService> service = service_;
    const std::uint64_t generation = ++loadGeneration_;
    const auto current = [&] { return self && generation == loadGeneration_; };

    setLoading(true);
    setErrorMessage(std::nullopt);

    std::vector<SlotData> found;
    std::optional<std::string> failure;
    bool unreachable = false; // no token can be there: what was listed before is gone
    try {
        auto listing = service->loadSlots();
        found = co_await std::move(listing);
    } catch (const AuthServiceError& error) {
        // No token connected while the smart-card service runs is what the token card says; the
        // error box is for what went wrong.
        unreachable = true;
        if (!error.isNoToken())
            failure = userErrorText(error, LanguageService::shared());
    } catch (const std::exception& error) {
        failure = userErrorText(error, LanguageService::shared());
    } catch (...) {
        failure = shownText("Unknown error", LanguageService::shared());
    }
    if (!current())
        co_return;
    hasListed_ = true;
    if (failure && !unreachable) {
        setErrorMessage(std::move(failure));
        setLoading(false);
        co_return;
    }
    setErrorMessage(std::move(failure));

    // Each token's state is read before one is chosen: the first that is not locked is chosen.
    std::vector<PresentToken> present;
    for (const SlotData& slot : found) {
        if (!slot.isTokenPresent)
            continue;
        auto reading = service->tokenInfo(slot);
        std::optional<TokenModelAndSerial> info = co_await std::move(reading);
        if (!current())
            co_return;
        present.push_back({ slot, std::move(info) });
    }
    availableSlots_ = std::move(found);
    presentTokens_ = std::move(present);
    selectedSlot_ = listingChoice(keepChoice);
    std::optional<TokenModelAndSerial> info;
    for (const PresentToken& token : presentTokens_) {
        if (selectedSlot_ && token.slot.slotID == selectedSlot_->slotID)
            info = token.info;
    }
    storeTokenInfo(info);
    setLoading(false);
}

QCoro::Task<> LoginViewModel::loadTokenInfo()
{
    const QPointer<LoginViewModel> self(this);
    const std::shared_ptr<UIBusinessService> service = service_;
    const std::uint64_t generation = loadGeneration_;
    const std::optional<std::uint64_t> readFor = selectedSlotID();
    std::optional<TokenModelAndSerial> info;
    if (selectedSlot_) {
        auto reading = service->tokenInfo(*selectedSlot_);
        info = co_await std::move(reading);
    }
    // A listing started since, or another slot chosen, has the newer word: this read may be of a
    // token no longer selected (its lock would bar a good token, its serial reset the refusals).
    if (self && generation == loadGeneration_ && selectedSlotID() == readFor)
        storeTokenInfo(info);
}

std::optional<std::uint64_t> LoginViewModel::selectedSlotID() const
{
    return selectedSlot_ ? std::optional(selectedSlot_->slotID) : std::nullopt;
}

std::string LoginViewModel::tokenTypeLabel() const
{
    if (tokenModel_.empty())
        return "\u2014";
    return tokenFamily(tokenModel_);
}

int LoginViewModel::sessionMinutes() const
{
    return service_->sessionPolicy().minutes(extendedSession_);
}

QCoro::Task<> LoginViewModel::login()
{
    if (!selectedSlot_) {
        setErrorMessage(language_.translate("Please select a token"));
        co_return;
    }
    // The token says its PIN is locked: no PIN typed here can help, and none is sent.
    if (!acceptsPIN(tokenPINState()))
        co_return;
    if (pinInput_.empty()) {
        setErrorMessage(language_.translate("Please enter PIN"));
        co_return;
    }
    // A second login would race the first on the same token (the Return key is not disabled
    // while one runs).
    if (loginRunning_ || service_->isLoggingIn())
        co_return;
    setErrorMessage(std::nullopt);

    const QPointer<LoginViewModel> self(this);
    const std::shared_ptr<UIBusinessService> service = service_;
    loginRunning_ = true;
    LoginResult result = LoginResult::authFailed;
    try {
        auto attempt = service->login(*selectedSlot_, pinInput_, extendedSession_);
        result = co_await std::move(attempt);
    } catch (const std::exception&) {
        // The authentication service publishes its own error; the typed PIN stays.
    }
    if (!self)
        co_return;
    loginRunning_ = false;
    if (result == LoginResult::success) {
        refusals_ = 0;
        setPinInput({});
        co_return;
    }
    if (result != LoginResult::wrongPIN && result != LoginResult::pinLocked)
        co_return;
    // Unlike a field that keeps the refused PIN (Return would send it again and spend a try), the
    // field empties as the PIN dialog's does: the next PIN is typed anew.
    if (result == LoginResult::wrongPIN)
        ++refusals_;
    setPinInput({});
    // The token's state after the refusal: its last try, or the lock, said before the next key.
    auto reading = loadTokenInfo();
    co_await std::move(reading);
}

void LoginViewModel::setSelectedSlot(std::optional<SlotData> slot)
{
    const bool another = (slot ? std::optional(slot->slotID) : std::nullopt) != selectedSlotID();
    selectedSlot_ = std::move(slot);
    if (!another) {
        emit changed();
        return;
    }
    // Another token: the last one's lock, last try or refusals are not this one's, and what this
    // one's flags say is said before a key is typed for it.
    storeTokenInfo(std::nullopt);
    [[maybe_unused]] auto reading = loadTokenInfo();
}

} // namespace orvo

#include "moc_LoginViewModel.cpp"
