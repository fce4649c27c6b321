// Outcomes of deciding the PIN for a token signature, and who is asking for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

class RequestPeer;

// The answer to a request PIN while request PINs are paused after wrong ones, on every transport.
inline constexpr std::string_view requestPINPauseMessage
    = "PIN entry from requests is paused after 3 wrong PINs, to keep the token from locking; the PIN "
      "was not tried. The pause ends when the PIN is entered in the agent's PIN window or login screen.";

// The answer for a token whose PIN is locked, on every transport and in every window: told apart
// from the pause above, which the agent lifts itself.
inline constexpr std::string_view pinLockedMessage
    = "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it.";

// Whether a signing request may go on.
enum class SigningPINOutcome {
    proceed, // go on and sign
    cancelled, // the user cancelled or closed the PIN dialog
    wrongPIN, // the PIN did not verify, whatever the cause
    paused, // request PINs are paused after wrong ones: the PIN was not tried (requestPINPauseMessage)
    pinLocked, // the token's PIN is locked: no dialog, no PIN tried (pinLockedMessage)
    pinOutsideBounds, // the PIN is outside the token's length bounds and was not tried (message says them)
    notLoggedIn, // no dialog allowed, no PIN given, nobody logged in
    noToken, // a PIN was to be checked, and no token is present (message: why none can be reached, if known)
    tokenError, // the token failed the check (gone, session ended, no answer): no verdict on the PIN
};

// The answer of asking for a PIN in the dialog and verifying it on the token.
struct SigningPINResult {
    // tokenError: the token failed the check (gone, session ended, no answer); no verdict on the PIN.
    // pinLocked: the token's PIN is locked, found before the dialog or by the last wrong PIN in it.
    // noToken: no token is present to ask the PIN of (message: why none can be reached, if known).
    enum class Kind { success, cancelled, wrongPIN, tokenError, pinLocked, noToken };

    Kind kind = Kind::cancelled;
    std::string pin; // the verified PIN; empty unless success
    std::string message; // with tokenError: what the user can do about it

    static SigningPINResult success(std::string pin) { return { Kind::success, std::move(pin), {} }; }
    static SigningPINResult cancelled() { return { Kind::cancelled, {}, {} }; }
    static SigningPINResult wrongPIN() { return { Kind::wrongPIN, {}, {} }; }
    static SigningPINResult tokenError(std::string message) { return { Kind::tokenError, {}, std::move(message) }; }
    static SigningPINResult pinLocked() { return { Kind::pinLocked, {}, std::string(pinLockedMessage) }; }
    static SigningPINResult noToken(std::string reason) { return { Kind::noToken, {}, std::move(reason) }; }
    bool isSuccess() const { return kind == Kind::success; }
    bool operator==(const SigningPINResult&) const = default;
};

// Where a signing request came from; the servers' request trust decides it. An untrusted request
// never acts without the user: its `silent` flag is ignored, the dialog names its origin, and a PIN
// it carries is not used.
struct SigningRequester {
    bool trusted = true;
    std::string origin; // the request's Origin header; empty for a local program
    // The connection it came by; none for the agent's own screens. Its dialogs close when it ends.
    std::shared_ptr<RequestPeer> peer;

    // Whether a PIN (or `silent`) this requester sends counts: the one place the trust rule is read.
    bool pinCounts() const { return trusted; }
    // A request's `silent` and PIN as the trust rule leaves them: a requester whose PIN does not
    // count is asked in the dialog, and its PIN is dropped before anything could try it.
    void applyTo(bool& silent, std::optional<std::string>& pin) const
    {
        if (pinCounts())
            return;
        silent = false;
        pin.reset();
    }

    static SigningRequester local() { return { true, {} }; }
    static SigningRequester untrusted(std::string origin) { return { false, std::move(origin) }; }
};

} // namespace orvo
