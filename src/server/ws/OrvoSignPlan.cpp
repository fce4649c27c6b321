#include "server/ws/OrvoSignPlan.h"

#include "core/Conversions.h"

#include <algorithm>
#include <cctype>

namespace orvo
{

namespace
{

const OrvoRefusal certificateNotFound { rawValue(OrvoErrorCode::certificateNotFound), "Certificate not found" };

} // namespace

std::variant<SignPayload, OrvoRefusal> signPayloadOf(const OrvoRequest& request)
{
    SignPayload payload;
    std::vector<std::string_view> texts;
    if (isGiven(request.obj)) {
        texts.push_back(*request.obj);
    } else if (request.objArray && !request.objArray->empty()) {
        payload.isList = true;
        texts.assign(request.objArray->begin(), request.objArray->end());
    } else {
        return OrvoRefusal { rawValue(OrvoErrorCode::invalidRequest), "No data to sign" };
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!isSet(request.cms)) {
            payload.items.emplace_back(texts[i].begin(), texts[i].end());
            continue;
        }
        std::optional<Bytes> decoded = strictBase64Data(texts[i]);
        if (!decoded) {
            std::string message = "Data is not valid Base64";
            if (payload.isList)
                message += " (objArray entry " + std::to_string(i + 1) + ")";
            return OrvoRefusal { rawValue(OrvoErrorCode::invalidRequest), message };
        }
        payload.items.push_back(std::move(*decoded));
    }
    return payload;
}

std::string normalizedCertificateKey(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != ':' && !std::isspace(static_cast<unsigned char>(c)))
            out.push_back(char(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

std::variant<std::string, OrvoRefusal> chooseTokenCertificate(const std::vector<CertificateInfo>& certificates,
    const OrvoRequest& request, const std::optional<std::string>& activeThumbprint)
{
    if (isGiven(request.certThumb))
        return *request.certThumb;
    const auto withKey = [&](auto member, std::string_view wanted) -> const CertificateInfo* {
        const std::string key = normalizedCertificateKey(wanted);
        const auto found = std::find_if(certificates.begin(), certificates.end(),
            [&](const CertificateInfo& certificate) { return normalizedCertificateKey(certificate.*member) == key; });
        return found == certificates.end() ? nullptr : &*found;
    };
    if (isGiven(request.certSN)) {
        if (const CertificateInfo* named = withKey(&CertificateInfo::serialNumber, *request.certSN))
            return named->thumbprint;
        return certificateNotFound;
    }
    if (activeThumbprint && !activeThumbprint->empty()) {
        if (const CertificateInfo* active = withKey(&CertificateInfo::thumbprint, *activeThumbprint))
            return active->thumbprint;
    }
    if (certificates.empty())
        return certificateNotFound;
    return certificates.front().thumbprint;
}

} // namespace orvo
