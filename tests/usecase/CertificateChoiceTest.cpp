// Which certificate a signing request signs with: the one rule both servers follow.
#include "usecase/CertificateChoice.h"

#include <gtest/gtest.h>
#include <set>

namespace orvo
{
namespace
{

// The subject is printed as the parser prints it; its PINFL attribute is the one the choice reads.
CertificateInfo certificate(std::string thumbprint, std::string serial, std::string subject, std::string pinfl = {})
{
    CertificateInfo c;
    c.thumbprint = std::move(thumbprint);
    c.serialNumber = std::move(serial);
    c.subject = std::move(subject);
    // PINFL becomes a subject attribute only when given; subject text alone never sets it, as the
    // "PINFL only in a CN's text" case needs.
    if (!pinfl.empty())
        c.subjectAttributes.push_back({ std::string(uzPINFLOID), std::move(pinfl) });
    return c;
}

TEST(CertificateChoice, NamedElseActiveElseFirstWithAKey)
{
    // The first has no key at hand.
    const std::vector<CertificateInfo> list = {
        certificate("AABB01", "01", "CN=No Key uzPINFL=55555555555555"),
        certificate("CCDD02", "0A:FF", "CN=Second, uzPINFL=12345678901234", "12345678901234"),
        certificate("EEFF03", "7F", "CN=Third, uzPINFL=12345678901234", "12345678901234"),
    };
    // The first certificate has no key, so a fallback to the first with a key lands on the second.
    const std::set<std::string> withKeys = { "CCDD02", "EEFF03" };
    const auto hasKey = [&](const CertificateInfo& c) { return withKeys.contains(c.thumbprint); };
    // The active certificate is named in lower case with colons by thumbprint, or in lower case by
    // serial; elsewhere matches no certificate.
    const ActiveCertificate third { "ee:ff:03", "" };
    const ActiveCertificate thirdBySerial { "", "7f" };
    const ActiveCertificate elsewhere { "9999", "" };

    struct Case {
        const char* name;
        CertificateReference reference;
        std::optional<ActiveCertificate> active;
        // Serial number of the expected certificate; nullopt means none is chosen.
        std::optional<std::string> chosen; // serial number
    };
    // Traces: "eeff03" in the serial field matches the third's thumbprint, giving 7F; " : "
    // normalises to nothing, so the active third gives 7F; two certificates hold the PINFL and the
    // earlier in the list, 0A:FF, wins.
    const Case cases[] = {
        { "thumbprint in upper case", { "CCDD02", "", "" }, third, "0A:FF" },
        { "thumbprint in lower case", { "ccdd02", "", "" }, third, "0A:FF" },
        { "thumbprint with colons", { "cc:dd:02", "", "" }, third, "0A:FF" },
        { "thumbprint with blanks", { "CC DD 02", "", "" }, third, "0A:FF" },
        { "thumbprint of the key-less one", { "aabb01", "", "" }, std::nullopt, "01" },
        { "thumbprint not listed: no other signs", { "9999", "", "" }, third, std::nullopt },
        { "thumbprint wins over serial", { "AABB01", "7F", "" }, std::nullopt, "01" },
        { "serial as given", { "", "0A:FF", "" }, std::nullopt, "0A:FF" },
        { "serial in normal form", { "", "0aff", "" }, std::nullopt, "0A:FF" },
        { "serial with blanks", { "", "0a ff", "" }, std::nullopt, "0A:FF" },
        { "serial field holding a thumbprint", { "", "eeff03", "" }, std::nullopt, "7F" },
        { "serial not listed, active stored", { "", "99", "" }, third, std::nullopt },
        { "PINFL in the subject, first in list order", { "", "", "12345678901234" }, third, "0A:FF" },
        { "PINFL nowhere", { "", "", "99999999999999" }, std::nullopt, std::nullopt },
        { "PINFL only in a CN's text", { "", "", "55555555555555" }, std::nullopt, std::nullopt },
        { "a part of a PINFL", { "", "", "1234567890" }, std::nullopt, std::nullopt },
        { "blank names count as none", { " : ", "", "" }, third, "7F" },
        { "active by thumbprint", { "", "", "" }, third, "7F" },
        { "active by serial", { "", "", "" }, thirdBySerial, "7F" },
        { "active not listed: no other signs", { "", "", "" }, elsewhere, std::nullopt },
        { "none named, none active: the first with a key", { "", "", "" }, std::nullopt, "0A:FF" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = chooseCertificate(list, c.reference, c.active, hasKey);
        // Presence must agree before the chosen certificate is dereferenced.
        ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->serialNumber, *c.chosen);
        }
    }
}

TEST(CertificateChoice, NothingToSignWith)
{
    // Neither certificate has a key.
    const std::vector<CertificateInfo> keyless = { certificate("AA", "01", "CN=A"), certificate("BB", "02", "CN=B") };
    const auto noKey = [](const CertificateInfo&) { return false; };
    // With nothing named and no key there is nothing to choose; an empty list gives nothing even
    // when a thumbprint is named.
    EXPECT_FALSE(chooseCertificate(keyless, {}, std::nullopt, noKey));
    EXPECT_FALSE(chooseCertificate({}, {}, std::nullopt, noKey));
    EXPECT_FALSE(chooseCertificate({}, { "AA", "", "" }, std::nullopt, noKey));
    // The key check is asked only when nothing names a certificate.
    ASSERT_TRUE(chooseCertificate(keyless, { "bb", "", "" }, std::nullopt, noKey));
}

} // namespace
} // namespace orvo
