// What the signing commands sign and with which certificate, decided before any token work.
#include "server/ws/SignPayloadOf.h"

#include "core/Conversions.h"
#include "server/http/CryptoRequests.h"
#include "signing/CMSBuilder.h"

#include <gtest/gtest.h>

namespace orvo
{
namespace
{

// Copies each char of the text into a Bytes, so expected payloads can be written as text.
Bytes bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// On a decode failure the test records the text and goes on with an empty request, so the case's
// own check also fails.
OrvoRequest decoded(const char* text)
{
    auto request = OrvoRequest::decode(text);
    EXPECT_TRUE(request) << text;
    return request.value_or(OrvoRequest {});
}

// Padding is required, and whitespace, misplaced "=" and the URL-safe alphabet are refused. "+/8="
// decodes as 62, 63, 60, giving 0xFB 0xFF.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strictBase64Data(c.text), c.data);
    }
}

// Planning and reading are run as the command runs them: signPayloadOf picks the texts, and
// signItemsOf decodes them. A Base64 failure therefore surfaces only at the second step, and is
// turned into the refusal here.
TEST(SignPayload, TakesObjOrTheListAndRefusesTextThatIsNotBase64)
{
    // What is signed, and whether the reply lists it; else the command's refusal.
    struct Signed {
        std::vector<Bytes> items;
        bool isList = false;
        // The defaulted equality lets the whole Outcome variant be compared in one EXPECT_EQ.
        bool operator==(const Signed&) const = default;
    };
    using Outcome = std::variant<Signed, OrvoRefusal>;
    // Shared by every case that has neither a non-empty obj nor a non-empty objArray.
    const OrvoRefusal noData { 108, "No data to sign" };
    const struct {
        const char* request;
        Outcome outcome;
    } cases[] = {
        { R"({"obj":"héllo"})", Signed { { bytes("héllo") }, false } },
        { R"({"obj":"one","objArray":["a","b"]})", Signed { { bytes("one") }, false } },
        { R"({"obj":"","objArray":["a","b"]})", Signed { { bytes("a"), bytes("b") }, true } },
        { R"({"objArray":["a"]})", Signed { { bytes("a") }, true } },
        { R"({"objArray":[""]})", Signed { { Bytes {} }, true } },
        { R"({"obj":"","objArray":[]})", noData },
        { R"({"cms":true})", noData },
        { R"({"obj":"QUJD","cms":true})", Signed { { bytes("ABC") }, false } },
        { R"({"obj":"QUJD","cms":false})", Signed { { bytes("QUJD") }, false } },
        { R"({"obj":"not base64!","cms":true})", OrvoRefusal { 108, "Data is not valid Base64" } },
        { R"({"obj":"QUJD\nQUJD","cms":true})", OrvoRefusal { 108, "Data is not valid Base64" } },
        { R"({"objArray":["QUJD","QQ"],"cms":true})",
            OrvoRefusal { 108, "Data is not valid Base64 (objArray entry 2)" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Kept as a named request because after planning the test checks that obj was taken out of
        // it.
        OrvoRequest request = decoded(c.request);
        auto planned = signPayloadOf(request);
        Outcome outcome;
        if (auto* payload = std::get_if<SignPayload>(&planned)) {
            // Read before the move, because signItemsOf consumes the payload.
            const bool isList = payload->isList;
            SignItems read = signItemsOf(std::move(*payload));
            // notBase64 identifies the failing text. notBase64Refusal adds "(objArray entry N)"
            // only when the payload was a list.
            if (read.notBase64)
                outcome = notBase64Refusal(*read.notBase64, isList);
            else
                outcome = Signed { std::move(read.items), isList };
        } else {
            // Refusals from planning, such as no data, pass through unchanged.
            outcome = std::get<OrvoRefusal>(planned);
        }
        EXPECT_EQ(outcome, c.outcome);
        // The texts are taken out of the request: not held twice while the token signs.
        EXPECT_FALSE(isGiven(request.obj));
    }
}

// A digest stands for the document and is signed detached only: the 32 bytes of a SHA-256 or GOST
// R 34.11-94 digest, strict Base64, and nothing that asks for content or its carrying beside it.
// Digests named by their hash go in one item, in the order of their hashes, never beside `digest`.
TEST(SignPayload, ADigestIsTakenAloneAndOnlyAsLongAsTheKeysDigests)
{
    // 32 bytes encode to 44 Base64 characters ending in one "=". Cutting to 43 characters later
    // drops that pad and makes the text unpadded.
    const std::string digest = base64String(Bytes(32, 0xA5));
    const std::string gost = base64String(Bytes(32, 0x5A));
    // The 64 bytes expected when both named digests are given: the SHA-256 digest first, then the
    // GOST one.
    Bytes both(32, 0xA5);
    both.insert(both.end(), 32, 0x5A);
    // Every digest refusal shares this code and message, unlike the specific messages for bad text
    // data.
    const OrvoRefusal invalid { 108, "Invalid request format" };
    // The defaults describe an accepted plain `digest` case: not refused, one 32-byte item of
    // 0xA5, and no named digest bits. Most rows therefore give only the request and the size.
    const struct {
        std::string request;
        std::optional<std::uint64_t> documentSize; // with the payload; nullopt for a refusal or none given
        bool refused = false;
        Bytes item = Bytes(32, 0xA5);
        std::uint8_t named = 0;
    } cases[] = {
        { R"({"sha256Digest":")" + digest + R"(","gostDigest":")" + gost + R"(","documentSize":9})", 9, false, both,
            CMSContent::digestSHA256 | CMSContent::digestGOST },
        { R"({"gostDigest":")" + gost + R"("})", std::nullopt, false, Bytes(32, 0x5A), CMSContent::digestGOST },
        { R"({"sha256Digest":")" + digest + R"(","digest":")" + digest + R"("})", std::nullopt, true },
        { R"({"gostDigest":")" + base64String(Bytes(31, 1)) + R"("})", std::nullopt, true },
        { R"({"sha256Digest":")" + digest + R"(","gostDigest":""})", std::nullopt, true },
        { R"({"gostDigest":")" + gost + R"(","obj":"x"})", std::nullopt, true },
        { R"({"digest":")" + digest + R"("})", std::nullopt },
        { R"({"digest":")" + digest + R"(","documentSize":17825792,"detached":true})", 17825792 },
        { R"({"digest":")" + digest + R"(","documentSize":0})", 0 },
        { R"({"digest":")" + base64String(Bytes(31, 1)) + R"("})", std::nullopt, true },
        { R"({"digest":")" + base64String(Bytes(48, 1)) + R"("})", std::nullopt, true },
        { R"({"digest":""})", std::nullopt, true },
        { R"({"digest":")" + digest.substr(0, 43) + R"("})", std::nullopt, true },
        { R"({"digest":")" + digest + R"(","obj":"x"})", std::nullopt, true },
        { R"({"digest":")" + digest + R"(","objArray":[]})", std::nullopt, true },
        { R"({"digest":")" + digest + R"(","cms":true})", std::nullopt, true },
        { R"({"digest":")" + digest + R"(","detached":false})", std::nullopt, true },
        { R"({"digest":")" + digest + R"(","documentSize":-1})", std::nullopt, true },
    };
    // ASSERT_TRUE inside this loop ends the whole test at the first case of the wrong kind, so
    // later cases go unchecked until it is corrected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        OrvoRequest request = decoded(c.request.c_str());
        auto planned = signPayloadOf(request);
        // A refused case must be refused with exactly the shared format refusal, not any refusal.
        if (c.refused) {
            ASSERT_TRUE(std::holds_alternative<OrvoRefusal>(planned));
            EXPECT_EQ(std::get<OrvoRefusal>(planned), invalid);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<SignPayload>(planned));
        // Moved out so signItemsOf can take the payload by value.
        SignPayload payload = std::get<SignPayload>(std::move(planned));
        EXPECT_EQ(payload.form, SignPayload::Form::digest);
        EXPECT_EQ(payload.documentSize, c.documentSize);
        // A bitmask of CMSContent flags: 0 for a plain `digest`, and both flags when sha256Digest
        // and gostDigest are given together.
        EXPECT_EQ(payload.namedDigests, c.named);
        EXPECT_FALSE(payload.isList);
        // Whether one or two digests were named, they come out as a single item.
        SignItems read = signItemsOf(std::move(payload));
        EXPECT_EQ(read.items, std::vector<Bytes> { c.item });
    }
    // Its types are as strict as every other key's.
    for (const char* wrong : { R"({"digest":7})", R"({"digest":"x","documentSize":"5"})",
             R"({"digest":"x","documentSize":1.5})", R"({"gostDigest":["x"]})", R"({"sha256Digest":true})" })
        EXPECT_FALSE(OrvoRequest::decode(wrong)) << wrong;
}

// What a signing request says of a digest is judged by one rule on every transport: the HTTP body
// and the command refuse the same requests, a document's size below 0 with a digest or without.
TEST(SignPayload, TheRuleOfDigestsIsOneOnEveryTransport)
{
    // The same 32 bytes also serve as the value for gostDigest and sha256Digest below.
    const std::string digest = base64String(Bytes(32, 0xA5));
    const struct {
        std::string members;
        bool refused;
    } cases[] = {
        { R"("obj":"x")", false },
        { R"("obj":"x","documentSize":5)", false },
        { R"("obj":"x","documentSize":-1)", true },
        { R"("documentSize":-1)", true },
        { R"("digest":")" + digest + R"(","detached":true,"documentSize":3)", false },
        { R"("digest":")" + digest + R"(","documentSize":-1)", true },
        { R"("digest":")" + digest + R"(","obj":"x")", true },
        { R"("digest":")" + digest + R"(","objArray":["x"])", true },
        { R"("digest":")" + digest + R"(","cms":true)", true },
        { R"("digest":")" + digest + R"(","detached":false)", true },
        { R"("gostDigest":")" + digest + R"(","detached":true,"documentSize":3)", false },
        { R"("sha256Digest":")" + digest + R"(","digest":")" + digest + R"(")", true },
        { R"("sha256Digest":")" + digest + R"(","objArray":["x"])", true },
        { R"("gostDigest":")" + digest + R"(","detached":false)", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        // Refusal over HTTP is only a thrown RequestDecodeError. Any other exception escapes the
        // test and fails it.
        bool refusedOverHTTP = false;
        try {
            CryptoSignRequest::decode("{" + c.members + "}");
        } catch (const RequestDecodeError&) {
            refusedOverHTTP = true;
        }
        EXPECT_EQ(refusedOverHTTP, c.refused) << "over HTTP";
        // The same members are wrapped as a signMSG command, so both transports judge identical
        // content.
        OrvoRequest request = decoded((R"({"function":"signMSG",)" + c.members + "}").c_str());
        // Only whether each transport refuses is compared, not the code or message, because the
        // HTTP side gives no refusal value.
        EXPECT_EQ(std::holds_alternative<OrvoRefusal>(signPayloadOf(request)), c.refused) << "as a command";
    }
}

} // namespace
} // namespace orvo
