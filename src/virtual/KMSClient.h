// HTTP client of the banks' KMS servers: user check, SMS code, certificate issuance and
// certificate-status reports.
#pragma once

#include "platform/KMSBank.h"
#include "virtual/KMSProtocol.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QObject>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo
{

struct KMSTimeouts {
    std::chrono::milliseconds form { 30'000 }; // check_user, get_otp_sms, get_certificate_ibank
    std::chrono::milliseconds status { 15'000 }; // set_cert_status
    // The two above end a reply that stays silent that long; this ends one that keeps sending
    // slowly, whatever it sends.
    std::chrono::milliseconds total { 120'000 };
};

class KMSClient : public QObject
{
    Q_OBJECT
public:
    using Subject = KMSProtocol::Subject;
    using CheckUserResult = KMSProtocol::CheckUserResult;
    using CertResult = KMSProtocol::CertResult;

    using Timeouts = KMSTimeouts;

    // Lives on the main thread; its requests run on that thread's event loop.
    explicit KMSClient(QObject* parent = nullptr, Timeouts timeouts = {});

    // The built-in bank table, then the banks Settings::kmsExtraBanks adds.
    static std::vector<KMSBank> banks();
    // True when the URL lies under a listed bank's base URL or under the `kmsBankURL` setting.
    static bool isKnownBankURL(std::string_view url);
    // Why a request to this URL may not be sent: not a URL, or http to anything but loopback.
    static std::optional<std::string> refusal(std::string_view url);

    // The requests as they are sent (headers and time-outs), for a URL already checked.
    QNetworkRequest formRequest(const QUrl& url) const;
    QNetworkRequest statusRequest(const QUrl& url, std::string_view boundary) const;

    // Throw KMSError.
    QCoro::Task<CheckUserResult> checkUser(
        std::string baseURL, std::string token, std::string phone, std::string inn, std::string password);
    QCoro::Task<> requestOtpSMS(std::string baseURL, std::string token, std::string phone, std::string inn);
    QCoro::Task<CertResult> getCertificateIbank(std::string baseURL, std::string token, std::string csr, std::string cn,
        std::string userID, std::string macaddr, std::string osVersion, std::string platform);

    // The multipart report. A transport error throws network, a status outside 2xx throws server
    // "HTTP <status>"; the body is not read.
    QCoro::Task<> setCertStatus(std::string baseURL, std::string token, std::string certSN, std::string action);

    // Sends set_cert_status to the configured bank in the background; returns at once, from any
    // thread. The outcome is logged and signalled, never returned.
    void notifyCertStatusFireAndForget(const std::string& certSN, const std::string& action);

    // "OrvoBoundary-" and a new upper-case UUID.
    static std::string newBoundary();

signals:
    void certStatusReported(const QString& certSN, const QString& action, bool ok);

private:
    QUrl checkedURL(std::string_view baseURL, std::string_view method, std::string_view token) const;
    // Sends the fields and then "token"; answers the reply's JSON object.
    QCoro::Task<nlohmann::json> postForm(
        std::string baseURL, std::string method, std::string token, KMSProtocol::Fields fields);
    // Not a coroutine: nobody awaits it, and an exchange that ends with the client takes the report
    // with it.
    void reportStatus(
        const std::string& baseURL, const std::string& token, const std::string& certSN, const std::string& action);
    // The report's request and multipart body, for a URL it checks first.
    std::pair<QNetworkRequest, QByteArray> statusPost(const std::string& baseURL, const std::string& token,
        const std::string& certSN, const std::string& action) const;

    Timeouts timeouts_;
};

} // namespace orvo
