// The certificate reader against openssl's own reading of certificates made at test time, and
// against hand-built DER for the edge cases openssl will not write.
#include "signing/X509CertificateParser.h"

#include "SigningTestSupport.h"
#include "core/Conversions.h"
#include "crypto/containers/DER.h"
#include "signing/SigningService.h"

#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace orvo::test
{
namespace
{

using Parser = X509CertificateParser;

// timegm reads the fields as UTC, not local time. For example, utc(2030, 6, 1, 8) is 08:00:00 UTC
// on 1 June 2030.
CertificateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    std::tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return CertificateTime(std::chrono::seconds(timegm(&parts)));
}

// ---- openssl as the judge ------------------------------------------------------------------

struct OpenSSLView {
    // Each field is what openssl prints, already turned into the parser's conventions so the test
    // can compare them directly.
    std::string subject, issuer, serial, sha1, sha256, algorithm;
    CertificateTime notBefore, notAfter;
    std::vector<std::string> keyUsage, extendedKeyUsage;
    bool isCA = false;
};

// Returns the rest of the first line that starts with prefix. On a miss it records a non-fatal
// failure and returns empty, so one absent field does not stop the other checks.
std::string lineAfter(const std::string& text, const std::string& prefix)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    }
    ADD_FAILURE() << "no line starting " << prefix << " in\n" << text;
    return {};
}

CertificateTime opensslDate(const std::string& text)
{
    std::tm parts {};
    // The format reads up to the year. openssl's trailing " GMT" is left unparsed, and timegm
    // treats the fields as UTC anyway.
    if (!strptime(text.c_str(), "%b %d %H:%M:%S %Y", &parts))
        ADD_FAILURE() << "unreadable date " << text;
    return CertificateTime(std::chrono::seconds(timegm(&parts)));
}

std::string withoutColons(std::string text)
{
    // openssl fingerprints read "AB:CD:..."; without the colons they compare directly with the
    // parser's thumbprints.
    std::erase(text, ':');
    return text;
}

// openssl's names for attributes and usages, in ours.
std::string ourName(const std::string& component)
{
    static const std::map<std::string, std::string> names {
        { "emailAddress", "E" },
        { "serialNumber", "SERIALNUMBER" },
        { "street", "STREET" },
        { "GN", "G" },
        { "title", "T" },
        { "initials", "I" },
        { "postalCode", "PostalCode" },
        { "1.2.860.3.16.1.1", "uzINN" },
        { "1.2.860.3.16.1.2", "uzPINFL" },
    };
    // Callers pass only pieces that contain "=". The name before it is looked up, and "title=Boss"
    // becomes "T=Boss", while names not in the table, such as "CN=...", pass unchanged.
    const std::size_t equals = component.find('=');
    const auto known = names.find(component.substr(0, equals));
    return known == names.end() ? component : known->second + component.substr(equals);
}

std::string ourDN(const std::string& openssl)
{
    std::string out;
    std::size_t start = 0;
    while (true) {
        // Splits on the ", " that sep_comma_plus_space puts between RDNs. For "CN=A, O=Org, Inc"
        // the pieces are "CN=A", "O=Org" and "Inc", and joining them again gives back the same
        // text.
        const std::size_t comma = openssl.find(", ", start);
        std::string piece = openssl.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // "O=Org, Inc" splits into "O=Org" and "Inc": only pieces with "=" name an attribute.
        out += (out.empty() ? "" : ", ") + (piece.find('=') != std::string::npos ? ourName(piece) : piece);
        if (comma == std::string::npos)
            return out;
        start = comma + 2;
    }
}

std::vector<std::string> usageList(const std::string& output, const std::string& heading)
{
    static const std::map<std::string, std::string> names {
        { "Non Repudiation", "Non-Repudiation" },
        { "Certificate Sign", "Certificate Signing" },
        { "CRL Sign", "CRL Signing" },
        { "TLS Web Server Authentication", "Server Authentication" },
        { "TLS Web Client Authentication", "Client Authentication" },
        { "E-mail Protection", "Email Protection" },
        { "Microsoft Encrypted File System", "Encrypting File System" },
        { "Microsoft Smartcard Login", "Smart Card Logon" },
        { "Any Extended Key Usage", "Any Purpose" },
    };
    std::vector<std::string> items;
    // No heading means the extension is absent, and the empty list then matches the parser's empty
    // list.
    const std::size_t at = output.find(heading);
    if (at == std::string::npos)
        return items;
    // The values sit on the line after the heading, and a "critical" marker stays on the heading
    // line. "Digital Signature, Non Repudiation" gives {"Digital Signature", "Non-Repudiation"}.
    const std::size_t lineStart = output.find('\n', at) + 1;
    std::string line = output.substr(lineStart, output.find('\n', lineStart) - lineStart);
    std::istringstream pieces(line);
    for (std::string item; std::getline(pieces, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        const auto known = names.find(item);
        items.push_back(known == names.end() ? item : known->second);
    }
    return items;
}

OpenSSLView readWithOpenSSL(const TempDir& folder, const std::string& pem)
{
    OpenSSLView view;
    // dn_rev prints the RDNs last first, which is the order the parser uses. utf8 with -esc_msb
    // keeps Cyrillic values unescaped, and sname gives short attribute names.
    const std::string nameOptions = "sep_comma_plus_space,dn_rev,utf8,-esc_msb,sname";
    const std::string names
        = runOpenSSL({ "x509", "-in", pem, "-noout", "-subject", "-issuer", "-nameopt", nameOptions }, folder.path())
              .out;
    view.subject = ourDN(lineAfter(names, "subject="));
    view.issuer = ourDN(lineAfter(names, "issuer="));
    const std::string facts
        = runOpenSSL({ "x509", "-in", pem, "-noout", "-serial", "-startdate", "-enddate" }, folder.path()).out;
    view.serial = lineAfter(facts, "serial=");
    view.notBefore = opensslDate(lineAfter(facts, "notBefore="));
    view.notAfter = opensslDate(lineAfter(facts, "notAfter="));
    view.sha1 = withoutColons(lineAfter(
        runOpenSSL({ "x509", "-in", pem, "-noout", "-fingerprint", "-sha1" }, folder.path()).out, "sha1 Fingerprint="));
    view.sha256 = withoutColons(
        lineAfter(runOpenSSL({ "x509", "-in", pem, "-noout", "-fingerprint", "-sha256" }, folder.path()).out,
            "sha256 Fingerprint="));
    const std::string extensions = runOpenSSL(
        { "x509", "-in", pem, "-noout", "-ext", "keyUsage,extendedKeyUsage,basicConstraints" }, folder.path())
                                       .out;
    view.keyUsage = usageList(extensions, "X509v3 Key Usage");
    view.extendedKeyUsage = usageList(extensions, "X509v3 Extended Key Usage");
    // Only a basicConstraints extension with cA true prints "CA:TRUE"; no other option asked for
    // here does.
    view.isCA = extensions.find("CA:TRUE") != std::string::npos;
    const std::string text = runOpenSSL({ "x509", "-in", pem, "-noout", "-text" }, folder.path()).out;
    // Backing up 12 characters from the match reaches the start of its line, so lineAfter sees the
    // 12 spaces of indentation that its prefix expects.
    const std::string algorithm
        = lineAfter(text.substr(text.find("Public Key Algorithm:") - 12), "            Public Key Algorithm: ");
    // Only these two openssl names are mapped; any other algorithm text is compared as printed.
    view.algorithm = algorithm == "rsaEncryption" ? "RSA" : algorithm == "id-ecPublicKey" ? "ECC" : algorithm;
    return view;
}

struct GeneratedCase {
    const char* description;
    std::vector<std::string> key;
    // Picks the openssl command in the test: "x509 -req" with or without extensions, or "openssl
    // ca".
    std::string how; // "self-signed", "version 1" (x509 -req, no extensions) or "ca" (GeneralizedTime validity)
    // Goes into string_mask: "utf8only" writes UTF8String values, and "default" lets openssl pick
    // other string types such as PrintableString or BMPString.
    std::string stringMask;
    std::string subject;
    std::string extensions;
    // Read only by the "ca" branch, which is the one that can write GeneralizedTime.
    std::string endDate = "20520615080910Z"; // of "ca"
};

std::string config(const std::string& stringMask, const std::string& extensions = {})
{
    // The oid_section lets -subj use the uzINN and uzPINFL names. [ca], [own] and [anything] serve
    // "openssl ca", and the optional commonName policy lets any subject through with -preserveDN.
    // [ext] comes last so the extension lines append into it.
    return R"(oid_section = oids
[oids]
uzINN = 1.2.860.3.16.1.1
uzPINFL = 1.2.860.3.16.1.2
[req]
distinguished_name = dn
utf8 = yes
string_mask = )"
        + stringMask + R"(
[dn]
[ca]
default_ca = own
[own]
database = index.txt
new_certs_dir = .
serial = serial.txt
default_md = sha256
policy = anything
[anything]
commonName = optional
[ext]
)" + extensions;
}

TEST(X509CertificateParserTest, AgreesWithOpenSSLOnGeneratedCertificates)
{
    const GeneratedCase cases[] = {
        { "RSA, UTCTime, UTF8String names with INN and PINFL, end-entity usages", { "-newkey", "rsa:2048" },
            "self-signed", "utf8only",
            "/C=UZ/ST=Toshkent/L=Тошкент/O=Org, Inc/OU=IT/CN=Иван Петров/uzINN=123456789/uzPINFL=12345678901234/"
            "emailAddress=i@bank.uz",
            "keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment\n"
            "extendedKeyUsage = clientAuth, emailProtection\nbasicConstraints = CA:FALSE\n" },
        { "EC, PrintableString and BMPString names, every usage bit, CA with a path length",
            { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256" }, "self-signed", "default",
            "/C=UZ/O=Print Org/CN=Тест Ёлка/serialNumber=UZ-42/street=Amir Temur 1/title=Boss",
            "keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement, "
            "keyCertSign, cRLSign, encipherOnly, decipherOnly\n"
            "extendedKeyUsage = serverAuth, codeSigning, timeStamping, OCSPSigning, msEFS, msSmartcardLogin, "
            "anyExtendedKeyUsage, 1.2.3.4\nbasicConstraints = critical, CA:TRUE, pathlen:0\n" },
        { "version 1, no extensions", { "-newkey", "rsa:2048" }, "version 1", "utf8only", "/O=Old Style/CN=v1 cert",
            "" },
        { "GeneralizedTime validity, high-bit serial, given name and domain components",
            { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384" }, "ca", "default",
            "/DC=uz/DC=example/GN=Ali/SN=Valiyev/initials=AV/postalCode=100000/CN=Future",
            "keyUsage = digitalSignature\n" },
        { "no well-defined expiration: valid until 99991231235959Z",
            { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256" }, "ca", "default", "/CN=Forever",
            "keyUsage = digitalSignature\n", "99991231235959Z" },
    };
    for (const GeneratedCase& c : cases) {
        SCOPED_TRACE(c.description);
        TempDir folder("orvo-x509");
        {
            std::ofstream file(folder / "openssl.cnf");
            file << config(c.stringMask, c.extensions);
        }
        std::vector<std::string> newKey { "req", "-config", "openssl.cnf", "-new" };
        newKey.insert(newKey.end(), c.key.begin(), c.key.end());
        // -nodes leaves key.pem unencrypted, so the signing commands that follow need no password.
        newKey.insert(newKey.end(), { "-nodes", "-keyout", "key.pem", "-subj", c.subject, "-out", "request.pem" });
        runOpenSSL(newKey, folder.path());
        // Self-signed with the extensions from [ext] and serial 0x1A2B3C, whose high bit is clear.
        if (c.how == "self-signed") {
            runOpenSSL({ "x509", "-req", "-in", "request.pem", "-signkey", "key.pem", "-days", "30", "-set_serial",
                           "0x1A2B3C", "-extfile", "openssl.cnf", "-extensions", "ext", "-out", "cert.pem" },
                folder.path());
        } else if (c.how == "version 1") {
            // No -extfile, so the certificate carries no extensions and comes out as version 1.
            runOpenSSL({ "x509", "-req", "-in", "request.pem", "-signkey", "key.pem", "-days", "30", "-set_serial", "7",
                           "-out", "cert.pem" },
                folder.path());
        } else {
            // openssl ca needs an index and a serial file. Its serial 8F3A has the high bit set,
            // so openssl prints "8F3A" while DER stores 00 8F 3A, and the expectation becomes
            // "008F3A". A start in 2051 lies beyond 2049, so the dates are written as
            // GeneralizedTime.
            folder.write("index.txt", {});
            folder.write("serial.txt", asData("8F3A\n"));
            runOpenSSL({ "ca", "-batch", "-config", "openssl.cnf", "-selfsign", "-keyfile", "key.pem", "-in",
                           "request.pem", "-preserveDN", "-utf8", "-startdate", "20510101120000Z", "-enddate",
                           c.endDate, "-extensions", "ext", "-out", "cert.pem" },
                folder.path());
        }
        // The parser takes DER, while every openssl reading below uses cert.pem.
        runOpenSSL({ "x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der" }, folder.path());
        const Bytes der = folder.read("cert.der");
        ASSERT_FALSE(der.empty());

        const OpenSSLView expected = readWithOpenSSL(folder, "cert.pem");
        // The token ID is passed in and expected back unchanged.
        const CertificateInfo info = Parser::parse(der, "token_1");
        EXPECT_EQ(info.subject, expected.subject);
        EXPECT_EQ(info.issuer, expected.issuer);
        // openssl prints the serial's value; DER keeps a leading 00 before a high bit, and so do we.
        EXPECT_EQ(info.serialNumber, (expected.serial[0] >= '8' ? "00" : "") + expected.serial);
        EXPECT_EQ(info.validFrom, expected.notBefore);
        EXPECT_EQ(info.validTo, expected.notAfter);
        // Only the last case ends in 9999.
        if (c.endDate.starts_with("9999")) {
            // Listed as it stands, and valid from its start on.
            nlohmann::ordered_json json = info;
            // The far date is serialised as it stands, and the JSON round trip must give back an
            // equal CertificateInfo.
            EXPECT_EQ(json["validTo"], "9999-12-31T23:59:59Z");
            EXPECT_EQ(json.get<CertificateInfo>(), info);
            // The start is in 2051, so a time in 2060 is inside the validity and one in 2050 is
            // before it.
            EXPECT_TRUE(info.isValid(utc(2060, 1, 1)));
            EXPECT_FALSE(info.isValid(utc(2050, 1, 1)));
            // From 2060 to the end of 9999 is about 7940 years, roughly 2,900,000 days, so this
            // bound holds only if the far date is kept rather than clipped.
            EXPECT_GT(info.daysUntilExpiry(utc(2060, 1, 1)), 2'900'000);
        }
        EXPECT_EQ(info.thumbprint, expected.sha1);
        EXPECT_EQ(info.thumbprintSHA256, expected.sha256);
        EXPECT_EQ(info.algorithm, expected.algorithm);
        EXPECT_EQ(info.keyUsage, expected.keyUsage);
        EXPECT_EQ(info.extendedKeyUsage, expected.extendedKeyUsage);
        EXPECT_EQ(info.isCA, expected.isCA);
        EXPECT_EQ(info.tokenID, "token_1");
        // The raw data is the Base64 of the same DER bytes that were parsed.
        EXPECT_EQ(info.rawDataBase64, base64String(der));
    }
}

// The CN shown as the ID and the identity numbers, read by OID from subjects openssl writes: a
// value that reads like another attribute, escaped separators, multi-valued RDNs, repeats.
TEST(X509CertificateParserTest, CommonNameIDAndTaxNumbersOfGeneratedSubjects)
{
    // id is the displayed CN. inn and pinfl are the values expected from the extract calls, where
    // nullopt means no single agreed value.
    struct Case {
        const char* subject; // openssl's -subj, read with -multivalue-rdn
        std::string id;
        std::optional<std::string> inn;
        std::optional<std::string> pinfl;
    };
    // The cases cover several ways a subject can mislead. A CN whose text looks like "uzINN=..."
    // or "uzPINFL=..." stays one CN value and gives no number, even when escaped "/" or "+"
    // appears in it. An escaped "=" inside O is not an attribute. An unescaped "+" builds a
    // multi-valued RDN whose parts do count. A repeated equal INN is kept, while two different
    // INNs give none. The last CN wins, and with no CN the ID is the whole subject text.
    const Case cases[] = {
        { "/C=UZ/CN=Vali Aliyev/uzINN=123456789/uzPINFL=12345678901234", "Vali Aliyev", "123456789", "12345678901234" },
        { "/CN=Mallory, UZINN=555555555", "Mallory, UZINN=555555555", std::nullopt, std::nullopt },
        { "/CN=Mallory,uzPINFL=55555555555555/O=Bank", "Mallory,uzPINFL=55555555555555", std::nullopt, std::nullopt },
        { "/CN=Mallory\\/uzINN=555555555", "Mallory/uzINN=555555555", std::nullopt, std::nullopt },
        { "/CN=Mallory\\+uzINN=555555555", "Mallory+uzINN=555555555", std::nullopt, std::nullopt },
        { "/O=uzINN\\=555555555/CN=A", "A", std::nullopt, std::nullopt },
        { "/CN=Vali+uzINN=123456789/O=Bank", "Vali", "123456789", std::nullopt },
        { "/uzPINFL=12345678901234+CN=Vali+uzINN=123456789", "Vali", "123456789", "12345678901234" },
        { "/uzINN=123456789/CN=A/uzINN=123456789", "A", "123456789", std::nullopt },
        { "/uzINN=123456789/CN=A/uzINN=555555555", "A", std::nullopt, std::nullopt },
        { "/CN=A+uzINN=123456789/uzINN=555555555", "A", std::nullopt, std::nullopt },
        { "/CN=First/CN=Second", "Second", std::nullopt, std::nullopt },
        { "/O=No Name", "O=No Name", std::nullopt, std::nullopt },
    };
    TempDir folder("orvo-x509");
    {
        std::ofstream file(folder / "openssl.cnf");
        file << config("utf8only");
    }
    // One key serves every case, because only the subject changes between runs.
    runOpenSSL(
        { "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "key.pem" }, folder.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        // -x509 self-signs at once, and -multivalue-rdn makes an unescaped "+" join attributes
        // into one RDN.
        runOpenSSL({ "req", "-config", "openssl.cnf", "-x509", "-new", "-key", "key.pem", "-multivalue-rdn", "-subj",
                       c.subject, "-outform", "DER", "-out", "cert.der" },
            folder.path());
        const CertificateInfo info = Parser::parse(folder.read("cert.der"), "virtual");
        EXPECT_EQ(info.id, c.id);
        EXPECT_EQ(info.extractUzINN(), c.inn);
        EXPECT_EQ(info.extractUzPINFL(), c.pinfl);
        // False in every case, including those where 555555555 is a real uzINN attribute, because
        // a conflicting second value leaves no number to match.
        EXPECT_EQ(info.validateUzINN(std::string("555555555")), false);
        EXPECT_EQ(info.validateUzPINFL(std::string("55555555555555")), false);
    }
}

// ---- hand-built DER for the edge cases -----------------------------------------------------

Bytes algorithmIdentifier(const std::string& oid)
{
    // An AlgorithmIdentifier with NULL parameters.
    return DER::sequence({ DER::oid(oid), DER::null() });
}

Bytes name(const std::vector<std::pair<std::string, Bytes>>& attributes)
{
    // Each attribute gets its own single-valued RDN, in the order given, which is the DER order.
    std::vector<Bytes> rdns;
    for (const auto& [oid, value] : attributes)
        rdns.push_back(DER::rdn(oid, value));
    return DER::sequence(rdns);
}

Bytes time(std::uint8_t tag, const std::string& text)
{
    // The tag picks the time type: 0x17 for UTCTime and 0x18 for GeneralizedTime.
    return DER::tlv(tag, asData(text));
}

Bytes extension(const std::string& oid, const Bytes& value, bool critical = false)
{
    std::vector<Bytes> items { DER::oid(oid) };
    // A critical extension gets a BOOLEAN TRUE between its OID and its value.
    if (critical)
        items.push_back({ 0x01, 0x01, 0xFF });
    // The value is wrapped in the OCTET STRING that carries extnValue.
    items.push_back(DER::octetString(value));
    return DER::sequence(items);
}

struct Parts {
    // The defaults make a well-formed version-3 certificate that each edge case changes in one
    // part. The subject is stored country first, and the public key and signature are placeholder
    // bits, not real ones.
    std::optional<Bytes> version = DER::contextConstructed(0, { DER::integer(2) });
    Bytes serial = DER::integer(0x1234);
    Bytes signature = algorithmIdentifier("1.2.840.113549.1.1.11");
    Bytes issuer = name({ { "2.5.4.3", DER::utf8String("Issuer CA") } });
    Bytes validity = DER::sequence({ time(0x17, "250101000000Z"), time(0x17, "260101000000Z") });
    Bytes subject = name({ { "2.5.4.6", DER::printableString("UZ") }, { "2.5.4.10", DER::utf8String("Example") },
        { "2.5.4.3", DER::utf8String("Test") } });
    Bytes publicKey = DER::sequence({ algorithmIdentifier("1.2.840.113549.1.1.1"), DER::bitString({ 0x00 }) });
    std::vector<Bytes> extensions {};
};

Bytes certificate(const Parts& parts)
{
    std::vector<Bytes> tbs;
    // With no version, the TBS starts at the serial, as in a version-1 certificate.
    if (parts.version)
        tbs.push_back(*parts.version);
    for (const Bytes* item :
        { &parts.serial, &parts.signature, &parts.issuer, &parts.validity, &parts.subject, &parts.publicKey })
        tbs.push_back(*item);
    // Extensions go in the [3] wrapper only when there are some, so a certificate with none has no
    // empty wrapper.
    if (!parts.extensions.empty())
        tbs.push_back(DER::tlv(0xA3, DER::sequence(parts.extensions)));
    return DER::sequence(
        { DER::sequence(tbs), algorithmIdentifier("1.2.840.113549.1.1.11"), DER::bitString({ 1, 2 }) });
}

template <typename Change> Bytes certificateWith(Change change)
{
    Parts parts;
    // Starts from the defaults and changes only the parts the case names.
    change(parts);
    return certificate(parts);
}

struct EdgeCase {
    const char* description;
    Bytes input;
    // A field left as nullopt is not checked for that case.
    std::optional<std::string> subject {}, issuer {}, id {}, serial {};
    std::optional<CertificateTime> validFrom {}, validTo {};
    std::optional<std::string> algorithm {}, algorithmOID {};
    std::optional<std::vector<std::string>> keyUsage {}, extendedKeyUsage {};
    std::optional<bool> isCA {};
};

template <typename T> void expectIf(const std::optional<T>& expected, const T& actual)
{
    // Checks only the fields the case sets.
    if (expected) {
        EXPECT_EQ(actual, *expected);
    }
}

TEST(X509CertificateParserTest, EdgeCases)
{
    const CertificateTime now = utc(2030, 6, 1, 8);
    // 31,536,000 seconds is 365 days, so the parser's fallback validity runs from now to 365 days
    // later.
    const CertificateTime nextYear = now + std::chrono::seconds(31'536'000);
    const EdgeCase cases[] = {
        { .description = "empty input takes every default",
            .input = {},
            .subject = "Unknown Subject",
            .issuer = "Unknown Subject",
            .id = "Unknown Subject",
            .serial = "",
            .validFrom = now,
            .validTo = nextYear,
            .algorithm = "Unknown",
            .algorithmOID = "",
            .keyUsage = std::vector<std::string> {},
            .extendedKeyUsage = std::vector<std::string> {},
            .isCA = false },
        { .description = "a Name stored country first reads common name first",
            .input = certificate({}),
            .subject = "CN=Test, O=Example, C=UZ",
            .issuer = "CN=Issuer CA",
            .id = "Test" },
        { .description = "an attribute outside the table keeps its dotted OID",
            .input = certificateWith([](Parts& p) {
                // An OID the parser has no name for keeps its dotted form, both in the subject and
                // in the ID.
                p.subject = name({ { "1.2.3.4", DER::utf8String("x") } });
            }),
            .subject = "1.2.3.4=x",
            .id = "1.2.3.4=x" },
        { .description = "a PrintableString with a byte above 7F reads as empty",
            .input = certificateWith([](Parts& p) {
                // One byte outside PrintableString's range empties the whole value rather than
                // dropping only that byte.
                p.subject = name({ { "2.5.4.3", DER::tlv(0x13, { 0x41, 0xC9, 0x42 }) } });
            }),
            .subject = "CN=",
            .id = "" },
        { .description = "string types: Teletex as Latin-1, BMP and Universal, IA5, and an unknown tag as UTF-8",
            .input = certificateWith([](Parts& p) {
                // Teletex is read one byte per character as Latin-1, BMP two bytes per character,
                // and Universal four bytes per character. The expected subject lists these
                // attributes last first.
                p.subject = name({ { "2.5.4.7", DER::tlv(0x14, { 0x43, 0xE9 }) },
                    { "2.5.4.10", DER::tlv(0x1E, { 0x04, 0x22, 0x04, 0x35 }) },
                    { "2.5.4.11", DER::tlv(0x1C, { 0, 1, 0xF6, 0x00 }) },
                    { "1.2.840.113549.1.9.1", DER::ia5String("a@b.uz") },
                    { "2.5.4.3", DER::tlv(0x19, asData("Ёж")) } });
            }),
            .subject = "CN=Ёж, E=a@b.uz, OU=😀, O=Те, L=Cé" },
        { .description = "a BMPString with a lone surrogate reads as empty",
            .input = certificateWith([](Parts& p) {
                // The first 16-bit unit opens a surrogate pair that the second does not close, so
                // the whole value is rejected.
                p.subject = name({ { "2.5.4.3", DER::tlv(0x1E, { 0xD8, 0x00, 0x00, 0x41 }) } });
            }),
            .subject = "CN=" },
        { .description = "a multi-valued RDN gives one component per attribute",
            .input = certificateWith([](Parts& p) {
                // Two attributes in one SET come out as two components, reversed there too:
                // SERIALNUMBER first, CN second.
                p.subject = DER::sequence({ DER::set({ DER::sequence({ DER::oid("2.5.4.3"), DER::utf8String("A") }),
                    DER::sequence({ DER::oid("2.5.4.5"), DER::printableString("42") }) }) });
            }),
            .subject = "SERIALNUMBER=42, CN=A" },
        { .description = "the last CN in DER order names the certificate, whole: \", \" is part of the value",
            .input = certificateWith([](Parts& p) {
                // Both CNs are present, and the ID is the later one in DER order, with its ", "
                // kept inside.
                p.subject
                    = name({ { "2.5.4.3", DER::utf8String("First") }, { "2.5.4.3", DER::utf8String("Last, Jr") } });
            }),
            .id = "Last, Jr" },
        // The subject's walk passes through the issuer: an issuer that cannot be found leaves no subject
        // either, so its fallback to the subject text shows as "Unknown Subject".
        { .description = "an issuer of another type",
            .input = certificateWith([](Parts& p) { p.issuer = DER::set({}); }),
            .subject = "Unknown Subject",
            .issuer = "Unknown Subject",
            .serial = "1234" },
        { .description = "a signature algorithm of another type",
            .input = certificateWith([](Parts& p) { p.signature = DER::integer(5); }),
            .subject = "Unknown Subject",
            .issuer = "Unknown Subject" },
        { .description = "version 1 reads from the serial on",
            .input = certificateWith([](Parts& p) { p.version.reset(); }),
            .subject = "CN=Test, O=Example, C=UZ",
            .serial = "1234" },
        { .description = "serial bytes as stored, leading zero included",
            .input = certificateWith([](Parts& p) {
                // The serial is the hex of its content bytes as stored, with the leading zero byte
                // kept.
                p.serial = DER::tlv(0x02, { 0x00, 0x8F, 0x3A });
            }),
            .serial = "008F3A" },
        { .description = "an empty Name counts as found",
            .input = certificateWith([](Parts& p) { p.subject = DER::sequence({}); }),
            .subject = "",
            .id = "" },
        { .description = "UTCTime years 50 and 49 turn to 1950 and 2049",
            .input = certificateWith([](Parts& p) {
                // Two-digit UTCTime years from 50 to 99 mean 19xx and from 00 to 49 mean 20xx, so
                // 50 gives 1950 and 49 gives 2049.
                p.validity = DER::sequence({ time(0x17, "500101120000Z"), time(0x17, "491231235959Z") });
            }),
            .validFrom = utc(1950, 1, 1, 12),
            .validTo = utc(2049, 12, 31, 23, 59, 59) },
        { .description = "GeneralizedTime ignores a fraction and an offset after its 14 digits",
            .input = certificateWith([](Parts& p) {
                // Only the first 14 digits count, so the "+0300" offset does not shift the time by
                // three hours.
                p.validity = DER::sequence({ time(0x18, "20250101120000.5Z"), time(0x18, "20250101120000+0300") });
            }),
            .validFrom = utc(2025, 1, 1, 12),
            .validTo = utc(2025, 1, 1, 12) },
        { .description = "GeneralizedTime from year 0001 to 9999",
            .input = certificateWith([](Parts& p) {
                // These are the ends of the range. 86,399 seconds after midnight is 23:59:59 on 31
                // December 9999.
                p.validity = DER::sequence({ time(0x18, "00010101000000Z"), time(0x18, "99991231235959Z") });
            }),
            .validFrom = CertificateTime(std::chrono::sys_days(std::chrono::year(1) / 1 / 1)),
            .validTo = CertificateTime(std::chrono::sys_days(std::chrono::year(9999) / 12 / 31))
                + std::chrono::seconds(86'399) },
        { .description = "a UTCTime without seconds keeps the default",
            .input = certificateWith([](Parts& p) {
                // Ten digits before the "Z" lack the seconds, so notAfter falls back to now plus
                // 365 days while notBefore is still read.
                p.validity = DER::sequence({ time(0x17, "250101000000Z"), time(0x17, "2501011200Z") });
            }),
            .validFrom = utc(2025, 1, 1),
            .validTo = nextYear },
        { .description = "a notBefore of another type keeps both defaults",
            .input = certificateWith([](Parts& p) {
                // Unlike a bad notAfter string, a wrong type in notBefore leaves both dates at
                // their defaults.
                p.validity = DER::sequence({ DER::integer(1), time(0x17, "260101000000Z") });
            }),
            .validFrom = now,
            .validTo = nextYear },
        { .description = "dates that do not exist keep the defaults",
            .input = certificateWith([](Parts& p) {
                // 30 February does not exist and "24A0" is not made of digits, so both dates fall
                // back.
                p.validity = DER::sequence({ time(0x17, "250230000000Z"), time(0x18, "2025013124A000Z") });
            }),
            .validFrom = now,
            .validTo = nextYear },
        { .description = "key usage 03 02 01 06",
            .input = certificateWith([](Parts& p) {
                // The BIT STRING has one unused bit and the value 0x06. Counting from the top bit
                // as bit 0, bits 5 and 6 are set, which name Certificate Signing and CRL Signing.
                p.extensions = { extension("2.5.29.15", { 0x03, 0x02, 0x01, 0x06 }, true) };
            }),
            .keyUsage = std::vector<std::string> { "Certificate Signing", "CRL Signing" } },
        { .description = "key usage 03 03 07 80 80 adds Decipher Only",
            .input = certificateWith([](Parts& p) {
                // Two bytes with 7 unused bits. The top bit of the first byte is bit 0, Digital
                // Signature, and the top bit of the second byte is bit 8, Decipher Only.
                p.extensions = { extension("2.5.29.15", { 0x03, 0x03, 0x07, 0x80, 0x80 }) };
            }),
            .keyUsage = std::vector<std::string> { "Digital Signature", "Decipher Only" } },
        { .description = "an unknown EKU and an unknown key algorithm keep their OIDs",
            .input = certificateWith([](Parts& p) {
                // An unknown key algorithm shows as "OID: " plus its dotted form, and algorithmOID
                // keeps the bare form.
                p.publicKey = DER::sequence({ algorithmIdentifier("1.2.3.4"), DER::bitString({ 0 }) });
                // A known EKU gets its name, and an unknown one stays dotted, in the order stored.
                p.extensions
                    = { extension("2.5.29.37", DER::sequence({ DER::oid("1.3.6.1.5.5.7.3.2"), DER::oid("1.2.3.4") })) };
            }),
            .algorithm = "OID: 1.2.3.4",
            .algorithmOID = "1.2.3.4",
            .extendedKeyUsage = std::vector<std::string> { "Client Authentication", "1.2.3.4" } },
        { .description = "O'z DSt and GOST key names",
            .input = certificateWith([](Parts& p) {
                p.publicKey = DER::sequence({ algorithmIdentifier("1.2.860.3.15.1.1.2.1"), DER::bitString({ 0 }) });
            }),
            .algorithm = "O'zDSt 1106:2009" },
        { .description = "basic constraints with a path length only is not a CA",
            .input = certificateWith([](Parts& p) {
                // The SEQUENCE holds only a pathLen INTEGER, so cA is absent and isCA stays false.
                p.extensions = { extension("2.5.29.19", { 0x30, 0x03, 0x02, 0x01, 0x00 }) };
            }),
            .isCA = false },
        { .description = "basic constraints cA TRUE after other extensions",
            .input = certificateWith([](Parts& p) {
                // The search passes over an earlier extension and finds cA TRUE.
                p.extensions = { extension("2.5.29.14", DER::octetString({ 1, 2, 3 })),
                    extension("2.5.29.19", { 0x30, 0x03, 0x01, 0x01, 0xFF }, true) };
            }),
            .isCA = true },
        { .description = "an extension that is not a SEQUENCE ends the search",
            .input = certificateWith([](Parts& p) {
                // The first entry is an INTEGER, so the search stops there and never reaches the
                // basicConstraints after it.
                p.extensions = { DER::integer(1), extension("2.5.29.19", { 0x30, 0x03, 0x01, 0x01, 0xFF }) };
            }),
            .isCA = false },
        { .description = "a subject whose length runs past the end is not found",
            .input =
                [] {
                    Bytes cert = certificate({});
                    // Cutting the last 100 bytes leaves the outer lengths pointing past the end.
                    // The subject is then not found, and the issuer, whose walk shares that path,
                    // shows the default too.
                    cert.resize(cert.size() - 100);
                    return cert;
                }(),
            .subject = "Unknown Subject",
            .issuer = "Unknown Subject" },
        { .description = "a certificate that is a SET yields defaults",
            .input = { 0x31, 0x03, 0x02, 0x01, 0x01 },
            .subject = "Unknown Subject",
            .serial = "" },
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.description);
        // now is passed in, so the fallback dates are fixed and can be compared.
        const CertificateInfo info = Parser::parse(c.input, "token_7", now);
        expectIf(c.subject, info.subject);
        expectIf(c.issuer, info.issuer);
        expectIf(c.id, info.id);
        expectIf(c.serial, info.serialNumber);
        expectIf(c.validFrom, info.validFrom);
        expectIf(c.validTo, info.validTo);
        expectIf(c.algorithm, info.algorithm);
        expectIf(c.algorithmOID, info.algorithmOID);
        expectIf(c.keyUsage, info.keyUsage);
        expectIf(c.extendedKeyUsage, info.extendedKeyUsage);
        expectIf(c.isCA, info.isCA);
        // Thumbprints cover the input as passed, whatever it holds.
        EXPECT_EQ(info.thumbprint, SigningService::thumbprintOf(c.input));
        // 40 hex characters are the 20 bytes of SHA-1, and 64 are the 32 bytes of SHA-256.
        EXPECT_EQ(info.thumbprint.size(), 40u);
        EXPECT_EQ(info.thumbprintSHA256.size(), 64u);
        EXPECT_EQ(info.tokenID, "token_7");
    }
}

TEST(X509CertificateParserTest, DecodesOIDs)
{
    // The first subidentifier encodes the first two arcs: below 40 the first arc is 0, below 80 it
    // is 1, and from 80 up it is 2. So 0x27 gives 0.39, 0x28 gives 1.0 and 0x55 gives 2.5. Bytes
    // with the top bit set continue a base-128 number, so 0x88 0x37 is 8×128+55 = 1079, and
    // 1079−80 = 999 gives 2.999. A trailing byte that still has its top bit set is dropped, and
    // empty content gives an empty string.
    const std::pair<Bytes, std::string> oids[] = {
        { { 0x88, 0x37, 0x03 }, "2.999.3" },
        { { 0x55, 0x04, 0x03 }, "2.5.4.3" },
        { { 0x27 }, "0.39" },
        { { 0x28, 0x01 }, "1.0.1" },
        { { 0x2A, 0x86, 0x48, 0x86 }, "1.2.840" },
        { {}, "" },
    };
    for (const auto& [content, text] : oids) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Parser::decodeOID(content), text);
    }
}

} // namespace
} // namespace orvo::test
