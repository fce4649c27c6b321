// The seam between the token layer and the window that asks the user for a signing PIN.
#pragma once

#include "core/Models.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvo
{

// The dialog's answer. The dialog gives `success`, `cancelled`, `tokenRemoved` when the token
// it asked for was pulled out while it was open, or `pinLocked` when its check found the PIN
// locked (the last wrong PIN locked it, a token's or a virtual token's) or it opened to say so
// (PINRequestContext::foundBeforePIN); `wrongPIN` is for callers whose own check of the PIN failed.
struct PINInputResult {
    enum class Kind { success, cancelled, wrongPIN, tokenRemoved, pinLocked };

    Kind kind = Kind::cancelled;
    std::string pin; // the text as typed; empty unless success

    static PINInputResult success(std::string pin) { return { Kind::success, std::move(pin) }; }
    static PINInputResult cancelled() { return { Kind::cancelled, {} }; }
    static PINInputResult wrongPIN() { return { Kind::wrongPIN, {} }; }
    static PINInputResult tokenRemoved() { return { Kind::tokenRemoved, {} }; }
    static PINInputResult pinLocked() { return { Kind::pinLocked, {} }; }
    bool operator==(const PINInputResult&) const = default;
};

// The key a PIN unlocks, as the dialog names it: the certificate that will sign and where its key is.
struct PINKeyDescription {
    enum class Store { unknown, usbToken, virtualToken };

    Store store = Store::unknown;
    std::string tokenLabel; // of the USB token
    std::string holder; // the certificate's subject
    std::string issuer;
    std::optional<std::chrono::sys_seconds> validFrom;
    std::optional<std::chrono::sys_seconds> validUntil;
    // The USB token as the window names it (its model and serial number), and its slot: a dialog
    // for it closes when that token is pulled out.
    std::string tokenModel;
    std::string tokenSerial;
    std::optional<std::uint64_t> slotID;

    void nameToken(const TokenInfo& token)
    {
        tokenLabel = token.label;
        tokenModel = token.model;
        tokenSerial = token.serialNumber;
        slotID = token.slotID;
    }
};

// What a signature's PIN is for: how many documents and their size, so that the dialog names
// what is signed. None counted: the dialog says "the document".
struct SignedContent {
    std::size_t documents = 0;
    std::uint64_t bytes = 0;
    // For a document the requester hashed itself: whether it gave the size, and the digest signed
    // (hex); empty for content the agent signs itself.
    bool sizeKnown = true;
    std::string digest;

    template <typename Items> static SignedContent of(const Items& items)
    {
        SignedContent content;
        for (const auto& item : items) {
            ++content.documents;
            content.bytes += item.size();
        }
        return content;
    }
};

// The verdict on a typed PIN, given while the dialog stays open: anything but `accepted` is shown
// in it, and the user may type again or cancel. `pinOutsideBounds`: the PIN was not tried, being
// outside the token's own length bounds (`bounds`). A `locked` PIN ends the request (the dialog
// answers `pinLocked`), a token's or a virtual token's, whose lock says when it ends (`lockedMinutes`).
struct PINCheck {
    enum class Kind { accepted, wrongPIN, locked, tokenRemoved, failed, pinOutsideBounds };

    Kind kind = Kind::accepted;
    std::optional<int> triesLeft; // where the virtual token's lockout counts them
    bool finalTry = false; // the token says one more wrong PIN locks it
    bool fewTriesLeft = false; // the token says its count is low
    std::optional<int> lockedMinutes; // a lock that ends by itself; none for a lasting one
    bool loginEnded = false; // the wrong PIN ended the login
    // With `failed`: what the token said, for the debug log. With `tokenRemoved`: the smart-card
    // service's words when it stopped (nothing was removed, and the dialog says what to start).
    std::string detail;
    PINBounds bounds; // with `pinOutsideBounds`

    static PINCheck accepted() { return {}; }
};

// A verdict already known, as a check's answer (a service that is gone refuses with `failed`).
inline QCoro::Task<PINCheck> readyPINCheck(PINCheck verdict)
{
    co_return verdict;
}

// Who asks for the PIN. A request from an origin the user has not trusted names that origin in
// the dialog, so the user knows which page wants a signature.
struct PINRequestContext {
    // What the PIN unlocks, so that the dialog tells the user what they agree to.
    enum class Purpose { signing, certificateImport, login, virtualTokenDeletion };

    std::string origin; // empty for the agent itself or a local program
    Purpose purpose = Purpose::signing;
    // The connection the request came by: the dialog closes, or is never shown, once it ends.
    std::shared_ptr<RequestPeer> peer;
    PINKeyDescription key; // what will sign; the dialog names it when it is known
    // Checks a typed PIN while the dialog stays open; `success` is answered only once it accepts.
    // Without one the dialog answers `success` with whatever was typed.
    std::function<QCoro::Task<PINCheck>(std::string pin)> check;
    SignedContent content; // with `signing`
    // What was found before any PIN could be typed (a virtual token's lock), told to a requester
    // the user did not trust only after the user saw it: the dialog opens saying it, with no PIN
    // field and nothing to check, and answers once the user closes it (`pinLocked` for a lock,
    // else `cancelled`).
    std::optional<PINCheck> foundBeforePIN;
    // What the token's own state says before any key is typed (its last try, few tries left), in
    // English (a key of the translation table); empty when it says nothing.
    std::string stateNotice;
    // A trusted origin's: its dialog takes its turn ahead of untrusted pages' (as the agent's own
    // and a local program's, which name no origin).
    bool trusted = false;

    static PINRequestContext of(const SigningRequester& requester, Purpose purpose = Purpose::signing)
    {
        return { requester.origin, purpose, requester.peer, {}, {}, {}, {}, {}, requester.trusted };
    }
    // Whether its dialog goes ahead of untrusted pages' waiting.
    bool goesAhead() const { return trusted || origin.empty(); }
};

class PINPrompt
{
public:
    virtual ~PINPrompt() = default;
    // Answers exactly once per call; a request made while another is open waits its turn. A
    // request whose peer leaves is answered `cancelled`.
    virtual QCoro::Task<PINInputResult> requestPIN(PINRequestContext context) = 0;
};

} // namespace orvo
