#include "server/http/ActiveCertificate.h"

namespace orvo
{

ActiveCertificateTest activeCertificateTest(const HandlerServices&)
{
    return {};
}

std::optional<std::string> activeThumbprint(const HandlerServices&, bool)
{
    return std::nullopt;
}

std::vector<CertificateInfo> virtualTokenCertificates(const HandlerServices&)
{
    return {};
}

} // namespace orvo
