// The state of the token login screen: the slots found, the slot a login goes to, its token's
// model and serial, the PIN being typed and the last failure. All token work goes through one UI
// business service.
#pragma once

#include "app/UIBusinessService.h"
#include "token/TokenPINState.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

class LanguageService;
class TokenMonitorService;

class LoginViewModel : public QObject
{
    Q_OBJECT
public:
    // The service is shared with the view model's running tasks, so that a task resuming after
    // the screen went away still finds it.
    LoginViewModel(
        std::shared_ptr<UIBusinessService> service, const LanguageService& language, QObject* parent = nullptr);

    // The slots that hold a token, as last listed.
    const std::vector<SlotData>& availableSlots() const { return availableSlots_; }
    // Whether a listed slot holds a token (an empty reader is listed too).
    bool hasToken() const
    {
        return std::any_of(
            availableSlots_.begin(), availableSlots_.end(), [](const SlotData& slot) { return slot.isTokenPresent; });
    }
    // A slot holding a token, with what its token said of itself when the slots were listed (none
    // when it could not be read).
    struct PresentToken {
        SlotData slot;
        std::optional<TokenModelAndSerial> info;
    };
    // The tokens present, in the order listed: the person chooses among them, a locked one beside
    // a working one included.
    const std::vector<PresentToken>& presentTokens() const { return presentTokens_; }
    // How the chooser names a present token: its model and serial, and its PIN's lock.
    std::string tokenChoiceText(const PresentToken& token) const;
    // Whether a listing has ended, with tokens, none, or a failure.
    bool hasListed() const { return hasListed_; }
    const std::optional<SlotData>& selectedSlot() const { return selectedSlot_; }
    // The user's choice from the token menu.
    void setSelectedSlot(std::optional<SlotData> slot);
    const std::string& pinInput() const { return pinInput_; }
    void setPinInput(std::string pin);
    // True from the start of the newest loadSlots() until it ends, token information included.
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    bool showPassword() const { return showPassword_; }
    void setShowPassword(bool show);
    // What the selected token's own flags say of its PIN, as last read; a refusal reads them again.
    TokenPINState tokenPINState() const { return orvo::tokenPINState(tokenFlags_); }
    // Whether a login is offered: a token is there and its PIN is not locked.
    bool offersLogin() const { return hasToken() && acceptsPIN(tokenPINState()); }
    // What is said before any key: the token's PIN locked or near it, and after a second refusal
    // how many wrong PINs were typed here, so that each refusal reads as new. None: nothing to say.
    std::optional<std::string> stateNotice() const;
    const std::string& tokenModel() const { return tokenModel_; }
    const std::string& tokenSerial() const { return tokenSerial_; }
    bool extendedSession() const { return extendedSession_; }
    void setExtendedSession(bool extended);

    // Lists the slots and reads the model, serial and state of each token present, then selects the
    // first token whose PIN is not locked (a locked token never bars another; the first token when
    // all are, none when none is there). No token reachable (none connected, pcscd stopped or missing)
    // empties the list and says why; another failure keeps the earlier list, slot and token fields
    // and only sets the message. When calls overlap, the one started last decides the state.
    // `keepChoice`: a listing the token monitor asked for keeps the token the user chose while it
    // is listed; the user's own refresh chooses again.
    QCoro::Task<> loadSlots(bool keepChoice = false);
    // Lists the slots again whenever the monitor's listing changes: a token plugged in or pulled
    // out, a reader added, pcscd started or stopped are shown without a click.
    void followTokens(const TokenMonitorService& monitor);
    // Model and serial of the selected slot's token; empty when there is none or it is unreadable.
    QCoro::Task<> loadTokenInfo();
    // "Tarvik" for the family, else the model, else "—".
    std::string tokenTypeLabel() const;
    // The auto-logout a login would arm now.
    int sessionMinutes() const;
    // Checks slot and PIN, then logs in. A success empties the PIN, and so does the token's refusal
    // (the token's state is read again, to say its last try); another failure keeps it. The
    // message is the authentication service's. Ignored while a login runs or the PIN is locked.
    QCoro::Task<> login();
    void clearError();

signals:
    // Any of the fields above changed.
    void changed();

private:
    void setLoading(bool loading);
    void setErrorMessage(std::optional<std::string> message);
    void storeTokenInfo(const std::optional<TokenModelAndSerial>& info);
    // The slot a listing selects (see loadSlots).
    std::optional<SlotData> listingChoice(bool keepChoice) const;
    std::optional<std::uint64_t> selectedSlotID() const;

    std::shared_ptr<UIBusinessService> service_;
    const LanguageService& language_;

    std::vector<SlotData> availableSlots_;
    std::vector<PresentToken> presentTokens_;
    std::optional<SlotData> selectedSlot_;
    std::string pinInput_;
    bool isLoading_ = false;
    std::optional<std::string> errorMessage_;
    bool showPassword_ = false;
    std::string tokenModel_;
    std::string tokenSerial_;
    std::uint64_t tokenFlags_ = 0;
    int refusals_ = 0; // wrong PINs typed here for the selected token, in a row
    bool extendedSession_ = false;

    std::uint64_t loadGeneration_ = 0; // the newest loadSlots() call
    bool hasListed_ = false;
    bool loginRunning_ = false;
};

} // namespace orvo
