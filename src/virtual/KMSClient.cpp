#include "virtual/KMSClient.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "platform/AppConfig.h"
#include "token/BackgroundCall.h"

#include <QCoro/QCoroNetworkReply>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>

namespace orvo
{

namespace
{

// The reply dies with the client's network manager, so it is held weakly.
struct KMSReplyGuard {
    QPointer<QNetworkReply> reply;
    ~KMSReplyGuard()
    {
        if (reply)
            reply->deleteLater();
    }
};

QString qt(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The text of a transport failure, as the user reads it.
std::string transportError(const QNetworkReply& reply)
{
    // Our transfer time-out ends the reply as "cancelled".
    if (reply.error() == QNetworkReply::OperationCanceledError || reply.error() == QNetworkReply::TimeoutError)
        return "The request timed out.";
    return reply.errorString().toStdString();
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
    , network_(new QNetworkAccessManager(this))
    , timeouts_(timeouts)
{
    // A redirect to another host would carry the bank token there.
    network_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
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
    if (const auto why = refusal(url))
        throw KMSError::network(*why);
    // The shared token belongs to the listed banks only.
    if (!token.empty() && token == KMSBanks::sharedToken() && !isKnownBankURL(url))
        throw KMSError::network("the shared token is sent only to a listed bank: " + url);
    return QUrl(qt(url), QUrl::StrictMode);
}

namespace
{
constexpr const char* tooLargeProperty = "orvoAnswerTooLarge";
constexpr const char* overDeadlineProperty = "orvoOverDeadline";
} // namespace

void KMSClient::bound(QNetworkReply* reply) const
{
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (received > maxAnswerBytes || total > maxAnswerBytes) {
            reply->setProperty(tooLargeProperty, true);
            reply->abort();
        }
    });
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply] {
        reply->setProperty(overDeadlineProperty, true);
        reply->abort();
    });
    deadline->start(timeouts_.total);
}

std::optional<KMSError> KMSClient::boundFailure(const QNetworkReply& reply)
{
    if (reply.property(tooLargeProperty).toBool())
        return KMSError::badResponse("answer larger than " + std::to_string(maxAnswerBytes / 1024) + " KiB");
    if (reply.property(overDeadlineProperty).toBool())
        return KMSError::network("The request timed out.");
    return std::nullopt;
}

QNetworkRequest KMSClient::formRequest(const QUrl& url) const
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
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
    const QUrl url = checkedURL(baseURL, method, token);
    fields.emplace_back("token", token);
    const std::string body = KMSProtocol::encodeForm(fields);
    KMSReplyGuard guard { network_->post(formRequest(url), QByteArray::fromStdString(body)) };
    bound(guard.reply);
    QNetworkReply* pending = guard.reply;
    co_await pending;
    if (!guard.reply)
        throw KMSError::network("The request was cancelled.");
    QNetworkReply* reply = guard.reply;
    if (auto failure = boundFailure(*reply))
        throw *failure;

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw KMSError::network(transportError(*reply));
    std::string data = reply->readAll().toStdString();
    if (const int code = status.toInt(); code < 200 || code > 299)
        throw KMSError::server("HTTP " + std::to_string(code) + ": "
            + (isValidUtf8(data) ? KMSProtocol::prefixCharacters(data, 300) : std::string {}));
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
    co_return KMSProtocol::readCertResult(reply);
}

QNetworkReply* KMSClient::postStatus(
    const std::string& baseURL, const std::string& token, const std::string& certSN, const std::string& action)
{
    const QUrl url = checkedURL(baseURL, "set_cert_status", token);
    const std::string boundary = newBoundary();
    const std::string body
        = KMSProtocol::multipartBody(boundary, { { "cert_sn", certSN }, { "action", action }, { "token", token } });
    return network_->post(statusRequest(url, boundary), QByteArray::fromStdString(body));
}

// Why a finished status report failed, or nothing; the body is not read.
static std::optional<KMSError> statusFailure(const QNetworkReply& reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return KMSError::network(transportError(reply));
    if (const int code = status.toInt(); code < 200 || code > 299)
        return KMSError::server("HTTP " + std::to_string(code));
    return std::nullopt;
}

QCoro::Task<> KMSClient::setCertStatus(std::string baseURL, std::string token, std::string certSN, std::string action)
{
    KMSReplyGuard guard { postStatus(baseURL, token, certSN, action) };
    bound(guard.reply);
    QNetworkReply* pending = guard.reply;
    co_await pending;
    if (!guard.reply)
        throw KMSError::network("The request was cancelled.");
    if (auto failure = boundFailure(*guard.reply))
        throw *failure;
    if (auto failure = statusFailure(*guard.reply))
        throw *failure;
}

void KMSClient::notifyCertStatusFireAndForget(const std::string& certSN, const std::string& action)
{
    // The configuration of the moment of the call, read on the caller's thread.
    std::string baseURL = AppConfig::kmsBankURL();
    std::string token = AppConfig::kmsToken();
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
    const auto report = [this, certSN, action](const std::optional<KMSError>& failure) {
        if (failure)
            Log::debug("[VBLOCK] set_cert_status failed cert_sn=" + certSN + " action=" + action + ": "
                + failure->what());
        else
            Log::debug("[VBLOCK] set_cert_status ok cert_sn=" + certSN + " action=" + action);
        emit certStatusReported(qt(certSN), qt(action), !failure);
    };
    QNetworkReply* reply = nullptr;
    try {
        reply = postStatus(baseURL, token, certSN, action);
    } catch (const KMSError& error) {
        report(error);
        return;
    }
    bound(reply);
    connect(reply, &QNetworkReply::finished, this, [reply, report] {
        reply->deleteLater();
        auto failure = boundFailure(*reply);
        report(failure ? failure : statusFailure(*reply));
    });
}

} // namespace orvo
