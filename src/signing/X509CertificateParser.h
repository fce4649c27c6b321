// Reads an X.509 certificate's DER into a CertificateInfo through the bounds-checked DER reader.
#pragma once

#include "core/Models.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

// Never fails: a field that cannot be found or read takes its default, so any byte string,
// even an empty or hostile one, gives a complete record. Checks no signature and builds no chain.
class X509CertificateParser
{
public:
    struct Span {
        std::size_t offset = 0;
        std::size_t length = 0;
    };

    // `now` is the clock reading the default dates are taken from.
    static CertificateInfo parse(const Bytes& derData, const std::string& tokenID, TimePoint now = Clock::now());

    static std::string decodeOID(const std::uint8_t* data, std::size_t size);
    static std::string decodeOID(const Bytes& content) { return decodeOID(content.data(), content.size()); }
    // Empty when the bytes are not valid in the encoding the tag names.
    static std::string decodeString(const std::uint8_t* data, std::size_t size, std::uint8_t tag);
    static std::string parseDN(const Bytes& bytes, std::size_t offset, std::size_t length);
    static std::optional<std::string> parseSubjectDN(const Bytes& cert);
    // Every attribute of the subject name, in DER order; empty when the name does not read whole.
    static std::vector<SubjectAttribute> parseSubjectAttributes(const Bytes& cert);
    static std::optional<std::string> parseIssuerDN(const Bytes& cert);
    static std::optional<std::string> parseSerialNumber(const Bytes& cert);
    static std::pair<CertificateTime, CertificateTime> parseValidityDates(
        const Bytes& cert, TimePoint now = Clock::now());
    static std::optional<CertificateTime> parseASN1Date(std::string text, bool isGeneralized);
    // (dotted OID, display name); ("", "Unknown") when it cannot be read.
    static std::pair<std::string, std::string> parsePublicKeyAlgorithm(const Bytes& cert);
    static std::string oidToAlgorithmName(const std::string& oid);
    static std::optional<Span> findExtensions(const Bytes& cert);
    static std::optional<Bytes> findExtension(
        const Bytes& cert, std::size_t extensionsOffset, std::size_t extensionsLength, const std::string& targetOID);
    static std::vector<std::string> parseKeyUsage(const Bytes& cert);
    static std::vector<std::string> parseExtendedKeyUsage(const Bytes& cert);
    static bool parseBasicConstraintsCA(const Bytes& cert);
    static std::string computeSHA1Thumbprint(const Bytes& data);
    static std::string computeSHA256Thumbprint(const Bytes& data);

    static constexpr std::int64_t defaultValiditySeconds = 31'536'000;
};

} // namespace orvo
