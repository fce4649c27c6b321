/*
 * Checks the platform error catalogue's table and the text its describe and annotate functions
 * build. The helper ru reads a row's ru text straight from entries(), so most expected strings
 * follow the catalogue's own wording, while a few spell out whole texts to pin the exact format.
 * The tests move from the raw table (domain runs, counts, unique keys) to lookups by code with or
 * without a domain, then to one-line descriptions of error values and standard exceptions, and
 * last to scanning JSON answers for error codes and PKCS#11 hex values.
 */
#include "core/PlatformErrorCatalogue.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <system_error>

namespace orvo
{
namespace
{

namespace Catalogue = PlatformErrorCatalogue;

// Scans every row and returns the ru text of the first one matching both domain and code. A
// missing row records a non-fatal failure and returns an empty string, so the calling test goes on
// and fails at its own comparison.
std::string ru(std::string_view domain, std::int64_t code)
{
    for (const auto& entry : Catalogue::entries())
        if (entry.domain == domain && entry.code == code)
            return std::string(entry.ru);
    ADD_FAILURE() << "no row " << domain << " " << code;
    return {};
}

TEST(PlatformErrorCatalogue, HoldsEveryDomainOnceInOrder)
{
    // Domains must form contiguous runs in exactly this order with these row counts; 21 + 2 + 37 +
    // 40 gives the 100 rows checked at the end.
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        { "OrvoApp", 21 },
        { "OSStatus", 2 },
        { "errno", 37 },
        { "PKCS#11", 40 },
    };
    std::vector<std::pair<std::string, std::size_t>> seen;
    std::set<std::string> keys;
    for (const auto& entry : Catalogue::entries()) {
        // A new run starts whenever the domain differs from the previous row's, so a domain that
        // reappeared later would show up twice in seen and break the equality.
        if (seen.empty() || seen.back().first != entry.domain)
            seen.emplace_back(std::string(entry.domain), 0);
        ++seen.back().second;
        // The domain|code key must be new; insert reports false on a duplicate, and the streamed
        // pair names the offending row.
        EXPECT_TRUE(keys.insert(std::string(entry.domain) + "|" + std::to_string(entry.code)).second)
            << entry.domain << " " << entry.code;
        EXPECT_FALSE(entry.symbol.empty());
        EXPECT_FALSE(entry.en.empty()) << entry.symbol;
        EXPECT_FALSE(entry.ru.empty()) << entry.symbol;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(Catalogue::entries().size(), 100u);
}

TEST(PlatformErrorCatalogue, DescribesCodesWithinAndAcrossDomains)
{
    // Code 1 has rows in three domains. With no domain, or with a domain the catalogue lacks such
    // as Cocoa, every matching row is joined with " | " in catalogue order, each piece naming its
    // domain and symbol.
    const std::string threeRows = "OrvoApp/errorCode 1: " + ru("OrvoApp", 1) + " | errno/EPERM: " + ru("errno", EPERM)
        + " | PKCS#11/CKR_CANCEL: " + ru("PKCS#11", 1);
    struct Case {
        std::int64_t code;
        std::optional<std::string_view> domain;
        std::optional<std::string> expected;
    };
    // A single match reads "symbol — text"; an unknown code gives nullopt whether or not a domain
    // is named, and a known domain limits the search to itself, as code 1 under errno shows.
    const Case cases[] = {
        { 110, "OrvoApp", "OrvoErrorCode.wrongPIN — " + ru("OrvoApp", 110) },
        { 1, std::nullopt, threeRows },
        { 1, "Cocoa", threeRows },
        { 1, "errno", "EPERM — " + ru("errno", EPERM) },
        { 99999, std::nullopt, std::nullopt },
        { 99999, "OrvoApp", std::nullopt },
        { -1, "OrvoApp", "OrvoErrorCode.unknownError — " + ru("OrvoApp", -1) },
        { -25293, std::nullopt, "errSecAuthFailed — Неверный пароль PKCS#12 (PFX)." },
        { 48, "PKCS#11", "CKR_DEVICE_ERROR — " + ru("PKCS#11", 48) },
        { 160, "PKCS#11",
            "CKR_PIN_INCORRECT — Введён неверный PIN-код токена; счётчик неверных попыток уменьшен. "
            "Попросите пользователя ввести правильный PIN, пока попытки не исчерпаны." },
    };
    // The code is streamed so a failure names its case.
    for (const auto& c : cases)
        EXPECT_EQ(Catalogue::describe(c.code, c.domain), c.expected) << c.code;
}

TEST(PlatformErrorCatalogue, DescribesErrorValuesOnOneLine)
{
    // A catalogued code replaces the error's own message with symbol and text, and the domain and
    // code are always appended in brackets after two blanks.
    EXPECT_EQ(Catalogue::describe(Catalogue::PlatformError { "OSStatus", -67673, "not PKCS#12" }),
        "errSecInvalidData — " + ru("OSStatus", -67673) + "  [OSStatus -67673]");
    // An uncatalogued code in an unknown domain falls back to the message the error carries.
    EXPECT_EQ(Catalogue::describe(Catalogue::PlatformError { "SomeDomain", 123456, "own text" }),
        "own text  [SomeDomain 123456]");
    // An unknown domain looks in every domain.
    EXPECT_EQ(Catalogue::describe(Catalogue::PlatformError { "SomeDomain", 160, "x" }),
        "CKR_PIN_INCORRECT — " + ru("PKCS#11", 160) + "  [SomeDomain 160]");

    // POSIX errors by this system's numbers.
    EXPECT_EQ(Catalogue::describe(std::system_error(EADDRINUSE, std::generic_category())),
        "EADDRINUSE — " + ru("errno", EADDRINUSE) + "  [generic " + std::to_string(EADDRINUSE) + "]");
    // The bracket shows the category's name; expected numbers come from this platform's errno
    // constants rather than fixed values.
    EXPECT_EQ(Catalogue::describe(std::system_error(EAFNOSUPPORT, std::system_category())),
        "EAFNOSUPPORT — " + ru("errno", EAFNOSUPPORT) + "  [system " + std::to_string(EAFNOSUPPORT) + "]");
    // EDOM has no row here, so the text is whatever what() returns, which keeps the check
    // independent of how the library formats it.
    const std::system_error unnamed(EDOM, std::generic_category(), "math");
    EXPECT_EQ(Catalogue::describe(unnamed), std::string(unnamed.what()) + "  [generic " + std::to_string(EDOM) + "]");
    // An exception without an error code is tagged with its type name and code 0.
    EXPECT_EQ(Catalogue::describe(std::runtime_error("token gone")), "token gone  [std::runtime_error 0]");
}

TEST(PlatformErrorCatalogue, AnnotatesAnswersThatCarryAnError)
{
    const std::string wrongPin = "OrvoErrorCode.wrongPIN — " + ru("OrvoApp", 110);
    const std::string signingFailed = "OrvoErrorCode.signingFailed — " + ru("OrvoApp", 106);
    struct Case {
        const char* answer;
        std::optional<std::string> expected;
    };
    // A zero or absent code, a string or out-of-range number, and text that is not JSON all give
    // nullopt. Codes are read from errorCode and result, even inside nested objects, and notes are
    // joined with "  ·  ". A hex value in comments adds a PKCS#11 note only on an error answer,
    // and a code unknown to the agent's domain adds no note of its own.
    const Case cases[] = {
        { R"({"result":0,"errorCode":0,"status":"success"})", std::nullopt },
        { R"({"errorCode":110,"status":"error"})", "errorCode=110: " + wrongPin },
        { R"({"result": 110, "errorCode" : 110})", "errorCode=110: " + wrongPin + "  ·  result=110: " + wrongPin },
        { R"({"errorCode":-1})", "errorCode=-1: OrvoErrorCode.unknownError — " + ru("OrvoApp", -1) },
        { R"({"errorCode":106,"comments":"C_Sign failed: 0xA0"})",
            "errorCode=106: " + signingFailed + "  ·  PKCS#11 0xA0: CKR_PIN_INCORRECT — " + ru("PKCS#11", 160) },
        { R"({"errorCode":106,"comments":"rv=0x00"})",
            "errorCode=106: " + signingFailed + "  ·  PKCS#11 0x0: CKR_OK — " + ru("PKCS#11", 0) },
        { R"({"errorCode":106,"comments":"rv=0X0A"})", "errorCode=106: " + signingFailed },
        { R"({"errorCode":106,"comments":"0x1 then 0x000000A4ff"})",
            "errorCode=106: " + signingFailed + "  ·  PKCS#11 0xA4: CKR_PIN_LOCKED — " + ru("PKCS#11", 164) },
        // A number of another domain is no note: 0x6E is no PKCS#11 code, 160 no code of the agent's.
        { R"({"errorCode":106,"comments":"0x6E"})", "errorCode=106: " + signingFailed },
        { R"({"errorCode":160})", std::nullopt },
        // Unknown non-zero codes give no note of their own, but the answer is still an error.
        { R"({"errorCode":99999,"comments":"0xE0"})", "PKCS#11 0xE0: CKR_TOKEN_NOT_PRESENT — " + ru("PKCS#11", 224) },
        // Successful answers: "0x.." inside data is not a return code.
        { R"({"result":0,"errorCode":0,"signedMsg":"MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEF0xA0"})",
            std::nullopt },
        { R"({"status":"ok","data":"0xA0"})", std::nullopt },
        // One answer family reports success as result 1 with errorCode 0.
        { R"({"result":1,"status":"success","errorCode":0,"var1":"MII0xA0"})", std::nullopt },
        { R"({"result":1,"status":"error"})",
            "result=1: " + std::string(Catalogue::entries()[2].symbol) + " — " + ru("OrvoApp", 1) },
        { R"({"errorCode":"110"})", std::nullopt },
        { R"({"errorCode":99999999999999999999999})", std::nullopt },
        { "not json at all", std::nullopt },
        { "", std::nullopt },
        { R"({"nested":{"errorCode":111}})",
            "errorCode=111: OrvoErrorCode.authenticationCancelled — " + ru("OrvoApp", 111) },
    };
    // The answer is streamed so a failure names its case.
    for (const auto& c : cases)
        EXPECT_EQ(Catalogue::annotate(c.answer), c.expected) << c.answer;
}

} // namespace
} // namespace orvo
