// Every failure the HTTP server answers, once: its family, HTTP status, code, text and envelope.
// Handlers name a failure and, where the text carries one, its detail; nothing else writes a code
// or an error text. docs/API.md's error tables and docs/api/openapi.json list exactly these rows.
#pragma once

#include "core/JSONBounds.h"
#include "server/common/ConsentTexts.h"
#include "server/common/ErrorRows.h"
#include "server/common/PageWorkBudget.h"
#include "server/http/HTTPMessage.h"
#include "store/VirtualBlockStore.h"
#include "token/SigningPIN.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvo
{

// Each enumerator names one row of the table below, and its numeric value is that row's index:
// httpError reads rows[std::size_t(failure)]. A failure added here therefore needs its row at the
// same place, which the static_assert after the table checks. The 8-bit base leaves room for 256
// failures.
enum class HTTPFailure : std::uint8_t {
    // Before any route, in every family.
    notHTTP,
    // Answered 413, the status HTTPConnection refuses a body past its request cap with. A head
    // past its own cap is headerTooLarge instead, answered 431.
    tooLarge,
    headerTooLarge,
    // Its text is jsonBoundsText, taken whole from core/JSONBounds.h, so the answer and the bounds
    // check share one wording.
    overBounds,
    // A 429 carrying the work budget's own refusal text. It has the same status HTTPConnection
    // refuses with when its admission handler returns nothing for the announced length.
    busy,
    hostNotAllowed,
    // Its text holds two "...". The first detail takes the first place and the second the other,
    // so a handler passes both, in that order.
    methodNotAllowed,
    // The 404 of a path no family claims. apiNotFound, authNotFound and cryptoNotFound are the
    // same miss inside a family, each in its family's envelope.
    unknownPath,
    // Marked internal, like escaped below: the row sets Provoked::internalFault instead of the
    // default fromOutside.
    encodingFailed,
    escaped,
    // An untrusted page's request the user did not allow.
    consentBusy,
    apiConsentDenied,
    apiConsentUnanswered,
    // Here, in cryptoConsentUnanswered and in cryptoDialogTimedOut, the consent texts of the
    // /api/v1 rows go out as an HTTP 200 /crypto reply with code 111. cryptoCancelled shares that
    // code.
    cryptoConsentDenied,
    cryptoConsentUnanswered,
    apiDialogTimedOut,
    cryptoDialogTimedOut,
    // /auth's form of a timed-out dialog: an authReply whose code is "false". Every other /auth
    // row has that code too, except authNotFound.
    authDialogTimedOut,
    // /api/v1
    apiNotFound,
    apiInvalidLogin,
    apiInvalidSign,
    apiInvalidVerify,
    apiInvalidVerifyCMS,
    apiUnknownMechanism,
    apiUnknownVerifyMechanism,
    // Its text is empty, so the whole message is the first detail the handler gives. The same
    // holds for every row whose detail column is filled.
    apiMechanismRefused,
    apiNotDigestInfo,
    apiDataNotBase64,
    apiDataOrSignatureNotBase64,
    // apiNoTokenLoggedIn shares this code but is answered 404, not 401. The status comes from each
    // row, not from its code.
    apiNotAuthenticated,
    // Same text as apiAuthUnavailable, but a 401 with NOT_AUTHENTICATED instead of a 500 with
    // SERVICE_UNAVAILABLE. Distinct failures keep distinct rows even with equal words.
    apiSignWithoutAuthService,
    apiNoTokenLoggedIn,
    apiAuthFailed,
    apiLoginWithoutPrompt,
    apiLoginCancelled,
    apiSignCancelled,
    apiWrongPIN,
    // apiPINPaused and apiPINLocked are answered 423. Their texts come from token/SigningPIN.h and
    // are shared with the /auth and /crypto rows of the same state.
    apiPINPaused,
    apiPINLocked,
    // Answered with code WRONG_PIN. Its whole message is answerDetail::pinOutsideBounds, passed by
    // the handler as the only detail.
    apiPINOutsideBounds,
    apiKeyNotFound,
    apiTokenNotFound,
    apiTokenUnreachable,
    apiManagerUnavailable,
    apiAuthUnavailable,
    apiCertificatesUnavailable,
    apiSigningUnavailable,
    // Unlike the other SERVICE_UNAVAILABLE rows, not marked internal: it keeps the default
    // fromOutside.
    apiVerificationUnavailable,
    apiPKCS11Error,
    apiCertificateError,
    apiSignError,
    apiVerifyError,
    // /auth
    authNotFound,
    authUnavailable,
    authCancelled,
    // Marked internal, matching the note above it that the PIN window never answers a wrong PIN.
    authWrongPIN,
    authPINLocked,
    authTokenNotFound,
    authTokenUnreachable,
    authTokenError,
    // /crypto
    cryptoNotFound,
    // From here to the last row, every row is an HTTP 200 cryptoReply. Several failures share each
    // code, for example 100 for the malformed-field rows and 500 for the service failures.
    cryptoCertificatesPresent,
    cryptoPFXWrongPassword,
    cryptoPFXUnreadable,
    cryptoPFXNotStored,
    cryptoPFXImportFailed,
    cryptoWrongToken,
    cryptoImportRefused,
    cryptoSMSNotAuthorized,
    // cryptoSignInvalidBody has this same text but code 400 instead of 100. A page tells the two
    // apart by the number alone.
    cryptoInvalidBody,
    cryptoPINRequired,
    cryptoMissingContainer,
    cryptoInvalidCertificate,
    // Empty text: the detail naming the wrong field is the whole message.
    cryptoInvalidField,
    cryptoNoPostAddress,
    cryptoUnknownBankServer,
    cryptoEmptyHashKeyData,
    cryptoHashKeyNotLoggedIn,
    cryptoHashKeyWrongJSON,
    cryptoStatusListingFailed,
    cryptoHashKeyCertificateNotFound,
    cryptoTokenNotFound,
    cryptoTokenUnreachable,
    cryptoCertInfoUnavailable,
    cryptoIdentityMismatch,
    cryptoCertInfoListingFailed,
    cryptoHashKeyNoIdentity,
    cryptoNoActiveCertificate,
    // Code 110, with the detail as the whole text. That detail is "Wrong PIN", the PIN lengths the
    // token takes, or a virtual token's lockout text.
    cryptoWrongPIN,
    // Its code, 111, is also the /crypto consent rows' code. A page therefore sees a refused
    // dialog and a cancelled PIN entry as the same number.
    cryptoCancelled,
    // cryptoPINPaused, cryptoPINLocked and cryptoVirtualTokenLocked share code 112. Only the last
    // takes its text from the handler.
    cryptoPINPaused,
    cryptoPINLocked,
    cryptoVirtualTokenLocked,
    cryptoSignInvalidBody,
    cryptoNoData,
    cryptoNotBase64,
    cryptoNotAuthenticated,
    cryptoNotLoggedInForImport,
    // With a detail after the colon; cryptoBankAuthorizationFailed below is the same code 401
    // without one.
    cryptoBankAuthorization,
    cryptoBankAuthorizationFailed,
    cryptoCertificateNotFound,
    cryptoPendingNotFound,
    cryptoNoVirtualToken,
    cryptoServiceUnavailable,
    cryptoSigningFailed,
    cryptoHashMismatch,
    cryptoVerificationFailed,
    cryptoListingFailed,
    cryptoFailed,
    cryptoNothingDeleted,
    cryptoBankBadAnswer,
    cryptoNoCertificateFromBank,
    // Its code is "status", not a number, so cryptoErrorCode throws std::logic_error for it. It
    // cannot go through cryptoFailure, and the handler supplies the number.
    cryptoBankStatus,
    cryptoCoSigning,
    cryptoVirtualIssuanceUnsupported,
    // Code "-1", a negative number, shared with cryptoSilentWithoutAuthService. The same text
    // under cryptoHashKeyNotLoggedIn has code 100.
    cryptoSilentNotLoggedIn,
    cryptoSilentWithoutAuthService,
    // The static_assert below names this failure as the last one checked. Like cryptoBankStatus,
    // its code "check" is no number, so cryptoErrorCode throws for it.
    cryptoCheckRefused,
};

// every marks a row answered before any route is chosen. api, auth and crypto mark the rows of
// /api/v1, /auth and /crypto.
enum class HTTPFamily : std::uint8_t { every, api, auth, crypto };

// The body a failure is answered with.
enum class HTTPEnvelope : std::uint8_t {
    // With this envelope the HTTP status is the row's own. apiFailure builds the answer from the
    // row's status, its code and the text with its details filled in.
    apiError, // {"code", "message"} with the row's status
    // The route's own /crypto reply, HTTP 200: result = errorCode = code, status "error", the text
    // in comments (HashKey: Status and Message).
    cryptoReply,
    // Used by both cryptoNotFound and authNotFound, each a 404 with code "1".
    cryptoUnknownRoute, // 404: result = errorCode = 1, status "error", comments, tokenStatus "error"
    // Each authReply row has status 200 and code "false", the value the body's result carries.
    authReply, // /auth/request, HTTP 200: {"status": "error", "result": "false", "comment": text}
};

// One row per failure. The row repeats its own failure so that the order check can compare it with
// its index.
struct HTTPErrorRow {
    HTTPFailure failure;
    HTTPFamily family;
    // 200 for every cryptoReply and authReply row, whose error is in the body. Only apiError and
    // unknown-route rows carry a failing status.
    int status;
    // The name in `code` (/api/v1, every family) or the number in errorCode, Status (/crypto, as text).
    std::string_view code;
    // The text. Each "..." stands for a detail the handler gives; an empty text is the detail alone,
    // which `detail` describes.
    std::string_view text;
    // Filled only where text is empty (e.g. apiMechanismRefused). It describes the detail the
    // handler passes; httpErrorText and apiFailure read text, not this.
    std::string_view detail;
    HTTPEnvelope envelope;
    // Defaults to fromOutside. Rows ending with `internal` set internalFault.
    Provoked provoked = Provoked::fromOutside;
};

namespace HTTPErrorTableRows
{
using F = HTTPFailure;
using Fam = HTTPFamily;
using E = HTTPEnvelope;
constexpr Provoked internal = Provoked::internalFault;
constexpr Provoked outside = Provoked::fromOutside;

// clang-format off
inline constexpr std::array rows {
    HTTPErrorRow { F::notHTTP, Fam::every, 400, "ERROR", "Invalid request data", {}, E::apiError },
    HTTPErrorRow { F::tooLarge, Fam::every, 413, "ERROR", "Request too large", {}, E::apiError },
    HTTPErrorRow { F::headerTooLarge, Fam::every, 431, "ERROR", "Request header too large", {}, E::apiError },
    HTTPErrorRow { F::overBounds, Fam::every, 400, "ERROR", jsonBoundsText, {}, E::apiError },
    HTTPErrorRow { F::busy, Fam::every, 429, "ERROR", PageWorkBudget::refusedMessage, {}, E::apiError },
    HTTPErrorRow { F::hostNotAllowed, Fam::every, 403, "FORBIDDEN", "Host not allowed", {}, E::apiError },
    HTTPErrorRow { F::methodNotAllowed, Fam::every, 405, "METHOD_NOT_ALLOWED", "... is not allowed here; use ...", {}, E::apiError },
    HTTPErrorRow { F::unknownPath, Fam::every, 404, "NOT_FOUND", "Endpoint not found", {}, E::apiError },
    HTTPErrorRow { F::encodingFailed, Fam::every, 500, "ERROR", "Failed to encode response", {}, E::apiError, internal },
    HTTPErrorRow { F::escaped, Fam::every, 500, "ERROR", "Internal server error", {}, E::apiError, internal },
    HTTPErrorRow { F::consentBusy, Fam::every, 429, "BUSY", consentText::busy, {}, E::apiError },
    HTTPErrorRow { F::apiConsentDenied, Fam::api, 403, "FORBIDDEN", consentText::denied, {}, E::apiError },
    HTTPErrorRow { F::apiConsentUnanswered, Fam::api, 403, "FORBIDDEN", consentText::unanswered, {}, E::apiError },
    HTTPErrorRow { F::cryptoConsentDenied, Fam::crypto, 200, "111", consentText::denied, {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoConsentUnanswered, Fam::crypto, 200, "111", consentText::unanswered, {}, E::cryptoReply },
    HTTPErrorRow { F::apiDialogTimedOut, Fam::api, 403, "TIMED_OUT", consentText::timedOut, {}, E::apiError },
    HTTPErrorRow { F::cryptoDialogTimedOut, Fam::crypto, 200, "111", consentText::timedOut, {}, E::cryptoReply },
    HTTPErrorRow { F::authDialogTimedOut, Fam::auth, 200, "false", consentText::timedOut, {}, E::authReply },

    HTTPErrorRow { F::apiNotFound, Fam::api, 404, "NOT_FOUND", "Endpoint not found: ...", {}, E::apiError },
    HTTPErrorRow { F::apiInvalidLogin, Fam::api, 400, "INVALID_REQUEST", "Invalid login request body", {}, E::apiError },
    HTTPErrorRow { F::apiInvalidSign, Fam::api, 400, "INVALID_REQUEST", "Invalid sign request body", {}, E::apiError },
    HTTPErrorRow { F::apiInvalidVerify, Fam::api, 400, "INVALID_REQUEST", "Invalid verify request body", {}, E::apiError },
    HTTPErrorRow { F::apiInvalidVerifyCMS, Fam::api, 400, "INVALID_REQUEST", "Invalid verifyCMS request body", {}, E::apiError },
    HTTPErrorRow { F::apiUnknownMechanism, Fam::api, 400, "INVALID_REQUEST", "Unknown mechanism; use one of ...", {}, E::apiError },
    HTTPErrorRow { F::apiUnknownVerifyMechanism, Fam::api, 400, "INVALID_REQUEST", "Unknown mechanism", {}, E::apiError },
    HTTPErrorRow { F::apiMechanismRefused, Fam::api, 403, "FORBIDDEN", {}, "why the mechanism is not made for this requester", E::apiError },
    HTTPErrorRow { F::apiNotDigestInfo, Fam::api, 400, "INVALID_DATA", "RSA_PKCS signs only a DER DigestInfo of SHA-256, SHA-384 or SHA-512", {}, E::apiError },
    HTTPErrorRow { F::apiDataNotBase64, Fam::api, 400, "INVALID_DATA", "Data must be base64 encoded", {}, E::apiError },
    HTTPErrorRow { F::apiDataOrSignatureNotBase64, Fam::api, 400, "INVALID_DATA", "Data and signature must be base64 encoded", {}, E::apiError },
    HTTPErrorRow { F::apiNotAuthenticated, Fam::api, 401, "NOT_AUTHENTICATED", "Please authenticate first", {}, E::apiError },
    HTTPErrorRow { F::apiSignWithoutAuthService, Fam::api, 401, "NOT_AUTHENTICATED", "Authentication service not available", {}, E::apiError, internal },
    HTTPErrorRow { F::apiNoTokenLoggedIn, Fam::api, 404, "NOT_AUTHENTICATED", "No token currently authenticated", {}, E::apiError },
    HTTPErrorRow { F::apiAuthFailed, Fam::api, 401, "AUTH_FAILED", {}, "the login's reason, e.g. \"Invalid PIN code\"", E::apiError },
    HTTPErrorRow { F::apiLoginWithoutPrompt, Fam::api, 401, "AUTH_FAILED", "Authentication failed", {}, E::apiError, internal },
    HTTPErrorRow { F::apiLoginCancelled, Fam::api, 401, "AUTH_FAILED", "Authentication cancelled", {}, E::apiError },
    HTTPErrorRow { F::apiSignCancelled, Fam::api, 401, "AUTH_CANCELLED", "Authentication cancelled or failed", {}, E::apiError },
    HTTPErrorRow { F::apiWrongPIN, Fam::api, 401, "WRONG_PIN", "Wrong PIN", {}, E::apiError },
    HTTPErrorRow { F::apiPINPaused, Fam::api, 423, "PIN_PAUSED", requestPINPauseMessage, {}, E::apiError },
    HTTPErrorRow { F::apiPINLocked, Fam::api, 423, "PIN_LOCKED", pinLockedMessage, {}, E::apiError },
    HTTPErrorRow { F::apiPINOutsideBounds, Fam::api, 401, "WRONG_PIN", {}, answerDetail::pinOutsideBounds, E::apiError },
    HTTPErrorRow { F::apiKeyNotFound, Fam::api, 404, "CERT_NOT_FOUND", "No certificate with this keyID", {}, E::apiError },
    HTTPErrorRow { F::apiTokenNotFound, Fam::api, 404, "TOKEN_NOT_FOUND", "Token not found", {}, E::apiError },
    HTTPErrorRow { F::apiTokenUnreachable, Fam::api, 404, "TOKEN_NOT_FOUND", {}, answerDetail::tokenUnreachable, E::apiError },
    HTTPErrorRow { F::apiManagerUnavailable, Fam::api, 500, "SERVICE_UNAVAILABLE", "PKCS#11 manager not available", {}, E::apiError, internal },
    HTTPErrorRow { F::apiAuthUnavailable, Fam::api, 500, "SERVICE_UNAVAILABLE", "Authentication service not available", {}, E::apiError, internal },
    HTTPErrorRow { F::apiCertificatesUnavailable, Fam::api, 500, "SERVICE_UNAVAILABLE", "Certificate service not available", {}, E::apiError, internal },
    // A sign request always reaches the PIN step, which logs in or answers its own refusal.
    HTTPErrorRow { F::apiSigningUnavailable, Fam::api, 500, "SERVICE_UNAVAILABLE", "Signing service not available", {}, E::apiError, internal },
    HTTPErrorRow { F::apiVerificationUnavailable, Fam::api, 500, "SERVICE_UNAVAILABLE", "Verification service not available", {}, E::apiError },
    HTTPErrorRow { F::apiPKCS11Error, Fam::api, 500, "PKCS11_ERROR", {}, "the module's error", E::apiError },
    HTTPErrorRow { F::apiCertificateError, Fam::api, 500, "CERT_ERROR", {}, "the certificate list's error", E::apiError },
    HTTPErrorRow { F::apiSignError, Fam::api, 500, "SIGN_ERROR", {}, "the token's or signer's error", E::apiError },
    HTTPErrorRow { F::apiVerifyError, Fam::api, 500, "VERIFY_ERROR", {}, "the verifier's error", E::apiError },

    HTTPErrorRow { F::authNotFound, Fam::auth, 404, "1", "Endpoint not found: /auth/...", {}, E::cryptoUnknownRoute },
    HTTPErrorRow { F::authUnavailable, Fam::auth, 200, "false", "Authentication service not available", {}, E::authReply, internal },
    HTTPErrorRow { F::authCancelled, Fam::auth, 200, "false", "Authentication cancelled", {}, E::authReply },
    // The PIN window checks what is typed and stays open after a wrong PIN: it never answers one.
    HTTPErrorRow { F::authWrongPIN, Fam::auth, 200, "false", "Wrong PIN", {}, E::authReply, internal },
    HTTPErrorRow { F::authPINLocked, Fam::auth, 200, "false", pinLockedMessage, {}, E::authReply },
    HTTPErrorRow { F::authTokenNotFound, Fam::auth, 200, "false", "Token not found", {}, E::authReply },
    HTTPErrorRow { F::authTokenUnreachable, Fam::auth, 200, "false", {}, answerDetail::tokenUnreachable, E::authReply },
    HTTPErrorRow { F::authTokenError, Fam::auth, 200, "false", {}, "the token's error", E::authReply },

    HTTPErrorRow { F::cryptoNotFound, Fam::crypto, 404, "1", "Endpoint not found: /crypto/...", {}, E::cryptoUnknownRoute },
    HTTPErrorRow { F::cryptoCertificatesPresent, Fam::crypto, 200, "1", "check cert", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoPFXWrongPassword, Fam::crypto, 200, "1", "Ошибочный пароль PFX", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoPFXUnreadable, Fam::crypto, 200, "1", "Ошибка декодирования PFX файла: ...", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoPFXNotStored, Fam::crypto, 200, "1", "Ошибка установки PFX: ...", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoPFXImportFailed, Fam::crypto, 200, "1", "Произошла ошибка во время импорта сертификата: ...", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoWrongToken, Fam::crypto, 200, "1", "Пожалуйста вставьте правильный токен - серийный номер не совпадает", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoImportRefused, Fam::crypto, 200, "1", {}, "why the import is refused (certificates already on the token: `var3` lists them)", E::cryptoReply },
    HTTPErrorRow { F::cryptoSMSNotAuthorized, Fam::crypto, 200, "1", "Error when authorizing with SMS gateway", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoInvalidBody, Fam::crypto, 200, "100", "Invalid request body", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoPINRequired, Fam::crypto, 200, "100", "PIN required", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoMissingContainer, Fam::crypto, 200, "100", "Missing container name", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoInvalidCertificate, Fam::crypto, 200, "100", "Invalid or missing certificate", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoInvalidField, Fam::crypto, 200, "100", {}, "which field is wrong", E::cryptoReply },
    HTTPErrorRow { F::cryptoNoPostAddress, Fam::crypto, 200, "100", "post_address is required", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoUnknownBankServer, Fam::crypto, 200, "100", "post_address is not a known bank server", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoEmptyHashKeyData, Fam::crypto, 200, "100", "Data to sign is empty", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoHashKeyNotLoggedIn, Fam::crypto, 200, "100", "not logged in", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoHashKeyWrongJSON, Fam::crypto, 200, "100", "Wrong JSON", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoStatusListingFailed, Fam::crypto, 200, "101", {}, "the certificate list's error", E::cryptoReply },
    HTTPErrorRow { F::cryptoHashKeyCertificateNotFound, Fam::crypto, 200, "101", "Selected certificate not found", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoTokenNotFound, Fam::crypto, 200, "101", "Token not found", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoTokenUnreachable, Fam::crypto, 200, "101", {}, answerDetail::tokenUnreachable, E::cryptoReply },
    HTTPErrorRow { F::cryptoCertInfoUnavailable, Fam::crypto, 200, "102", "Service unavailable", {}, E::cryptoReply, internal },
    HTTPErrorRow { F::cryptoIdentityMismatch, Fam::crypto, 200, "102", "... does not match to selected certificate", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoCertInfoListingFailed, Fam::crypto, 200, "103", {}, "the certificate list's error", E::cryptoReply },
    HTTPErrorRow { F::cryptoHashKeyNoIdentity, Fam::crypto, 200, "105", "INN and PINFL is null", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoNoActiveCertificate, Fam::crypto, 200, "107", "Token not present", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoWrongPIN, Fam::crypto, 200, "110", {}, "\"Wrong PIN\", the PIN lengths the token takes (not tried), or a virtual token's lockout text", E::cryptoReply },
    HTTPErrorRow { F::cryptoCancelled, Fam::crypto, 200, "111", "Authentication cancelled or failed", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoPINPaused, Fam::crypto, 200, "112", requestPINPauseMessage, {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoPINLocked, Fam::crypto, 200, "112", pinLockedMessage, {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoVirtualTokenLocked, Fam::crypto, 200, "112", {}, answerDetail::virtualTokenLock, E::cryptoReply },
    HTTPErrorRow { F::cryptoSignInvalidBody, Fam::crypto, 200, "400", "Invalid request body", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoNoData, Fam::crypto, 200, "400", "No data to sign", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoNotBase64, Fam::crypto, 200, "400", "Data and signature must be base64 encoded", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoNotAuthenticated, Fam::crypto, 200, "401", "Not authenticated", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoNotLoggedInForImport, Fam::crypto, 200, "401", "Not authenticated. Please login first.", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoBankAuthorization, Fam::crypto, 200, "401", "Authorization error: ...", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoBankAuthorizationFailed, Fam::crypto, 200, "401", "Authorization error", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoCertificateNotFound, Fam::crypto, 200, "404", "Certificate not found", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoPendingNotFound, Fam::crypto, 200, "404", {}, "no key waits for this certificate", E::cryptoReply },
    HTTPErrorRow { F::cryptoNoVirtualToken, Fam::crypto, 200, "404", "No virtual token with cert_sn ...", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoServiceUnavailable, Fam::crypto, 200, "500", "Service unavailable", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoSigningFailed, Fam::crypto, 200, "500", "Signing failed: ...", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoHashMismatch, Fam::crypto, 200, "500", {}, answerDetail::hashMismatchSigning, E::cryptoReply },
    HTTPErrorRow { F::cryptoVerificationFailed, Fam::crypto, 200, "500", "Verification failed: ...", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoListingFailed, Fam::crypto, 200, "500", "Failed to get certificates: ...", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoFailed, Fam::crypto, 200, "500", {}, "the service's error (keychain, virtual token, bank server, token)", E::cryptoReply },
    HTTPErrorRow { F::cryptoNothingDeleted, Fam::crypto, 200, "500", "Nothing deleted.", {}, E::cryptoReply, internal },
    HTTPErrorRow { F::cryptoBankBadAnswer, Fam::crypto, 200, "500", "Invalid response format from SMS gateway", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoNoCertificateFromBank, Fam::crypto, 200, "500", "Certificate not received from server", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoBankStatus, Fam::crypto, 200, "status", "Server returned status ...", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoCoSigning, Fam::crypto, 200, "501", "Co-signing existing CMS/PKCS#7 is not supported. Please use cms=false to create new CMS signature.", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoVirtualIssuanceUnsupported, Fam::crypto, 200, "501", "Virtual certificates are not supported on Linux. Please use physical token.", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoSilentNotLoggedIn, Fam::crypto, 200, "-1", "not logged in", {}, E::cryptoReply },
    HTTPErrorRow { F::cryptoSilentWithoutAuthService, Fam::crypto, 200, "-1", "Authentication service not available", {}, E::cryptoReply, internal },
    HTTPErrorRow { F::cryptoCheckRefused, Fam::crypto, 200, "check", {}, "the certificate check's code and reason", E::cryptoReply },
};
// clang-format on

static_assert(
    rowsInEnumOrder(rows, HTTPFailure::cryptoCheckRefused), "one row per failure, in the order of HTTPFailure");
} // namespace HTTPErrorTableRows

// The rows under one name outside their namespace, for httpError and any other reader.
inline constexpr const auto& httpErrorTable = HTTPErrorTableRows::rows;

// failure must be one of the enumerators: the index is not checked. The static_assert on the
// table's order is what makes each index land on its own row.
constexpr const HTTPErrorRow& httpError(HTTPFailure failure)
{
    // For example, tooLarge is the second enumerator, with value 1, and reads rows[1], its 413
    // row.
    return httpErrorTable[std::size_t(failure)];
}

// The row's text with each "..." replaced by the next detail; an empty text is the first detail.
std::string httpErrorText(HTTPFailure failure, std::initializer_list<std::string_view> details = {});
// The /crypto code of a row whose code is a number.
std::int64_t cryptoErrorCode(HTTPFailure failure);

// The answer of a row whose envelope is apiError.
HTTPResponse apiFailure(HTTPFailure failure, std::initializer_list<std::string_view> details = {});

// The /crypto reply `Reply` (its static error(text, code, ...)) for a row of the cryptoReply envelope.
template <typename Reply, typename... More>
Reply cryptoFailure(HTTPFailure failure, std::initializer_list<std::string_view> details = {}, More&&... more)
{
    // For cryptoSigningFailed with the detail "timeout", Reply::error gets "Signing failed:
    // timeout" and 500, then any further arguments forwarded unchanged. Rows whose code is not a
    // number throw std::logic_error from cryptoErrorCode before Reply::error is reached.
    return Reply::error(httpErrorText(failure, details), cryptoErrorCode(failure), std::forward<More>(more)...);
}

} // namespace orvo
