// What the signing commands sign and with which certificate, decided before any token work.
#include "server/ws/OrvoSignPlan.h"

#include <gtest/gtest.h>

namespace orvo
{
namespace
{

// Copies each char of the text into a Bytes, so "héllo" gives its six UTF-8 bytes and the expected
// payloads can be written as plain text.
Bytes bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// A request that fails to decode is reported with its text, and an empty request is returned so
// the case still reaches its own comparison and fails there too.
OrvoRequest decoded(const char* text)
{
    auto request = OrvoRequest::decode(text);
    EXPECT_TRUE(request) << text;
    return request.value_or(OrvoRequest {});
}

// Only the standard alphabet with full padding passes. An unpadded "QQ", any line break or space,
// padding anywhere but the end, and the URL-safe "-_" are all refused. The empty string decodes to
// no bytes. "+/8=" traces as 62, 63, 60, i.e. bits 111110 111111 111100, giving 0xFB 0xFF.
TEST(StrictBase64, RefusesAnythingButPaddedStandardBase64)
{
    const struct {
        const char* text;
        std::optional<Bytes> data;
    } cases[] = {
        { "", Bytes {} },
        { "QQ==", bytes("A") },
        { "QUI=", bytes("AB") },
        { "QUJD", bytes("ABC") },
        { "+/8=", Bytes { 0xFB, 0xFF } },
        { "QQ", std::nullopt },
        { "QUJD\n", std::nullopt },
        { "QU\nJD", std::nullopt },
        { "QU JD", std::nullopt },
        { "=QQ=", std::nullopt },
        { "QQ=A", std::nullopt },
        { "-_8=", std::nullopt },
        { "hello world", std::nullopt },
    };
    // SCOPED_TRACE names the input in any failure, since one test runs every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strictBase64Data(c.text), c.data);
    }
}

// A non-empty obj wins over objArray and is signed alone. An empty or missing obj falls back to
// the list, with isList set. With cms true the texts are Base64 and are decoded; with cms false
// "QUJD" is signed as its four bytes. A bad list entry is named by its 1-based position: "entry 2"
// is the second.
TEST(SignPayload, TakesObjOrTheListAndRefusesTextThatIsNotBase64)
{
    using Outcome = std::variant<SignPayload, OrvoRefusal>;
    const OrvoRefusal noData { 108, "No data to sign" };
    const struct {
        const char* request;
        Outcome outcome;
    } cases[] = {
        { R"({"obj":"héllo"})", SignPayload { { bytes("héllo") }, false } },
        { R"({"obj":"one","objArray":["a","b"]})", SignPayload { { bytes("one") }, false } },
        { R"({"obj":"","objArray":["a","b"]})", SignPayload { { bytes("a"), bytes("b") }, true } },
        { R"({"objArray":["a"]})", SignPayload { { bytes("a") }, true } },
        { R"({"objArray":[""]})", SignPayload { { Bytes {} }, true } },
        { R"({"obj":"","objArray":[]})", noData },
        { R"({"cms":true})", noData },
        { R"({"obj":"QUJD","cms":true})", SignPayload { { bytes("ABC") }, false } },
        { R"({"obj":"QUJD","cms":false})", SignPayload { { bytes("QUJD") }, false } },
        { R"({"obj":"not base64!","cms":true})", OrvoRefusal { 108, "Data is not valid Base64" } },
        { R"({"obj":"QUJD\nQUJD","cms":true})", OrvoRefusal { 108, "Data is not valid Base64" } },
        { R"({"objArray":["QUJD","QQ"],"cms":true})",
            OrvoRefusal { 108, "Data is not valid Base64 (objArray entry 2)" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(signPayloadOf(decoded(c.request)), c.outcome);
    }
}

// cert_thumb is passed through as given, without looking in the list. cert_sn is matched ignoring
// case and colons and gives that certificate's thumbprint. An empty cert_sn counts as absent. With
// no serial, the active thumbprint is also matched loosely ("cc:cc" finds CCCC), and otherwise the
// first certificate is used. Any lookup on an empty list is refused with 104.
TEST(TokenCertificateChoice, NamesACertificateOrRefuses)
{
    // Only the serial and thumbprint are set, because the choice reads nothing else.
    const auto certificate = [](std::string serial, std::string thumbprint) {
        CertificateInfo info;
        info.serialNumber = std::move(serial);
        info.thumbprint = std::move(thumbprint);
        return info;
    };
    const std::vector<CertificateInfo> list
        = { certificate("01AB", "AAAA"), certificate("02CD", "BBBB"), certificate("03EF", "CCCC") };
    using Outcome = std::variant<std::string, OrvoRefusal>;
    const OrvoRefusal notFound { 104, "Certificate not found" };
    const struct {
        const char* name;
        std::vector<CertificateInfo> certificates;
        const char* request;
        std::optional<std::string> active;
        Outcome outcome;
    } cases[] = {
        { "thumbprint as given", list, R"({"cert_thumb":"aa:bb"})", "CCCC", std::string("aa:bb") },
        { "serial", list, R"({"cert_sn":"02CD"})", "CCCC", std::string("BBBB") },
        { "serial, other case and colons", list, R"({"cert_sn":"02:cd"})", std::nullopt, std::string("BBBB") },
        { "unknown serial", list, R"({"cert_sn":"99"})", "AAAA", notFound },
        { "serial on an empty list", {}, R"({"cert_sn":"01AB"})", std::nullopt, notFound },
        { "empty serial counts as none", list, R"({"cert_sn":""})", "cc:cc", std::string("CCCC") },
        { "active certificate", list, "{}", "cc:cc", std::string("CCCC") },
        { "active certificate elsewhere", list, "{}", "DDDD", std::string("AAAA") },
        { "first", list, "{}", std::nullopt, std::string("AAAA") },
        { "nothing to sign with", {}, "{}", "AAAA", notFound },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseTokenCertificate(c.certificates, decoded(c.request), c.active), c.outcome);
    }
}

} // namespace
} // namespace orvo
