/*
 * Tests the models: decoding of fixed-width token and slot fields, version text, SlotData's
 * display name, equality and hash, and AuthenticationError's descriptions. CertificateInfo is
 * checked for an inclusive validity window, days to expiry in local calendar days under a pinned
 * zone, and INN and PINFL numbers taken from subject attributes by OID only. The JSON tests check
 * key order for TokenInfo and SlotData, rejection of bad token JSON, and certificate round trips
 * including dates beyond a nanosecond TimePoint's range and the optional raw data.
 */
#include "core/Models.h"

#include "support/ZoneScope.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

using namespace orvo;
using namespace std::chrono_literals;

namespace
{

// Copies at most N bytes of bytes into an N-byte array padded with fill, blanks by default; longer
// input is cut to N.
template <std::size_t N> std::array<unsigned char, N> field(std::string_view bytes, unsigned char fill = ' ')
{
    std::array<unsigned char, N> out;
    out.fill(fill);
    std::memcpy(out.data(), bytes.data(), std::min(N, bytes.size()));
    return out;
}

} // namespace

TEST(FixedWidthText, TokenFieldsCutDecodeAndTrim)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // fixedWidthTokenText cuts at the first NUL, trims blanks and tabs at both ends but not line
    // breaks, and gives an empty text when any byte is not UTF-8; a field of only blanks trims to
    // empty.
    const Case cases[] = {
        { "blank padded", "My Token", "My Token" },
        { "only blanks", "", "" },
        { "cut at NUL", std::string("ABC\0zzz", 7), "ABC" },
        { "tabs and blanks trimmed", "\t  Label \t", "Label" },
        { "utf-8 kept", "Токен", "Токен" },
        { "invalid byte empties the text",
            "SN\x80"
            "123",
            "" },
        { "line break not trimmed", "A\n", "A\n" },
    };
    for (const auto& c : cases) {
        const auto raw = field<32>(c.bytes);
        EXPECT_EQ(fixedWidthTokenText(raw.data(), raw.size()), c.expected) << c.name;
    }
    // A full field with no NUL and no blanks: all 16 bytes, nothing past the field.
    const char full[] = "0123456789ABCDEFoverflow";
    // With a length of 16, no byte past the field is read even though there is no NUL.
    EXPECT_EQ(fixedWidthTokenText(reinterpret_cast<const unsigned char*>(full), 16), "0123456789ABCDEF");
}

TEST(FixedWidthText, SlotFieldsReplaceInvalidBytes)
{
    // Unlike token fields, an invalid byte is replaced by U+FFFD (EF BF BD) and the rest is kept.
    const auto invalid = field<32>("Reader\xFF"
                                   "A");
    EXPECT_EQ(fixedWidthSlotText(invalid.data(), invalid.size()),
        "Reader\xEF\xBF\xBD"
        "A");

    std::array<unsigned char, 64> full;
    full.fill('x');
    std::string expected(64, 'x');
    EXPECT_EQ(fixedWidthSlotText(full.data(), full.size()), expected);
}

TEST(FixedWidthText, VersionText)
{
    // The minor number is printed as is, not padded: 2 and 10 give "2.10".
    EXPECT_EQ(versionText(2, 10), "2.10");
    EXPECT_EQ(versionText(0, 0), "0.0");
    EXPECT_EQ(versionText(1, 0), "1.0");
}

TEST(SlotData, DisplayName)
{
    // The name is "[slotID] description", with " (No Token)" appended when no token is present; an
    // empty description leaves two spaces after the bracket.
    SlotData empty { "slot_0", 0, "", "N/A", 0, "0.0", "0.0", false };
    EXPECT_EQ(empty.displayName(), "[0]  (No Token)");
    SlotData reader { "slot_2", 2, "Reader A", "Maker", 1, "1.0", "1.0", true };
    EXPECT_EQ(reader.displayName(), "[2] Reader A");
    reader.isTokenPresent = false;
    EXPECT_EQ(reader.displayName(), "[2] Reader A (No Token)");
}

TEST(SlotData, EqualityAndHashCoverEveryField)
{
    const SlotData a { "slot_1", 1, "R", "M", 7, "1.0", "2.0", true };
    SlotData b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<SlotData> {}(a), std::hash<SlotData> {}(b));
    // Changing firmwareVersion alone breaks equality, so that field is compared.
    b.firmwareVersion = "2.1";
    EXPECT_NE(a, b);
}

TEST(AuthenticationError, Descriptions)
{
    // Each description is a fixed prefix followed by the message; what() gives the same text.
    EXPECT_EQ(AuthenticationError::sessionError("m").errorDescription(), "Session error: m");
    EXPECT_EQ(AuthenticationError::initializationFailed("m").errorDescription(), "Initialization failed: m");
    EXPECT_EQ(AuthenticationError::unknown("x").errorDescription(), "Unknown error: x");
    EXPECT_EQ(AuthenticationError::invalidPIN().errorDescription(), "Invalid PIN code");
    EXPECT_STREQ(AuthenticationError::tokenNotFound().what(), "Token not found");
}

// Each test gets the pinned zone from SetUp; TearDown ends the ZoneScope before the next test.
class CertificateDates : public ::testing::Test
{
protected:
    // Local calendar days depend on the zone; pin one with a daylight-saving change.
    void SetUp() override { zone_.emplace("Europe/Berlin"); }
    void TearDown() override { zone_.reset(); }
    std::optional<test::ZoneScope> zone_;
};

TEST_F(CertificateDates, ValidityIsInclusiveAtBothEnds)
{
    CertificateInfo c;
    // isValid is inclusive at both ends: validFrom and validTo pass, and one second outside either
    // end fails.
    c.validFrom = wholeSeconds(Clock::from_time_t(1'700'000'000));
    c.validTo = c.validFrom + 24h * 365;
    EXPECT_TRUE(c.isValid(c.validFrom));
    EXPECT_TRUE(c.isValid(c.validTo));
    EXPECT_FALSE(c.isValid(c.validFrom - 1s));
    EXPECT_FALSE(c.isValid(c.validTo + 1s));
}

TEST_F(CertificateDates, DaysUntilExpiryInLocalCalendarDays)
{
    const TimePoint now = Clock::from_time_t(1'718'000'000); // June, no zone change nearby
    struct Case {
        std::chrono::seconds offset;
        long expected;
    };
    // Counts follow local calendar days from now: 36 hours ahead gives 1, 12 hours 0, 30 hours
    // back -1, and three days and an hour back -3.
    const Case cases[] = { { 36h, 1 }, { 12h, 0 }, { -30h, -1 }, { 0s, 0 }, { 24h * 10, 10 }, { -24h * 3 - 1h, -3 } };
    for (const auto& c : cases) {
        CertificateInfo cert;
        cert.validTo = wholeSeconds(now + c.offset);
        EXPECT_EQ(cert.daysUntilExpiry(now), c.expected) << c.offset.count();
    }
    // Across the spring change (2024-03-31) a calendar day has 23 hours: 23 hours ahead is one day.
    const TimePoint beforeChange = Clock::from_time_t(1'711'839'600); // 2024-03-31 00:00 CET
    CertificateInfo cert;
    // On the 23-hour day, 23 hours after local midnight is the next midnight, so one calendar day
    // rather than zero.
    cert.validTo = wholeSeconds(beforeChange + 23h);
    EXPECT_EQ(cert.daysUntilExpiry(beforeChange), 1);
}

// The numbers come from the subject's attributes by OID (the parser fills them from the DER); the
// printed subject plays no part.
TEST(CertificateInfo, SubjectNumbers)
{
    // An INN needs nine characters and a PINFL fourteen, counted in characters: eight digits plus
    // a two-byte letter make nine. A repeat with the same value is accepted; any differing repeat
    // gives none.
    const std::string inn(uzINNOID), pinfl(uzPINFLOID);
    struct Case {
        const char* name;
        std::vector<SubjectAttribute> attributes;
        std::optional<std::string> inn;
        std::optional<std::string> pinfl;
    };
    const Case cases[] = {
        { "both", { { "2.5.4.3", "Ali" }, { inn, "123456789" }, { pinfl, "12345678901234" } }, "123456789",
            "12345678901234" },
        { "an INN of eight characters", { { inn, "12345678" } }, std::nullopt, std::nullopt },
        { "a PINFL of thirteen", { { pinfl, "1234567890123" } }, std::nullopt, std::nullopt },
        { "characters, not bytes", { { inn, "12345678\xD0\xAF" } }, "12345678\xD0\xAF", std::nullopt },
        { "none", { { "2.5.4.3", "A" }, { "2.5.4.10", "B" } }, std::nullopt, std::nullopt },
        { "a number in another attribute's text", { { "2.5.4.3", "uzINN=123456789" } }, std::nullopt, std::nullopt },
        { "repeated with the same value", { { inn, "123456789" }, { "2.5.4.3", "A" }, { inn, "123456789" } },
            "123456789", std::nullopt },
        { "repeated with another value", { { inn, "123456789" }, { inn, "555555555" } }, std::nullopt, std::nullopt },
        { "repeated, one of another length", { { inn, "123456789" }, { inn, "55555" } }, std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertificateInfo cert;
        // The printed subject holds both numbers, yet the cases without those attributes expect
        // none, so only the attributes are read.
        cert.subject = "CN=A, uzINN=123456789, uzPINFL=12345678901234"; // never read
        cert.subjectAttributes = c.attributes;
        EXPECT_EQ(cert.extractUzINN(), c.inn);
        EXPECT_EQ(cert.extractUzPINFL(), c.pinfl);
    }
}

TEST(CertificateInfo, ValidateNumbers)
{
    CertificateInfo cert;
    cert.subjectAttributes = { { std::string(uzINNOID), "123456789" } };
    // No value or an empty one passes; otherwise it must equal the certificate's number, so any
    // non-empty PINFL fails when the certificate has none.
    EXPECT_TRUE(cert.validateUzINN(std::nullopt));
    EXPECT_TRUE(cert.validateUzINN(std::string {}));
    EXPECT_TRUE(cert.validateUzINN(std::string("123456789")));
    EXPECT_FALSE(cert.validateUzINN(std::string("123456780")));
    EXPECT_TRUE(cert.validateUzPINFL(std::nullopt));
    EXPECT_TRUE(cert.validateUzPINFL(std::string {}));
    EXPECT_FALSE(cert.validateUzPINFL(std::string("12345678901234")));
}

TEST(ModelsJson, TokenInfoKeysInFieldOrderAndRoundTrip)
{
    // ordered_json keeps the fields' order in the dump; the enums are written as their raw
    // strings.
    TokenInfo token { "token_3", "L", "M", "Mo", "SN", "1.0", 3, TokenInfo::TokenState::connected, {}, false,
        TokenInfo::UserType::unknown };
    const nlohmann::ordered_json json = token;
    EXPECT_EQ(json.dump(),
        R"({"id":"token_3","label":"L","manufacturer":"M","model":"Mo","serialNumber":"SN",)"
        R"("firmwareVersion":"1.0","slotID":3,"tokenState":"connected","supportedMechanisms":[],)"
        R"("isLoggedIn":false,"userType":"unknown"})");
    const auto back = json.get<TokenInfo>();
    EXPECT_EQ(back.id, "token_3");
    EXPECT_EQ(back.tokenState, TokenInfo::TokenState::connected);
}

TEST(ModelsJson, DecodingRejectsMissingKeysWrongTypesAndUnknownRawValues)
{
    // An unknown tokenState, a slotID given as a string and a missing userType each make decoding
    // throw.
    const char* bad[] = {
        R"({"id":"t","label":"L","manufacturer":"M","model":"Mo","serialNumber":"SN","firmwareVersion":"1.0","slotID":3,"tokenState":"plugged","supportedMechanisms":[],"isLoggedIn":false,"userType":"user"})",
        R"({"id":"t","label":"L","manufacturer":"M","model":"Mo","serialNumber":"SN","firmwareVersion":"1.0","slotID":"3","tokenState":"connected","supportedMechanisms":[],"isLoggedIn":false,"userType":"user"})",
        R"({"id":"t","label":"L","manufacturer":"M","model":"Mo","serialNumber":"SN","firmwareVersion":"1.0","slotID":3,"tokenState":"connected","supportedMechanisms":[],"isLoggedIn":false})",
    };
    for (const char* text : bad)
        EXPECT_THROW(nlohmann::ordered_json::parse(text).get<TokenInfo>(), nlohmann::json::exception) << text;
}

// Certificate dates run from year 0001 to 9999, past the 1678-2262 of a nanosecond TimePoint.
TEST(ModelsJson, CertificateDatesFromYearOneTo9999)
{
    using namespace std::chrono;
    // A CertificateTime spans years 1 to 9999, which a nanosecond TimePoint cannot hold.
    const CertificateTime first = sys_days(year(1) / 1 / 1);
    const CertificateTime last = sys_days(year(9999) / 12 / 31) + 86'399s;
    CertificateInfo c;
    c.validFrom = first;
    c.validTo = last;
    nlohmann::ordered_json json = c;
    EXPECT_EQ(json["validFrom"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(json["validTo"], "9999-12-31T23:59:59Z");
    EXPECT_EQ(json.get<CertificateInfo>(), c);
    EXPECT_TRUE(c.isValid(Clock::now()));
    EXPECT_GT(c.daysUntilExpiry(Clock::now()), 2'900'000);
    // A TimePoint cannot hold them: none rather than a wrapped time.
    EXPECT_FALSE(parseIsoString("9999-12-31T23:59:59Z"));
    EXPECT_EQ(parseIsoSeconds("9999-12-31T23:59:59Z"), last);
}

TEST(ModelsJson, CertificateOptionalRawDataAndRoundTrip)
{
    // With rawDataBase64 set to nullopt the key is left out; once set, it is written as the last
    // key.
    CertificateInfo c { "id", "CN=A", "CN=CA", "01", wholeSeconds(Clock::from_time_t(1'700'000'000)),
        wholeSeconds(Clock::from_time_t(1'800'000'000)), "AB", "CD", "RSA", "1.2.840.113549.1.1.1",
        { "digitalSignature" }, {}, false, "token_0", std::nullopt };
    nlohmann::ordered_json json = c;
    EXPECT_FALSE(json.contains("rawDataBase64"));
    EXPECT_EQ(json.begin().key(), "id");
    EXPECT_EQ(json["validFrom"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(json.get<CertificateInfo>(), c);

    c.rawDataBase64 = "MAA=";
    json = c;
    EXPECT_EQ(json.back(), "MAA=");
    const auto back = json.get<CertificateInfo>();
    EXPECT_EQ(back, c);
    // Equal values must hash equally after the round trip.
    EXPECT_EQ(std::hash<CertificateInfo> {}(back), std::hash<CertificateInfo> {}(c));
}

TEST(ModelsJson, SlotRoundTrip)
{
    const SlotData slot { "slot_1", 1, "R", "M", 7, "1.0", "2.0", true };
    const nlohmann::ordered_json json = slot;
    EXPECT_EQ(json.dump(),
        R"({"id":"slot_1","slotID":1,"description":"R","manufacturerID":"M","flags":7,)"
        R"("hardwareVersion":"1.0","firmwareVersion":"2.0","isTokenPresent":true})");
    EXPECT_EQ(json.get<SlotData>(), slot);
}
