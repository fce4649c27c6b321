/*
 * Answers the virtual-token /crypto endpoints with replies whose JSON body carries either a
 * success or a crypto failure: a CSR drafted from the subject fields and made on a worker, the
 * binding of an issued certificate to its container, and the deletion of a token. certToDB and
 * deleteKey look at the requester first. A requester whose PIN counts uses the request's own PIN,
 * and any other goes through the PIN dialog (usablePIN, askToDelete) before the token is bound or
 * deleted. Every service pointer comes from the ServerServices copy held in services_, and a
 * missing service is answered as cryptoServiceUnavailable before any work starts.
 */
#include "server/http/VirtualTokenHandlers.h"

#include "core/Log.h"
#include "server/http/CryptoReplies.h"
#include "server/http/CryptoRequests.h"
#include "server/http/HTTPErrors.h"
#include "server/http/RequestContent.h"
#include "store/InstallationKeySource.h"
#include "store/VirtualTokenStore.h"
#include "token/PINPrompt.h"
#include "virtual/VirtualTokenService.h"

namespace orvo
{

namespace
{

// Every reply, success or failure, goes out with HTTP status 200, so the outcome is told only by
// the JSON body.
HTTPResponse answer(const WinHTTPResponse& reply)
{
    return { 200, reply.toJSON() };
}

// Wraps a failure kind and optional detail texts into that same 200 reply; for example,
// failure(cryptoCancelled) carries no details.
HTTPResponse failure(HTTPFailure kind, std::initializer_list<std::string_view> details = {})
{
    return answer(cryptoFailure<WinHTTPResponse>(kind, details));
}

} // namespace

VirtualTokenHandlers::VirtualTokenHandlers(ServerServices services)
    : services_(std::move(services))
{
}

// A requester whose PIN counts gets the request's PIN back unchanged, even when it is absent. Any
// other requester gets the PIN typed in the dialog, or none when there is no prompt service or the
// dialog ends other than in success.
QCoro::Task<std::optional<std::string>> VirtualTokenHandlers::usablePIN(
    std::optional<std::string> requestPIN, SigningRequester requester)
{
    if (requester.pinCounts())
        co_return requestPIN;
    if (!services_.prompt)
        co_return std::nullopt;
    // Storing the issued certificate with its virtual token's key, not signing: the dialog says so.
    PINRequestContext context = PINRequestContext::of(requester, PINRequestContext::Purpose::certificateImport);
    context.key.store = PINKeyDescription::Store::virtualToken;
    auto asking = services_.prompt->requestPIN(std::move(context));
    const PINInputResult typed = co_await std::move(asking);
    if (typed.kind != PINInputResult::Kind::success)
        co_return std::nullopt;
    co_return typed.pin;
}

QCoro::Task<VirtualTokenHandlers::DeletionStep> VirtualTokenHandlers::askToDelete(
    std::string certSN, SigningRequester requester)
{
    // Starts with both fields empty; with no prompt service it is returned that way, and deleteKey
    // answers it as cancelled.
    DeletionStep step;
    if (!services_.prompt)
        co_return step;
    PINRequestContext context = PINRequestContext::of(requester, PINRequestContext::Purpose::virtualTokenDeletion);
    context.key.store = PINKeyDescription::Store::virtualToken;
    // Read to tell the user which token goes; the page is answered after the dialog whatever it finds.
    const std::optional<VirtualTokenRecord> record = services_.virtualStore->findByCertSN(certSN);
    // When no record matches, the dialog still opens with the plain virtual-token description set
    // above, and no lock is recorded.
    if (record) {
        context.key = VirtualTokenService::keyDescription(*record);
        // A locked token takes no PIN: the dialog says so, and asks for none.
        if (const VirtualBlockInfo lock = services_.virtualTokens->lockOf(*record); lock.isBlocked) {
            context.foundBeforePIN = VirtualTokenService::lockedVerdict(lock);
            step.lock = lock;
        }
    }
    auto asking = services_.prompt->requestPIN(std::move(context));
    const PINInputResult typed = co_await std::move(asking);
    // A lock found before the dialog decides the step: any PIN typed is dropped, and the lock is
    // read again so that step.lock holds the current lock while it still stands, else the one that
    // was shown.
    if (step.lock) {
        // Its minutes ran while the dialog was open; a lock that ended meanwhile is told as shown.
        if (const VirtualBlockInfo now = services_.virtualTokens->lockOf(*record); now.isBlocked)
            step.lock = now;
        co_return step;
    }
    // Only a successful dialog yields a PIN; any other ending leaves pin empty, which the caller
    // answers as cancelled.
    if (typed.kind == PINInputResult::Kind::success)
        step.pin = typed.pin;
    co_return step;
}

QCoro::Task<HTTPResponse> VirtualTokenHandlers::virtualCSR(std::optional<CertificateSubject> subject)
{
    AppLogger::shared().info("Processing /crypto/getVirtualCSR request");
    if (!subject)
        co_return failure(HTTPFailure::cryptoInvalidBody);
    if (!services_.virtualTokens)
        co_return failure(HTTPFailure::cryptoServiceUnavailable);
    // Absent subject fields become empty strings in the draft; whether an empty field is refused
    // is decided by createCSRInBackground, and its VTError with an apiField is answered as
    // cryptoInvalidField.
    VirtualTokenService::Draft draft;
    draft.commonName = subject->commonName.value_or("");
    draft.street = subject->street.value_or("");
    draft.locality = subject->locality.value_or("");
    draft.state = subject->state.value_or("");
    draft.country = subject->country.value_or("");
    draft.email = subject->email.value_or("");
    draft.organisation = subject->organisation.value_or("");
    draft.organisationUnit = subject->organisationUnit.value_or("");
    draft.uzINN = subject->uzINN.value_or("");
    draft.uzPINFL = subject->uzPINFL.value_or("");
    try {
        // On a worker: the key pair, and the installation key that seals it (the keychain may ask).
        auto making
            = services_.virtualTokens->createCSRInBackground(draft, true, std::string(VirtualTokenService::manualBank));
        const auto made = co_await std::move(making);
        AppLogger::shared().info("Generated virtual CSR, container=" + made.container);
        // The success reply carries the CSR, the container name that the certToDB request names
        // again, and the MAC address list.
        co_return answer(WinHTTPResponse::success(
            "Запрос успешно сгенерирован.", made.csr, made.container, services_.macAddressList()));
    } catch (const VTError& error) {
        // A missing mandatory field is the request's fault.
        co_return failure(
            error.apiField() ? HTTPFailure::cryptoInvalidField : HTTPFailure::cryptoFailed, { error.what() });
    } catch (const KeychainUnavailable& error) {
        co_return failure(HTTPFailure::cryptoFailed, { error.what() });
    } catch (const std::exception& error) {
        co_return failure(HTTPFailure::cryptoFailed, { std::string("CSR generation failed: ") + error.what() });
    }
}

QCoro::Task<HTTPResponse> VirtualTokenHandlers::certToDB(
    std::optional<CryptoCertToDBRequest> request, SigningRequester requester)
{
    AppLogger::shared().info("Processing /crypto/certToDB request");
    // Checks run in a fixed order (body, container, certificate, service), so a request with
    // several faults is answered by the first check that fails. The certificate must be strict
    // Base64.
    if (!request)
        co_return failure(HTTPFailure::cryptoInvalidBody);
    if (!request->container || request->container->empty())
        co_return failure(HTTPFailure::cryptoMissingContainer);
    if (!request->obj || !strictBase64Data(*request->obj))
        co_return failure(HTTPFailure::cryptoInvalidCertificate);
    if (!services_.virtualTokens)
        co_return failure(HTTPFailure::cryptoServiceUnavailable);
    auto choosing = usablePIN(request->pin, requester);
    const std::optional<std::string> pin = co_await std::move(choosing);
    // Only an untrusted requester without a dialog PIN is cancelled; a trusted requester goes on
    // even without a PIN and binds with an empty string.
    if (!requester.pinCounts() && !pin)
        co_return failure(HTTPFailure::cryptoCancelled);
    try {
        auto binding = services_.virtualTokens->bindIssuedCert(*request->container, *request->obj, pin.value_or(""));
        const std::string serial = co_await std::move(binding);
        AppLogger::shared().info("certToDB: stored virtual cert SN=" + serial);
        co_return answer(WinHTTPResponse::success("Certificate inserted."));
    } catch (const VTError& error) {
        AppLogger::shared().error(std::string("certToDB failed: ") + error.what());
        // An exception whose message text is empty still gets a non-empty detail.
        const std::string message = *error.what() ? error.what() : "certToDB error";
        // pendingNotFound gets its own failure kind, and every other VTError is reported as an
        // invalid field.
        co_return failure(error.kind() == VTError::Kind::pendingNotFound ? HTTPFailure::cryptoPendingNotFound
                                                                         : HTTPFailure::cryptoInvalidField,
            { message });
    } catch (const KeychainUnavailable& error) {
        AppLogger::shared().error(std::string("certToDB refused: ") + error.what());
        co_return failure(HTTPFailure::cryptoFailed, { error.what() });
    } catch (const std::exception& error) {
        co_return failure(HTTPFailure::cryptoFailed, { std::string("certToDB failed: ") + error.what() });
    }
}

QCoro::Task<HTTPResponse> VirtualTokenHandlers::deleteKey(
    std::optional<CryptoDeleteKeyRequest> request, SigningRequester requester)
{
    AppLogger::shared().info("Processing /crypto/deleteKey request");
    if (!request)
        co_return failure(HTTPFailure::cryptoInvalidBody);
    if (!services_.virtualTokens || !services_.virtualStore)
        co_return failure(HTTPFailure::cryptoServiceUnavailable);
    // A page the user did not trust learns whether the serial is held, and whether its token is
    // locked, only after the user's step, as it would for one that is not: the dialog first.
    std::optional<std::string> pin = request->pin;
    // For an untrusted requester the dialog runs before the store is consulted here. A lock or a
    // cancel ends the request, and the PIN typed in the dialog replaces whatever PIN the request
    // carried.
    if (!requester.pinCounts()) {
        auto asking = askToDelete(request->certSN, requester);
        const DeletionStep step = co_await std::move(asking);
        if (step.lock)
            co_return failure(HTTPFailure::cryptoVirtualTokenLocked, { VirtualBlockStore::lockedText(*step.lock) });
        if (!step.pin)
            co_return failure(HTTPFailure::cryptoCancelled);
        pin = step.pin;
    }
    // Both kinds of requester are looked up here; a serial with no record is answered with that
    // serial as the detail.
    const std::optional<VirtualTokenRecord> record = services_.virtualStore->findByCertSN(request->certSN);
    if (!record)
        co_return failure(HTTPFailure::cryptoNoVirtualToken, { request->certSN });
    // Off the main thread: the deletion waits for the signatures in flight with the token.
    auto deleting = services_.virtualTokens->deleteTokenInBackground(*record, pin);
    const auto result = co_await std::move(deleting);
    using Kind = VirtualTokenService::DeleteResult::Kind;
    switch (result.kind) {
    case Kind::wrongPIN:
        co_return failure(HTTPFailure::cryptoWrongPIN, { result.message });
    // A PIN outside the allowed bounds is reported with the same wrong-PIN failure, carrying the
    // service's message.
    case Kind::pinOutsideBounds:
        co_return failure(HTTPFailure::cryptoWrongPIN, { result.message });
    case Kind::blocked:
        co_return failure(HTTPFailure::cryptoVirtualTokenLocked, { VirtualBlockStore::lockedText(result.lock) });
    case Kind::deleted:
        AppLogger::shared().info("deleteKey: removed virtual token cert_sn=" + request->certSN + " (true)");
        co_return answer(WinHTTPResponse::success("Certificate deleted."));
    case Kind::pinRequired:
        co_return failure(HTTPFailure::cryptoPINRequired);
    // notFound leaves the switch; after the log line marked (false), it is answered as nothing
    // deleted.
    case Kind::notFound:
        break;
    }
    AppLogger::shared().info("deleteKey: removed virtual token cert_sn=" + request->certSN + " (false)");
    co_return failure(HTTPFailure::cryptoNothingDeleted);
}

} // namespace orvo
