// Feeds arbitrary bytes to the reading of a bank's KMS replies, as a hostile server could send them.
#include "virtual/KMSProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvo;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    KMSProtocol::prefixCharacters(body, 300);
    try {
        const nlohmann::json reply = KMSProtocol::parseReply(body);
        KMSProtocol::readCertResult(reply);
        KMSProtocol::message(reply);
        KMSProtocol::requireSuccess(reply, "check_user");
        KMSProtocol::readCheckUser(reply);
    } catch (const KMSError&) {
    }
    return 0;
}
