// The extension's one client of the vendor token service: reads the certificates, checks the PIN
// and signs, each as one command that blocks its caller until the reply or the time-out.
#pragma once

#include "extension/CommandMessage.h"
#include "extension/ExtensionExport.h"
#include "extension/ServiceSocket.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvik
{

class TARVIK_EXPORT XPCHelp
{
public:
    static constexpr std::chrono::milliseconds defaultReplyTimeout { 30'000 };

    // The process-wide client of the default endpoint, created on first use.
    static std::shared_ptr<XPCHelp> shared();

    // Connects lazily, on the first command.
    explicit XPCHelp(ServiceEndpoint endpoint = ServiceEndpoint::vendorService(),
        std::chrono::milliseconds replyTimeout = defaultReplyTimeout);
    XPCHelp(const XPCHelp&) = delete;
    XPCHelp& operator=(const XPCHelp&) = delete;

    // True when the service sent a non-empty certificate blob, which then replaces outBuffer.
    bool PKCS_ReadCertificate(Bytes& outBuffer);
    // True only when the service accepted the PIN block.
    bool PKCS_LoginWithPasswd(const Bytes& pinBlock);
    // True when the service answered with a true status; outData then holds its signature, which is
    // empty when the reply carried none.
    bool PKCS_SignWithID(std::uint8_t keyID, std::uint32_t signID, const Bytes& data, Bytes& outData);

    std::chrono::milliseconds replyTimeout() const { return replyTimeout_; }
    const ServiceEndpoint& endpoint() const { return endpoint_; }

private:
    // The reply's dictionary, or nothing when none came (no service, broken stream, time-out).
    std::optional<Dictionary> sendCommand(const std::string& command, Dictionary request);

    ServiceEndpoint endpoint_;
    std::chrono::milliseconds replyTimeout_;
    // One command at a time on the one connection: replies are matched by id, and a caller must
    // never read another caller's reply.
    std::mutex mutex_;
    std::optional<ServiceConnection> connection_;
    std::uint32_t nextID_ = 1;
};

} // namespace tarvik
