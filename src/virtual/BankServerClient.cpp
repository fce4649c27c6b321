#include "virtual/BankServerClient.h"

#include "platform/KMSBank.h"
#include "virtual/KMSClient.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QUrl>

namespace orvo
{

namespace
{

// The reply dies with the network manager, so it is held weakly.
struct ReplyGuard {
    QPointer<QNetworkReply> reply;
    ~ReplyGuard()
    {
        if (reply)
            reply->deleteLater();
    }
};

} // namespace

bool isRefusedBankAddress(const std::string& url)
{
    return !KMSClient::refusal(url) && !KMSClient::isKnownBankURL(url);
}

BankServerClient::BankServerClient(std::chrono::milliseconds timeout)
    : network_(std::make_unique<QNetworkAccessManager>())
    , timeout_(timeout)
{
    // A redirect to another host would carry the shared token and the user's data there.
    network_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

BankServerClient::~BankServerClient() = default;

QCoro::Task<BankServerAnswer> BankServerClient::post(std::string url, std::string jsonBody)
{
    if (const auto why = KMSClient::refusal(url))
        throw BankServerError(*why);
    QNetworkRequest request(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setTransferTimeout(int(timeout_.count()));
    ReplyGuard guard { network_->post(request, QByteArray::fromStdString(jsonBody)) };
    QNetworkReply* pending = guard.reply;
    co_await pending;
    if (!guard.reply)
        throw BankServerError("The request was cancelled.");
    QNetworkReply* reply = guard.reply;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // Our transfer time-out ends the reply as cancelled.
        if (reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError)
            throw BankServerError("The request timed out.");
        throw BankServerError(reply->errorString().toStdString());
    }
    co_return BankServerAnswer { status.toInt(), reply->readAll().toStdString() };
}

QCoro::Task<BankServerAnswer> BankServerClient::requestOtpSMS(
    std::string baseURL, std::vector<std::string> certificateSerials, BankCertificateRequest request)
{
    const std::string body = otpSMSBody(certificateSerials, request, KMSBanks::sharedToken()).dump();
    auto sending = post(baseURL + "/get_otp_sms", body);
    co_return co_await std::move(sending);
}

template <typename Answer> QCoro::Task<Answer> BankServerClient::postFor(std::string url, nlohmann::json body)
{
    auto sending = post(url, body.dump());
    const BankServerAnswer answer = co_await std::move(sending);
    if (answer.status != 200)
        throw BankServerError("The bank server answered with status " + std::to_string(answer.status));
    co_return Answer::decode(answer.body);
}

QCoro::Task<CheckUserResponse> BankServerClient::checkUser(std::string baseURL, BankCertificateRequest request)
{
    auto checking
        = postFor<CheckUserResponse>(baseURL + "/check_user", checkUserBody(request, KMSBanks::sharedToken()));
    co_return co_await std::move(checking);
}

QCoro::Task<GetCertificateApiResponse> BankServerClient::getCertificate(
    std::string baseURL, CheckUserResponse user, IssuanceFacts facts, BankCertificateRequest request)
{
    auto asking = postFor<GetCertificateApiResponse>(
        baseURL + "/get_certificate_ibank", getCertificateBody(user, facts, request, KMSBanks::sharedToken()));
    co_return co_await std::move(asking);
}

} // namespace orvo
