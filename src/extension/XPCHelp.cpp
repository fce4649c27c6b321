// The extension's one client of the vendor token service.
#include "extension/XPCHelp.h"

#include <cstring>

namespace tarvik
{
namespace
{

void wipe(Dictionary& dictionary)
{
    for (auto& [key, value] : dictionary) {
        if (auto* bytes = std::get_if<Bytes>(&value))
            explicit_bzero(bytes->data(), bytes->size());
    }
}

} // namespace

std::shared_ptr<XPCHelp> XPCHelp::shared()
{
    static const std::shared_ptr<XPCHelp> instance = std::make_shared<XPCHelp>();
    return instance;
}

XPCHelp::XPCHelp(ServiceEndpoint endpoint, std::chrono::milliseconds replyTimeout)
    : endpoint_(std::move(endpoint))
    , replyTimeout_(replyTimeout)
{
}

std::optional<Dictionary> XPCHelp::sendCommand(const std::string& command, Dictionary request)
{
    std::lock_guard lock(mutex_);
    const std::uint32_t id = nextID_++;
    CommandMessage message { CommandMessage::Kind::command, id, command, std::move(request) };
    auto body = encodeMessage(message);
    wipe(message.dictionary);
    if (!body)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + replyTimeout_;
    bool sent = false;
    for (bool fresh = false; !sent && !fresh;) {
        if (!connection_) {
            // A service that is not running answers nothing; fail now rather than wait for a reply.
            connection_ = ServiceConnection::connect(endpoint_);
            if (!connection_)
                break;
            fresh = true;
        }
        sent = connection_->sendFrame(*body, deadline);
        // A kept connection may have been closed by a restarted service; the command never
        // reached it, so it is safe to send once more on a new one.
        if (!sent)
            connection_.reset();
    }
    explicit_bzero(body->data(), body->size());
    if (!sent)
        return std::nullopt;

    for (;;) {
        Bytes frame;
        switch (connection_->receiveFrame(frame, deadline)) {
        case ServiceConnection::Receive::timeout:
            // The connection stays: a late reply carries its own id and is dropped by the next call.
            return std::nullopt;
        case ServiceConnection::Receive::closed:
            connection_.reset();
            return std::nullopt;
        case ServiceConnection::Receive::frame:
            break;
        }
        auto reply = decodeMessage(frame);
        if (!reply || reply->kind != CommandMessage::Kind::reply) {
            connection_.reset();
            return std::nullopt;
        }
        if (reply->id == id)
            return std::move(reply->dictionary);
        // The answer to an earlier command that had stopped waiting.
    }
}

bool XPCHelp::PKCS_ReadCertificate(Bytes& outBuffer)
{
    auto reply = sendCommand("ReadCert", {});
    if (!reply || !readBool(*reply, "CERTStatus"))
        return false;
    const Bytes* certificates = readBytes(*reply, "Certs");
    if (!certificates || certificates->empty())
        return false;
    outBuffer = *certificates;
    return true;
}

bool XPCHelp::PKCS_LoginWithPasswd(const Bytes& pinBlock)
{
    // No reply is no proof that the PIN is right.
    Dictionary request;
    request.emplace("PASSWD", pinBlock);
    auto reply = sendCommand("LOGIN", std::move(request));
    return reply && readBool(*reply, "LOGINStatus");
}

bool XPCHelp::PKCS_SignWithID(std::uint8_t keyID, std::uint32_t signID, const Bytes& data, Bytes& outData)
{
    auto reply = sendCommand("SIGN",
        { { "KID", std::int64_t(std::int32_t(keyID)) }, { "AID", std::int64_t(static_cast<std::int32_t>(signID)) },
            { "SIGNDATA", data } });
    if (!reply || !readBool(*reply, "SIGNStatus"))
        return false;
    const Bytes* signature = readBytes(*reply, "SIGNATURE");
    outData = signature ? *signature : Bytes {};
    return true;
}

} // namespace tarvik
