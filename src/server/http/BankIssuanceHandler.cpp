/*
 * Serves the certificate issuance request in two rounds chosen by the password. With no password,
 * it asks the bank to send an SMS OTP. With one, it checks the user with the bank, makes a key
 * pair and CSR on the logged-in token, has the bank issue a certificate and imports it, and
 * removes the key pair when that fails. Token work runs on worker threads under a login lease from
 * holdLogin, with the session marked busy. The bank client shares the timeout given in the
 * options.
 */
#include "server/http/BankIssuanceHandler.h"

#include "core/Log.h"
#include "crypto/containers/CertificateKey.h"
#include "platform/BackgroundCall.h"
#include "server/http/HTTPErrors.h"
#include "server/http/RequestContent.h"
#include "signing/CertificateImportService.h"
#include "signing/CertificateService.h"
#include "signing/TokenCSRService.h"

#include <QPointer>
#include <openssl/rand.h>

namespace orvo
{

namespace
{

// Every failure goes through cryptoFailure with this handler's response type; details fill in the
// failure's text.
CryptoGetCertificateResponse failure(HTTPFailure kind, std::initializer_list<std::string_view> details = {})
{
    return cryptoFailure<CryptoGetCertificateResponse>(kind, details);
}

BankCertificateRequest bankRequest(const CryptoGetCertificateRequest& request)
{
    return { .phone = request.phone,
        .inn = request.inn,
        .pinfl = request.pinfl,
        .certSN = request.certSN,
        .password = request.password,
        .tokenType = request.tokenType,
        .login = request.login,
        .channel = request.channel,
        .moduleCode = request.moduleCode };
}

} // namespace

// Draws one random byte at a time and drops bytes of 248 and above, so the loop can take more than
// 16 draws. For a byte of 65, 65 % 62 is 3, and 'd' is appended. A failing random source throws
// instead of producing a name.
std::string randomContainerName()
{
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name;
    while (name.size() < 16) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1)
            throw std::runtime_error("no secure random bytes");
        // 248 is the largest multiple of 62 that fits a byte: no letter is likelier than another.
        if (byte < 248)
            name += alphabet[byte % alphabet.size()];
    }
    return name;
}

BankIssuanceHandler::BankIssuanceHandler(ServerServices services, Options options)
    : services_(std::move(services))
    , options_(std::move(options))
    , client_(options_.timeout)
{
}

BankIssuanceHandler::~BankIssuanceHandler() = default;

// Every answer, refusals included, is HTTP 200 with the outcome in the body. The bank address is
// checked with the SMS path appended before either round runs. An empty password selects the SMS
// round; a non-empty one selects issuance.
QCoro::Task<HTTPResponse> BankIssuanceHandler::handle(std::optional<CryptoGetCertificateRequest> request)
{
    AppLogger::shared().info("Processing /crypto/getCertificate request");
    if (!request)
        co_return HTTPResponse { 200, failure(HTTPFailure::cryptoInvalidBody).toJSON() };
    if (request->postAddress.empty())
        co_return HTTPResponse { 200, failure(HTTPFailure::cryptoNoPostAddress).toJSON() };
    // The shared API token and the user's data go to listed banks only; nothing is sent elsewhere.
    if (isRefusedBankAddress(request->postAddress + "/get_otp_sms")) {
        AppLogger::shared().error("Refused a bank server that is not listed: " + request->postAddress);
        co_return HTTPResponse { 200, failure(HTTPFailure::cryptoUnknownBankServer).toJSON() };
    }
    Issuance issuance { request->postAddress, bankRequest(*request), request->tokenSN };
    const bool smsStep = request->password.empty();
    auto step = smsStep ? sendSmsOtp(std::move(issuance)) : verifyUserAndIssue(std::move(issuance));
    const CryptoGetCertificateResponse response = co_await std::move(step);
    co_return HTTPResponse { 200, response.toJSON() };
}

// Serial numbers of the certificates on the logged-in token go along with the OTP request. With no
// session, or when the listing throws, the request still goes out with no serials, because the
// serials are appended only after the full list arrives.
QCoro::Task<CryptoGetCertificateResponse> BankIssuanceHandler::sendSmsOtp(Issuance issuance)
{
    AppLogger::shared().info("Sending SMS OTP to phone: " + issuance.bank.phone);
    std::vector<std::string> serials;
    QPointer<AuthenticationService> auth = services_.auth;
    if (services_.isLoggedIn() && services_.certificates) {
        const auto busy = services_.busy(*auth->currentSessionID());
        try {
            auto listing = services_.certificates->getCertificates(*auth->currentSessionID(), auth->currentToken()->id);
            const std::vector<CertificateInfo> list = co_await std::move(listing);
            for (const auto& certificate : list)
                serials.push_back(certificate.serialNumber);
        } catch (const std::exception& error) {
            AppLogger::shared().error(std::string("Failed to get certificates: ") + error.what());
        }
    }
    BankServerAnswer answer;
    try {
        auto sending = client_.requestOtpSMS(issuance.bankURL, std::move(serials), issuance.bank);
        answer = co_await std::move(sending);
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("Failed to send SMS OTP: ") + error.what());
        co_return failure(HTTPFailure::cryptoFailed, { error.what() });
    }
    // The bank's own status is passed on to the page.
    if (answer.status != 200)
        co_return CryptoGetCertificateResponse::error(
            httpErrorText(HTTPFailure::cryptoBankStatus, { std::to_string(answer.status) }), answer.status);
    // Up to a mebibyte of JSON: read on a worker, the main thread keeps answering pages.
    auto reading = backgroundCall([body = std::move(answer.body)] { return readSMSGatewayAnswer(body); });
    const SMSGatewayAnswer gateway = co_await std::move(reading);
    // Only sent falls through to success; each of the other two answers maps to its own failure.
    switch (gateway) {
    case SMSGatewayAnswer::notAnObject:
        co_return failure(HTTPFailure::cryptoBankBadAnswer);
    case SMSGatewayAnswer::refused:
        co_return failure(HTTPFailure::cryptoSMSNotAuthorized);
    case SMSGatewayAnswer::sent:
        break;
    }
    co_return CryptoGetCertificateResponse::make(true, "SMS sent");
}

// The user must come back with status "success", and a virtual token is refused, before anything
// touches the token, so neither case leaves a key behind.
QCoro::Task<CryptoGetCertificateResponse> BankIssuanceHandler::verifyUserAndIssue(Issuance issuance)
{
    AppLogger::shared().info("Verifying user and issuing certificate");
    CheckUserResponse user;
    try {
        auto checking = client_.checkUser(issuance.bankURL, issuance.bank);
        user = co_await std::move(checking);
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("Failed to verify user: ") + error.what());
        co_return failure(HTTPFailure::cryptoBankAuthorization, { error.what() });
    }
    if (user.status != "success")
        co_return failure(HTTPFailure::cryptoBankAuthorizationFailed);
    if (issuance.bank.tokenType == "virtual")
        co_return failure(HTTPFailure::cryptoVirtualIssuanceUnsupported);

    auto making = generateCSROnToken(user.subject);
    const CSRResult csr = co_await std::move(making);
    if (!csr.csr)
        co_return failure(HTTPFailure::cryptoFailed, { csr.error.value_or("Failed to generate CSR") });

    // The container name is kept so that the key pair can be removed after a failed issuance or
    // import. The removal only logs its own errors, so the failure response is returned unchanged.
    const std::string container = csr.containerName;
    auto issuing = issueAndImport(std::move(issuance), std::move(user), csr);
    CryptoGetCertificateResponse response = co_await std::move(issuing);
    if (response.status != "success") {
        auto removing = removeKeyPair(container);
        co_await std::move(removing);
    }
    co_return response;
}

// Sends the CSR together with the platform, the OS version and the MAC addresses. A non-success
// status passes on the bank's message when there is one, and a success without a certificate is a
// failure of its own.
QCoro::Task<CryptoGetCertificateResponse> BankIssuanceHandler::issueAndImport(
    Issuance issuance, CheckUserResponse user, CSRResult csr)
{
    GetCertificateApiResponse issued;
    try {
        IssuanceFacts facts { options_.platform, options_.osVersion, *csr.csr, services_.macAddressList() };
        auto asking = client_.getCertificate(issuance.bankURL, std::move(user), std::move(facts), issuance.bank);
        issued = co_await std::move(asking);
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("Failed to get certificate: ") + error.what());
        co_return failure(HTTPFailure::cryptoFailed, { error.what() });
    }
    if (issued.status != "success")
        co_return failure(HTTPFailure::cryptoFailed, { issued.message.value_or("Failed to get certificate") });
    if (!issued.certificateBase64)
        co_return failure(HTTPFailure::cryptoNoCertificateFromBank);

    auto importing = importCertificateToToken(*issued.certificateBase64, *csr.csr, csr.containerName, issuance.tokenSN);
    const ImportResult imported = co_await std::move(importing);
    if (!imported.success)
        co_return failure(HTTPFailure::cryptoFailed, { imported.error.value_or("Failed to import certificate") });
    co_return CryptoGetCertificateResponse::make(
        true, "The certificate was successfully imported into the token!", *issued.certificateBase64);
}

// Best effort: with no session, no CSR service or no lease, the key pair stays and this is logged.
// Errors from the removal itself are logged, not thrown.
QCoro::Task<> BankIssuanceHandler::removeKeyPair(std::string containerName)
{
    if (!services_.isLoggedIn() || !services_.csrService) {
        AppLogger::shared().error(
            "The key pair of container " + containerName + " stays on the token: no login session");
        co_return;
    }
    TokenCSRService* csrService = services_.csrService;
    auto holding = holdLogin();
    const std::optional<SigningGrant> held = co_await std::move(holding);
    if (!held) {
        AppLogger::shared().error("The key pair of container " + containerName + " stays on the token: logged out");
        co_return;
    }
    const std::uint64_t session = held->session;
    const auto busy = services_.busy(session);
    try {
        auto removing = backgroundCall(
            [csrService, session, containerName] { return csrService->removeKeyPair(session, containerName); });
        const int removed = co_await std::move(removing);
        AppLogger::shared().info(
            "Removed the " + std::to_string(removed) + " key(s) made for the failed request " + containerName);
    } catch (const std::exception& error) {
        AppLogger::shared().error("Failed to remove the key pair of container " + containerName + ": " + error.what());
    }
}

// The preconditions are checked before a container name is drawn. A failure inside the lease still
// returns the container name, with no CSR. The CSR text is later decoded as strict Base64 by the
// import.
QCoro::Task<BankIssuanceHandler::CSRResult> BankIssuanceHandler::generateCSROnToken(
    std::optional<CertificateSubject> subject)
{
    if (!services_.isLoggedIn() || !services_.csrService)
        co_return CSRResult { std::nullopt, {}, "Not authenticated or token not available" };
    if (!subject)
        co_return CSRResult { std::nullopt, {}, "Subject information not provided" };
    const std::string container = randomContainerName();
    TokenCSRService* csrService = services_.csrService;
    // The key pair is made and signs its request inside the lease: a PIN check's re-login between
    // the two would leave the new key's handle stale.
    auto holding = holdLogin();
    const std::optional<SigningGrant> held = co_await std::move(holding);
    if (!held)
        co_return CSRResult { std::nullopt, {}, "Not authenticated or token not available" };
    const std::uint64_t session = held->session;
    const auto busy = services_.busy(session);
    try {
        // The distinguished-name line is built here and copied into the worker, together with the
        // session taken from the lease.
        auto making = backgroundCall([csrService, session, line = subject->distinguishedName(), container] {
            return csrService->generateCSR(session, line, container);
        });
        const std::string csr = co_await std::move(making);
        co_return CSRResult { csr, container, std::nullopt };
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("Failed to generate CSR on the token: ") + error.what());
        co_return CSRResult { std::nullopt, container, "Failed to generate CSR" };
    }
}

// The token serial is compared twice: against the current token before the lease, and against the
// leased token after it, which is the token the import uses. An empty tokenSN skips both checks.
// The certificate and the request are decoded strictly and matched by key before any token work
// begins.
QCoro::Task<BankIssuanceHandler::ImportResult> BankIssuanceHandler::importCertificateToToken(
    std::string certificateBase64, std::string requestBase64, std::string containerName, std::string tokenSN)
{
    if (!services_.isLoggedIn())
        co_return ImportResult { false, "Not authenticated" };
    if (!services_.importer)
        co_return ImportResult { false, "Certificate import service not available" };
    if (!tokenSN.empty() && tokenSN != services_.auth->currentToken()->serialNumber)
        co_return ImportResult { false, "Token serial number mismatch" };
    const auto certificate = strictBase64Data(certificateBase64);
    const auto request = strictBase64Data(requestBase64);
    if (!certificate || !request)
        co_return ImportResult { false, "Invalid certificate data" };
    // Whatever else the bank sent (not a certificate, or one for another key) stays off the token.
    if (!CertificateKey::certifiesRequestKey(*certificate, *request)) {
        AppLogger::shared().error("The bank's answer is not a certificate for the request's key");
        co_return ImportResult { false, "Invalid certificate data" };
    }
    CertificateImportService* importer = services_.importer;
    auto holding = holdLogin();
    const std::optional<SigningGrant> held = co_await std::move(holding);
    if (!held)
        co_return ImportResult { false, "Not authenticated" };
    if (!tokenSN.empty() && tokenSN != held->token.serialNumber)
        co_return ImportResult { false, "Token serial number mismatch" };
    const std::uint64_t session = held->session;
    const auto busy = services_.busy(session);
    try {
        // The certificate bytes and the container name are copied into the worker; an exception
        // there becomes the import's error text.
        auto importing = backgroundCall([importer, session, data = *certificate, containerName] {
            importer->importCertificateToToken(data, session, containerName);
        });
        co_await std::move(importing);
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("Failed to import certificate: ") + error.what());
        co_return ImportResult { false, std::string(error.what()) };
    }
    AppLogger::shared().info("Certificate successfully imported to token");
    co_return ImportResult { true, std::nullopt };
}

// Returns nothing when the authentication service is gone or the PIN step ends in anything but
// proceed; callers treat that as not logged in.
QCoro::Task<std::optional<SigningGrant>> BankIssuanceHandler::holdLogin()
{
    QPointer<AuthenticationService> auth = services_.auth;
    if (!auth)
        co_return std::nullopt;
    auto holding = auth->holdLogin();
    SigningGrant held = co_await std::move(holding);
    if (held.outcome != SigningPINOutcome::proceed)
        co_return std::nullopt;
    co_return std::move(held);
}

} // namespace orvo
