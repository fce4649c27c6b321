/*
 * Posts JSON to a bank server and returns its answer, throwing BankServerError for addresses that
 * KMSClient refuses before any connection is made. post waits on postBounded, which caps the
 * answer's size and time. postFor adds a status check and decodes the body on a worker into the
 * answer type. Each public call picks its endpoint under the base URL and sends a body carrying
 * the shared token.
 */
#include "virtual/BankServerClient.h"

#include "platform/BackgroundCall.h"
#include "platform/KMSBank.h"
#include "virtual/BoundedReply.h"
#include "virtual/KMSClient.h"

#include <QObject>
#include <QUrl>

namespace orvo
{

bool isRefusedBankAddress(const std::string& url)
{
    // True only for an address that refusal lets through but isKnownBankURL does not name.
    return !KMSClient::refusal(url) && !KMSClient::isKnownBankURL(url);
}

BankServerClient::BankServerClient(std::chrono::milliseconds timeout, std::chrono::milliseconds total)
    : exchanges_(std::make_unique<QObject>())
    , timeout_(timeout)
    , total_(total)
{
}

BankServerClient::~BankServerClient() = default;

QCoro::Task<BankServerAnswer> BankServerClient::post(std::string url, std::string jsonBody)
{
    if (const auto why = KMSClient::refusal(url))
        throw BankServerError(*why);
    QNetworkRequest request(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setTransferTimeout(int(timeout_.count()));
    auto posting = postBounded(exchanges_.get(), request, QByteArray::fromStdString(jsonBody), total_);
    const BoundedReply reply = co_await std::move(posting);
    // An oversized answer gets its own message, so a cap of 1048576 bytes reads "larger than 1024
    // KiB"; any other end that is not an answer throws the reply's failure text.
    if (reply.end == BoundedReply::End::tooLarge)
        throw BankServerError(
            "The bank server's answer is larger than " + std::to_string(maxBankAnswerBytes / 1024) + " KiB");
    if (reply.end != BoundedReply::End::answered)
        throw BankServerError(reply.failureText());
    co_return BankServerAnswer { reply.status, reply.body.toStdString() };
}

QCoro::Task<BankServerAnswer> BankServerClient::requestOtpSMS(
    std::string baseURL, std::vector<std::string> certificateSerials, BankCertificateRequest request)
{
    // The OTP answer comes back with its status unchecked and its body undecoded, leaving both to
    // the caller.
    const std::string body = otpSMSBody(certificateSerials, request, KMSBanks::sharedToken()).dump();
    auto sending = post(baseURL + "/get_otp_sms", body);
    co_return co_await std::move(sending);
}

template <typename Answer> QCoro::Task<Answer> BankServerClient::postFor(std::string url, nlohmann::json body)
{
    auto sending = post(url, body.dump());
    BankServerAnswer answer = co_await std::move(sending);
    // Any status other than 200 throws before decoding, so decode only ever sees a 200 body.
    if (answer.status != 200)
        throw BankServerError("The bank server answered with status " + std::to_string(answer.status));
    // Up to a mebibyte of JSON: read on a worker, the main thread keeps answering pages.
    auto reading = backgroundCall([body = std::move(answer.body)] { return Answer::decode(body); });
    co_return co_await std::move(reading);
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
