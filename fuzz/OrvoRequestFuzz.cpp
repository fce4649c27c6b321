// Feeds arbitrary bytes to what a page's command message meets before any token work: the strict
// request decoder, the signing decisions, the reply encoder, and the CMS verdict of verifyCMS.
#include "server/ws/OrvoMessages.h"
#include "server/ws/SignPayloadOf.h"
#include "signing/CMSVerifier.h"
#include "usecase/CertificateChoice.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvo;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // No roots: the message is read and its first signer found, then the verdict is false.
    static const CMSVerifier verifier(std::filesystem::path("/nonexistent/roots.pem"));
    verifier.verifyAttached(std::vector<std::uint8_t>(data, data + size));
    strictBase64Data(text);

    auto request = OrvoRequest::decode(text);
    if (!request)
        return 0;
    OrvoResponse response = OrvoResponse::success();
    const auto payload = signPayloadOf(*request);
    if (const auto* refusal = std::get_if<OrvoRefusal>(&payload))
        response.fail(refusal->code, refusal->message);
    CertificateInfo certificate;
    certificate.serialNumber = request->certSN.value_or("");
    certificate.thumbprint = request->certThumb.value_or("");
    certificate.subject = request->obj.value_or("");
    const CertificateReference reference { request->certThumb.value_or(""), request->certSN.value_or(""), {} };
    const auto chosen = chooseCertificate({ certificate }, reference, std::nullopt,
        [](const CertificateInfo& listed) { return !listed.thumbprint.empty(); });
    if (chosen)
        response.var2 = chosen->thumbprint;
    response.var1 = request->function;
    response.var3 = request->objArray;
    response.certInfos = std::vector { OrvoCertInfo::from(certificate, request->tokenSN) };
    const std::string encoded = response.encode();
    if (!OrvoResponse::decode(encoded))
        __builtin_trap();
    return 0;
}
