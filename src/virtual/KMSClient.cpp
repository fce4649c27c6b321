/*
 * Talks to the banks' KMS servers. Each form request has its URL built and checked and the token
 * appended, is posted within bounds, and has its JSON object parsed on a worker before KMSProtocol
 * reads the method's answer. Status reports go as multipart bodies, either awaited (setCertStatus)
 * or queued onto the client's thread and sent with nobody awaiting
 * (notifyCertStatusFireAndForget), with the outcome logged and signalled. Every send is guarded by
 * the bank table, the URL refusal rule and the rule that the shared token reaches only listed
 * banks.
 */
#include "virtual/KMSClient.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "platform/AppConfig.h"
#include "platform/BackgroundCall.h"
#include "platform/SettingsStore.h"
#include "virtual/BoundedReply.h"

#include <QHostAddress>
#include <QUrl>
#include <QUuid>

namespace orvo
{

namespace
{

QString qt(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A bounded exchange that brought no answer, as the KMS error it is.
KMSError kmsFailure(const BoundedReply& reply)
{
    // Only an oversized answer counts as a bad response; cancelled, timed-out and failed ends are
    // all network errors.
    if (reply.end == BoundedReply::End::tooLarge)
        return KMSError::badResponse(reply.failureText());
    return KMSError::network(reply.failureText());
}

// Whether `url` lies under `base`: a prefix that ends at a path boundary, so that
// "https://kms.bank.example" does not cover "https://kms.bank.example.other.net/".
bool isUnder(std::string_view url, std::string_view base)
{
    if (base.empty() || !url.starts_with(base))
        return false;
    if (url.size() == base.size() || base.back() == '/')
        return true;
    const char next = url[base.size()];
    return next == '/' || next == '?' || next == '#';
}

} // namespace

KMSClient::KMSClient(QObject* parent, Timeouts timeouts)
    : QObject(parent)
    , timeouts_(timeouts)
{
}

std::vector<KMSBank> KMSClient::banks()
{
    std::vector<KMSBank> all = KMSBanks::banks();
    for (const std::string& text : SettingsStore::shared().read(Settings::kmsExtraBanks)) {
        const QString item = QString::fromStdString(text);
        const qsizetype eq = item.indexOf('=');
        if (eq <= 0)
            continue;
        KMSBank bank { item.left(eq).trimmed().toStdString(), item.mid(eq + 1).trimmed().toStdString() };
        // An extra bank whose address is empty or refused is dropped, so isKnownBankURL never
        // counts it.
        if (!bank.address.empty() && !refusal(bank.address))
            all.push_back(std::move(bank));
    }
    return all;
}

bool KMSClient::isKnownBankURL(std::string_view url)
{
    for (const auto& bank : banks())
        if (isUnder(url, bank.address))
            return true;
    return isUnder(url, AppConfig::kmsBankURL());
}

std::optional<std::string> KMSClient::refusal(std::string_view url)
{
    const QUrl parsed(qt(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return "bad URL: " + std::string(url);
    const QString scheme = parsed.scheme().toLower();
    if (scheme == "https")
        return std::nullopt;
    if (scheme == "http") {
        const QString host = parsed.host();
        if (host.compare("localhost", Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback())
            return std::nullopt;
        return "bank URLs must use https: " + std::string(url);
    }
    return "bad URL: " + std::string(url);
}

QUrl KMSClient::checkedURL(std::string_view baseURL, std::string_view method, std::string_view token) const
{
    const std::string url = KMSProtocol::requestURL(baseURL, method);
    // The URL is refused before the token check, so a bad URL throws its own reason even when the
    // shared token is used.
    if (const auto why = refusal(url))
        throw KMSError::network(*why);
    // The shared token belongs to the listed banks only.
    if (!token.empty() && token == KMSBanks::sharedToken() && !isKnownBankURL(url))
        throw KMSError::network("the shared token is sent only to a listed bank: " + url);
    return QUrl(qt(url), QUrl::StrictMode);
}

QNetworkRequest KMSClient::formRequest(const QUrl& url) const
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    // The form time-out becomes the transfer's idle time-out; the total deadline goes separately
    // to postBounded.
    request.setTransferTimeout(int(timeouts_.form.count()));
    return request;
}

QNetworkRequest KMSClient::statusRequest(const QUrl& url, std::string_view boundary) const
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "multipart/form-data; boundary=" + qt(boundary));
    request.setTransferTimeout(int(timeouts_.status.count()));
    return request;
}

std::string KMSClient::newBoundary()
{
    return "OrvoBoundary-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

QCoro::Task<nlohmann::json> KMSClient::postForm(
    std::string baseURL, std::string method, std::string token, KMSProtocol::Fields fields)
{
    // Any refusal throws here, before anything is sent.
    const QUrl url = checkedURL(baseURL, method, token);
    fields.emplace_back("token", token);
    const std::string body = KMSProtocol::encodeForm(fields);
    auto posting = postBounded(this, formRequest(url), QByteArray::fromStdString(body), timeouts_.total);
    const BoundedReply reply = co_await std::move(posting);
    if (reply.end != BoundedReply::End::answered)
        throw kmsFailure(reply);
    std::string data = reply.body.toStdString();
    // A status outside 2xx throws with a readable excerpt of the body, or the not-text marker when
    // the body is not printable UTF-8. For example, a 502 with body "Bad gateway" gives "HTTP 502:
    // Bad gateway".
    if (reply.status < 200 || reply.status > 299)
        throw KMSError::server("HTTP " + std::to_string(reply.status) + ": "
            + KMSProtocol::textExcerpt(data).value_or(KMSProtocol::notTextAnswer));
    // Up to a mebibyte of JSON: read on a worker, the main thread keeps answering pages.
    auto parsing = backgroundCall([data = std::move(data)] { return KMSProtocol::parseReply(data); });
    co_return co_await std::move(parsing);
}

QCoro::Task<KMSClient::CheckUserResult> KMSClient::checkUser(
    std::string baseURL, std::string token, std::string phone, std::string inn, std::string password)
{
    auto post
        = postForm(baseURL, "check_user", token, { { "inn", inn }, { "phone", phone }, { "password", password } });
    const nlohmann::json reply = co_await std::move(post);
    // A 2xx answer can still report failure in its "status" field; only "success" goes on to
    // reading the user.
    KMSProtocol::requireSuccess(reply, "check_user");
    co_return KMSProtocol::readCheckUser(reply);
}

QCoro::Task<> KMSClient::requestOtpSMS(std::string baseURL, std::string token, std::string phone, std::string inn)
{
    auto post = postForm(baseURL, "get_otp_sms", token, { { "inn", inn }, { "phone", phone } });
    const nlohmann::json reply = co_await std::move(post);
    KMSProtocol::requireSuccess(reply, "get_otp_sms");
}

QCoro::Task<KMSClient::CertResult> KMSClient::getCertificateIbank(std::string baseURL, std::string token,
    std::string csr, std::string cn, std::string userID, std::string macaddr, std::string osVersion,
    std::string platform)
{
    auto post = postForm(baseURL, "get_certificate_ibank", token,
        { { "tokenType", "virtual" }, { "platform", platform }, { "csr", csr }, { "cn", cn }, { "user_id", userID },
            { "macaddr", macaddr }, { "os_version", osVersion } });
    const nlohmann::json reply = co_await std::move(post);
    // requireSuccess is not called here: the answer's status, mode and message come back in the
    // result for the caller to judge.
    co_return KMSProtocol::readCertResult(reply);
}

std::pair<QNetworkRequest, QByteArray> KMSClient::statusPost(
    const std::string& baseURL, const std::string& token, const std::string& certSN, const std::string& action) const
{
    const QUrl url = checkedURL(baseURL, "set_cert_status", token);
    const std::string boundary = newBoundary();
    const std::string body
        = KMSProtocol::multipartBody(boundary, { { "cert_sn", certSN }, { "action", action }, { "token", token } });
    return { statusRequest(url, boundary), QByteArray::fromStdString(body) };
}

// Why a finished status report failed, or nothing; the status alone judges it.
static std::optional<KMSError> statusFailure(const BoundedReply& reply)
{
    if (reply.end != BoundedReply::End::answered)
        return kmsFailure(reply);
    // Unlike postForm, this failure carries no excerpt, since the body is never read.
    if (reply.status < 200 || reply.status > 299)
        return KMSError::server("HTTP " + std::to_string(reply.status));
    return std::nullopt;
}

QCoro::Task<> KMSClient::setCertStatus(std::string baseURL, std::string token, std::string certSN, std::string action)
{
    auto post = statusPost(baseURL, token, certSN, action);
    auto posting = postBounded(this, post.first, std::move(post.second), timeouts_.total);
    const BoundedReply reply = co_await std::move(posting);
    if (auto failure = statusFailure(reply))
        throw *failure;
}

void KMSClient::notifyCertStatusFireAndForget(const std::string& certSN, const std::string& action)
{
    // The configuration of the moment of the call, read on the caller's thread.
    std::string baseURL = AppConfig::kmsBankURL();
    std::string token = AppConfig::kmsToken();
    // Queued to the client's own thread, so the send runs on that thread's event loop whichever
    // thread called.
    QMetaObject::invokeMethod(
        this,
        [this, baseURL = std::move(baseURL), token = std::move(token), certSN, action] {
            reportStatus(baseURL, token, certSN, action); // runs on; nobody awaits it
        },
        Qt::QueuedConnection);
}

void KMSClient::reportStatus(
    const std::string& baseURL, const std::string& token, const std::string& certSN, const std::string& action)
{
    // Shared by both outcomes: it writes a log line and emits certStatusReported, with ok true
    // only when there was no failure.
    const auto report = [this, certSN, action](const std::optional<KMSError>& failure) {
        if (failure)
            Log::debug(
                "[VBLOCK] set_cert_status failed cert_sn=" + certSN + " action=" + action + ": " + failure->what());
        else
            Log::debug("[VBLOCK] set_cert_status ok cert_sn=" + certSN + " action=" + action);
        emit certStatusReported(qt(certSN), qt(action), !failure);
    };
    std::pair<QNetworkRequest, QByteArray> post;
    try {
        // statusPost throws KMSError when the URL is refused or the shared token would go outside
        // the listed banks. That failure is reported at once and nothing is sent.
        post = statusPost(baseURL, token, certSN, action);
    } catch (const KMSError& error) {
        report(error);
        return;
    }
    // If the client goes away first, the cancelled end never reaches this callback, so neither a
    // log line nor a signal follows.
    sendBounded(this, post.first, std::move(post.second), timeouts_.total,
        [report](const BoundedReply& reply) { report(statusFailure(reply)); });
}

} // namespace orvo

#include "moc_KMSClient.cpp"
