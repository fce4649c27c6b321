// Every failure the WebSocket server answers, once: command replies (the thirteen-key reply, code
// in result and errorCode), native actions (type "error", data.code and data.message) and the
// handshakes refused before a connection opens (an HTTP status with an empty body).
// Commands and actions name a failure and, where the text carries one, its detail; nothing else
// writes a code or an error text. docs/API.md's error tables and docs/api/websocket.schema.json
// list exactly these rows.
#pragma once

#include "core/JSONBounds.h"
#include "server/common/ConsentTexts.h"
#include "server/common/ErrorRows.h"
#include "server/common/PageWorkBudget.h"
#include "server/ws/OrvoMessages.h"
#include "server/ws/WebSocketMessages.h"
#include "store/VirtualBlockStore.h"
#include "token/SigningPIN.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

enum class WebSocketFailure : std::uint8_t {
    // Commands ({"function": ...}).
    invalidFormat,
    overBounds,
    noFunction,
    noDataToSign,
    notBase64,
    noDataToHash,
    noCertificateSerial,
    noPFXData,
    importInvalid,
    virtualPINRequired,
    tokenNotFound,
    tokenUnreachable,
    managerUnavailable,
    moduleError,
    importTokenError,
    noImportSession,
    pfxWrongPassword,
    certificateNotFound,
    certificateListFailed,
    thumbprintNotFound,
    certificateServiceMissing,
    signingFailed,
    signingUnavailable,
    hashMismatch,
    notLoggedInForCertificates,
    notLoggedIn,
    authUnavailable,
    wrongPIN,
    importWrongPIN,
    cancelled,
    importCancelled,
    consentDenied,
    consentUnanswered,
    dialogTimedOut,
    pinPaused,
    pinLocked,
    virtualTokenLocked,
    busy,
    consentBusy,
    tooLarge,
    clearTokenRefused,
    importUnavailable,
    importFailed,
    commandsUnavailable,
    // Native actions ({"action": ...}).
    nativeInvalidMessage,
    nativeOverBounds,
    nativeUnknownAction,
    nativeNotAuthenticated,
    nativeTokenNotFound,
    nativeTokenUnreachable,
    nativeNoSession,
    nativeNotBase64,
    nativeCancelled,
    nativeLoginCancelled,
    nativeConsentDenied,
    nativeConsentUnanswered,
    nativeDialogTimedOut,
    nativeWrongPIN,
    nativePINPaused,
    nativePINLocked,
    nativePINOutsideBounds,
    nativeSignUnavailable,
    nativeSignError,
    nativeCertificatesUnavailable,
    nativeCertificateError,
    nativePKCS11Error,
    nativeManagerUnavailable,
    nativeAuthUnavailable,
    nativeBusy,
    nativeConsentBusy,
    nativeTooLarge,
    // Handshakes refused with an empty HTTP answer: no connection opens, so no message answers.
    handshakeMalformed,
    handshakeHostNotAllowed,
    handshakeVersion,
};

enum class WebSocketEnvelope : std::uint8_t {
    command, // the thirteen keys, status "error", result = errorCode = code, comments = text
    native, // {"requestID", "type": "error", "data": {"code", "message"}}
    handshake, // the HTTP status (the code) with an empty body, and the connection closed
};

struct WebSocketErrorRow {
    WebSocketFailure failure;
    WebSocketEnvelope envelope;
    // The number (commands, as text) or the name (native actions).
    std::string_view code;
    // The text. Each "..." stands for a detail the command gives; an empty text is the detail
    // alone, which `detail` describes.
    std::string_view text;
    std::string_view detail;
    Provoked provoked = Provoked::fromOutside;
};

// The reply to a message over the cap, before the connection closes with 1009.
inline constexpr std::string_view messageTooLargeText = "The message is over 16 MiB";

namespace WebSocketErrorTableRows
{
using F = WebSocketFailure;
using R = WebSocketErrorRow;
constexpr auto command = WebSocketEnvelope::command;
constexpr auto native = WebSocketEnvelope::native;
constexpr auto handshake = WebSocketEnvelope::handshake;
constexpr Provoked internal = Provoked::internalFault;

// clang-format off
inline constexpr std::array rows {
    R { F::invalidFormat, command, "108", "Invalid request format", {} },
    R { F::overBounds, command, "108", jsonBoundsText, {} },
    R { F::noFunction, command, "108", "No function specified", {} },
    R { F::noDataToSign, command, "108", "No data to sign", {} },
    R { F::notBase64, command, "108", "Data is not valid Base64...", {} },
    R { F::noDataToHash, command, "108", "No data to hash", {} },
    R { F::noCertificateSerial, command, "108", "Certificate serial number required", {} },
    R { F::noPFXData, command, "108", "No PFX data provided (obj field required)", {} },
    R { F::importInvalid, command, "108", {}, "why the PKCS#12 file cannot be imported", {} },
    R { F::virtualPINRequired, command, "100", "PIN required", {} },
    R { F::tokenNotFound, command, "101", "Token not found", {} },
    R { F::tokenUnreachable, command, "101", {}, answerDetail::tokenUnreachable },
    R { F::managerUnavailable, command, "102", "PKCS#11 manager not available", {}, internal },
    R { F::moduleError, command, "102", {}, "the module's error" },
    R { F::importTokenError, command, "102", {}, "the token's error" },
    R { F::noImportSession, command, "103", "No active session available", {} },
    R { F::pfxWrongPassword, command, "103", "Failed to decrypt PFX: wrong password", {} },
    R { F::certificateNotFound, command, "104", "Certificate not found", {} },
    R { F::certificateListFailed, command, "104", {}, "the certificate list's error" },
    R { F::thumbprintNotFound, command, "104", "Certificate with thumbprint ... not found on token", {} },
    R { F::certificateServiceMissing, command, "104", "AuthService not available", {}, internal },
    R { F::signingFailed, command, "106", {}, "the signer's error (the token's, the keychain's, ...)", {} },
    R { F::signingUnavailable, command, "106", "Signing service not available", {}, internal },
    R { F::hashMismatch, command, "106", {}, answerDetail::hashMismatch },
    R { F::notLoggedInForCertificates, command, "107", "Token not present", {} },
    R { F::notLoggedIn, command, "109", "Not logged in", {} },
    R { F::authUnavailable, command, "109", "Authentication service not available", {}, internal },
    R { F::wrongPIN, command, "110", {}, "\"Wrong PIN\", the PIN lengths the token takes (not tried), or a virtual token's lockout text", {} },
    R { F::importWrongPIN, command, "110", "Wrong PIN", {} },
    R { F::cancelled, command, "111", "Authentication cancelled or failed", {} },
    R { F::importCancelled, command, "111", "Authentication cancelled", {} },
    R { F::consentDenied, command, "111", consentText::denied, {} },
    R { F::consentUnanswered, command, "111", consentText::unanswered, {} },
    R { F::dialogTimedOut, command, "111", consentText::timedOut, {} },
    R { F::pinPaused, command, "112", requestPINPauseMessage, {} },
    R { F::pinLocked, command, "112", pinLockedMessage, {} },
    R { F::virtualTokenLocked, command, "112", {}, answerDetail::virtualTokenLock },
    R { F::busy, command, "-1", PageWorkBudget::refusedMessage, {} },
    R { F::consentBusy, command, "-1", consentText::busy, {} },
    R { F::tooLarge, command, "-1", messageTooLargeText, {} },
    R { F::clearTokenRefused, command, "-1", "Token clearing not supported for safety reasons", {} },
    R { F::importUnavailable, command, "-1", "Certificate import not available", {}, internal },
    R { F::importFailed, command, "-1", {}, "why the import failed", {} },
    R { F::commandsUnavailable, command, "-1", "Command protocol not available", {}, internal },

    R { F::nativeInvalidMessage, native, "INVALID_REQUEST", "Invalid message format", {} },
    R { F::nativeOverBounds, native, "INVALID_REQUEST", jsonBoundsText, {} },
    R { F::nativeUnknownAction, native, "UNKNOWN_ACTION", "Unknown action: ...", {} },
    R { F::nativeNotAuthenticated, native, "NOT_AUTHENTICATED", "Please authenticate first", {} },
    R { F::nativeTokenNotFound, native, "TOKEN_NOT_FOUND", "Token not found", {} },
    R { F::nativeTokenUnreachable, native, "TOKEN_NOT_FOUND", {}, answerDetail::tokenUnreachable },
    R { F::nativeNoSession, native, "NO_SESSION", "No active session", {}, internal },
    R { F::nativeNotBase64, native, "INVALID_DATA", "Data must be base64 encoded", {} },
    R { F::nativeCancelled, native, "AUTH_CANCELLED", "Signing cancelled by user", {} },
    R { F::nativeLoginCancelled, native, "AUTH_CANCELLED", "Login cancelled by user", {} },
    R { F::nativeConsentDenied, native, "AUTH_CANCELLED", consentText::denied, {} },
    R { F::nativeConsentUnanswered, native, "AUTH_CANCELLED", consentText::unanswered, {} },
    R { F::nativeDialogTimedOut, native, "TIMED_OUT", consentText::timedOut, {} },
    // The PIN window checks what is typed and stays open after a wrong PIN: it never answers one.
    R { F::nativeWrongPIN, native, "WRONG_PIN", "Wrong PIN", {} },
    R { F::nativePINPaused, native, "PIN_PAUSED", requestPINPauseMessage, {} },
    R { F::nativePINLocked, native, "PIN_LOCKED", pinLockedMessage, {} },
    R { F::nativePINOutsideBounds, native, "WRONG_PIN", {}, answerDetail::pinOutsideBounds },
    R { F::nativeSignUnavailable, native, "SIGN_ERROR", "Signing is not available", {}, internal },
    R { F::nativeSignError, native, "SIGN_ERROR", {}, "the signer's error", {} },
    R { F::nativeCertificatesUnavailable, native, "CERT_ERROR", "Certificate service not available", {}, internal },
    R { F::nativeCertificateError, native, "CERT_ERROR", {}, "the certificate list's error" },
    R { F::nativePKCS11Error, native, "PKCS11_ERROR", {}, "the module's error" },
    R { F::nativeManagerUnavailable, native, "SERVICE_UNAVAILABLE", "PKCS#11 manager not available", {}, internal },
    R { F::nativeAuthUnavailable, native, "SERVICE_UNAVAILABLE", "Authentication service not available", {}, internal },
    R { F::nativeBusy, native, "SERVICE_UNAVAILABLE", PageWorkBudget::refusedMessage, {} },
    R { F::nativeConsentBusy, native, "SERVICE_UNAVAILABLE", consentText::busy, {} },
    R { F::nativeTooLarge, native, "MESSAGE_TOO_LARGE", messageTooLargeText, {} },

    R { F::handshakeMalformed, handshake, "400", {}, "the head has no Host, a bare CR, a folded line, or Host or Origin twice", {} },
    R { F::handshakeHostNotAllowed, handshake, "403", {}, "a Host other than localhost, 127.0.0.1, [::1]", {} },
    R { F::handshakeVersion, handshake, "426", {}, "Sec-WebSocket-Version missing or not 13 (the answer names 13)", {} },
};
// clang-format on

static_assert(
    rowsInEnumOrder(rows, WebSocketFailure::handshakeVersion), "one row per failure, in the order of WebSocketFailure");
} // namespace WebSocketErrorTableRows

inline constexpr const auto& webSocketErrorTable = WebSocketErrorTableRows::rows;

constexpr const WebSocketErrorRow& webSocketError(WebSocketFailure failure)
{
    return webSocketErrorTable[std::size_t(failure)];
}

// The row's text with each "..." replaced by the next detail; an empty text is the first detail.
std::string webSocketErrorText(WebSocketFailure failure, std::initializer_list<std::string_view> details = {});
// The code of a command row.
int commandErrorCode(WebSocketFailure failure);
// A command's reply for the row.
OrvoResponse commandFailure(WebSocketFailure failure, std::initializer_list<std::string_view> details = {});
// Turns a command's reply into the row's failure, keeping what it holds besides.
void failCommand(
    OrvoResponse& response, WebSocketFailure failure, std::initializer_list<std::string_view> details = {});
// The whole HTTP answer that refuses a handshake for the row: its status, no body, closed.
std::string handshakeRefusal(WebSocketFailure failure);
// A native action's error reply for the row.
WebSocketResponse nativeFailure(std::optional<std::string> requestID, WebSocketFailure failure,
    std::initializer_list<std::string_view> details = {});

} // namespace orvo
