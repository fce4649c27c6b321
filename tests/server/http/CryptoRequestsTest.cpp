// Decoding of the /crypto request bodies: defaults, the boolean and integer rules, strict types.
#include "server/http/CryptoRequests.h"

#include <gtest/gtest.h>

using namespace orvo;

// Flags are JSON booleans and numbers whole JSON numbers, as on the WebSocket: "detached": 1 read
// as false would sign an attached CMS the page did not ask for.
TEST(CryptoRequests, BooleanRule)
{
    struct Case {
        const char* value; // JSON text of the member; nullptr leaves it out
        std::optional<bool> flag; // none: the body is refused
    };
    // Only JSON true and false set a flag. Null and an absent member both read as false. Strings
    // in any spelling or case, the numbers 1 and 0, arrays and objects are all refused, never
    // coerced.
    const Case cases[] = {
        { "true", true },
        { "false", false },
        { "null", false },
        { nullptr, false },
        { R"("true")", std::nullopt },
        { R"("TRUE")", std::nullopt },
        { R"("false")", std::nullopt },
        { R"("yes")", std::nullopt },
        { R"("")", std::nullopt },
        { "1", std::nullopt },
        { "0", std::nullopt },
        { "[true]", std::nullopt },
        { R"({"a":true})", std::nullopt },
    };
    // The three sign flags share one rule, so the 13 cases run once per key: 39 decodes in all.
    for (const char* key : { "cms", "detached", "silent" }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(key) + " = " + (c.value ? c.value : "(absent)"));
            // A null value leaves the member out and sends "{}". Otherwise, for example, key
            // "detached" with value "1" gives {"detached":1}, which must throw.
            const std::string body = c.value ? "{\"" + std::string(key) + "\":" + c.value + "}" : "{}";
            if (!c.flag) {
                EXPECT_THROW(CryptoSignRequest::decode(body), RequestDecodeError);
                continue;
            }
            CryptoSignRequest request;
            ASSERT_NO_THROW(request = CryptoSignRequest::decode(body));
            // Picks the member named by the key under test, so one expectation covers all three
            // flags.
            const bool read = std::string_view(key) == "cms" ? request.cms
                : std::string_view(key) == "detached"        ? request.detached
                                                             : request.silent;
            EXPECT_EQ(read, *c.flag);
        }
    }
    // The hash-key request's own flag follows the same rule: the string "true" is refused there as
    // well.
    EXPECT_THROW(CryptoHashKeyRequest::decode(R"({"only_formated_response":"true"})"), RequestDecodeError);
}

TEST(CryptoRequests, IntegerRule)
{
    // codepage is the expected value when accepted. refused defaults to false, so accepted cases
    // give only two fields.
    struct Case {
        const char* value;
        std::optional<std::int64_t> codepage;
        bool refused = false;
    };
    // Accepted are any integer that fits in int64, negatives and INT64_MAX included, and null,
    // which leaves codepage empty. Refused are one past INT64_MAX, every fraction or exponent form
    // (even a whole-valued 1251.0), strings, booleans and arrays.
    const Case cases[] = {
        { "1251", 1251 },
        { "-7", -7 },
        { "9223372036854775807", INT64_MAX },
        { "null", std::nullopt },
        { "9223372036854775808", std::nullopt, true },
        { "1251.0", std::nullopt, true },
        { "1.5", std::nullopt, true },
        { "1e30", std::nullopt, true },
        { R"("1251")", std::nullopt, true },
        { R"("")", std::nullopt, true },
        { "true", std::nullopt, true },
        { "[1251]", std::nullopt, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // For example, "1e30" gives {"codepage":1e30}.
        const std::string body = std::string(R"({"codepage":)") + c.value + "}";
        if (c.refused) {
            EXPECT_THROW(CryptoSignRequest::decode(body), RequestDecodeError);
            // The hash-key decoder must refuse each of these bodies too.
            EXPECT_THROW(CryptoHashKeyRequest::decode(body), RequestDecodeError);
            continue;
        }
        CryptoSignRequest request;
        ASSERT_NO_THROW(request = CryptoSignRequest::decode(body));
        EXPECT_EQ(request.codepage, c.codepage);
    }
    // status on the PFX request follows the integer rule: the string "3" is refused, while the
    // number 3 decodes (see DefaultsOfEachRecord).
    EXPECT_THROW(CryptoPfxToTokenRequest::decode(R"({"obj":"MII","status":"3"})"), RequestDecodeError);
}

TEST(CryptoRequests, SignRequest)
{
    // Every member is set, plus an unknown "x":5 whose presence must not make decode fail.
    const auto full = CryptoSignRequest::decode(
        R"({"obj":"data","objArray":["a","b"],"cert_sn":"01","cert_thumb":"AB:CD","cms":true,"detached":true,)"
        R"("silent":false,"pin":"1234","pinfl":"123","token_sn":"TK","token_type":"t","codepage":1201,"x":5})");
    EXPECT_EQ(full.obj, "data");
    EXPECT_EQ(full.objArray, (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(full.certSN, "01");
    EXPECT_EQ(full.certThumb, "AB:CD");
    EXPECT_TRUE(full.cms);
    EXPECT_TRUE(full.detached);
    EXPECT_FALSE(full.silent);
    EXPECT_EQ(full.pin, "1234");
    EXPECT_EQ(full.pinfl, "123");
    EXPECT_EQ(full.tokenSN, "TK");
    EXPECT_EQ(full.tokenType, "t");
    EXPECT_EQ(full.codepage, 1201);

    // A null obj gives an empty optional, while a null cert_sn gives "". Members left out
    // (objArray, pin, codepage) stay empty optionals.
    const auto empty = CryptoSignRequest::decode(R"({"obj":null,"cert_sn":null})");
    EXPECT_EQ(empty.obj, std::nullopt);
    EXPECT_EQ(empty.objArray, std::nullopt);
    EXPECT_EQ(empty.certSN, "");
    EXPECT_EQ(empty.pin, std::nullopt);
    EXPECT_EQ(empty.codepage, std::nullopt);
}

TEST(CryptoRequests, DefaultsOfEachRecord)
{
    // An empty object is a valid body, so every hash-key member must have a default.
    const auto hashKey = CryptoHashKeyRequest::decode("{}");
    EXPECT_EQ(hashKey.objArray, std::vector<std::string> {}); // empty, not absent
    EXPECT_FALSE(hashKey.onlyFormattedResponse);
    EXPECT_TRUE(CryptoHashKeyRequest::decode(R"({"only_formated_response":true})").onlyFormattedResponse);
    // Only the key spelled with one t counts.
    EXPECT_FALSE(CryptoHashKeyRequest::decode(R"({"only_formatted_response":true})").onlyFormattedResponse);
    // The camelCase key is not read either. The body still decodes, and the flag keeps its
    // default.
    EXPECT_FALSE(CryptoHashKeyRequest::decode(R"({"onlyFormattedResponse":true})").onlyFormattedResponse);

    // obj is the one member the PFX request requires (see FailedDecodes). tokenType defaults to
    // "token", status to 0 and password to "".
    const auto pfx = CryptoPfxToTokenRequest::decode(R"({"obj":"MII"})");
    EXPECT_EQ(pfx.tokenType, "token");
    EXPECT_EQ(pfx.status, 0);
    EXPECT_EQ(pfx.password, "");
    EXPECT_EQ(CryptoPfxToTokenRequest::decode(R"({"obj":"MII","status":3})").status, 3);

    // With no subject, the optional stays empty and tokenType takes its own default.
    const auto tokenSN = CryptoGetTokenSNRequest::decode("{}");
    EXPECT_EQ(tokenSN.tokenType, "Tarvik/Norvik");
    EXPECT_EQ(tokenSN.subject.has_value(), false);
    // A subject object is decoded member by member. A null member leaves that optional unset.
    const auto withSubject = CryptoGetTokenSNRequest::decode(R"({"subject":{"commonName":"A","uzPINFL":null}})");
    ASSERT_TRUE(withSubject.subject);
    EXPECT_EQ(withSubject.subject->commonName, "A");
    EXPECT_EQ(withSubject.subject->uzPINFL, std::nullopt);

    // On an empty body, every string member of the certificate request is "". The loop checks all
    // twelve through pointers.
    const auto certificate = CryptoGetCertificateRequest::decode("{}");
    for (const auto* field : { &certificate.phone, &certificate.inn, &certificate.pinfl, &certificate.certSN,
             &certificate.password, &certificate.tokenType, &certificate.postAddress, &certificate.tokenSN,
             &certificate.login, &certificate.channel, &certificate.moduleCode, &certificate.pin })
        EXPECT_EQ(*field, "");
    // An address of ordinary length is kept as sent. One past the length limit is refused in
    // FailedDecodes.
    EXPECT_EQ(
        CryptoGetCertificateRequest::decode(R"({"post_address":"https://b.example","module_code":"m"})").postAddress,
        "https://b.example");

    // obj and signature are required, and a null cert_thumb reads as "".
    const auto verify = CryptoVerifyRequest::decode(R"({"obj":"a","signature":"b","cert_thumb":null})");
    EXPECT_EQ(verify.certThumb, "");
    EXPECT_EQ(CryptoTokenStatusRequest::decode(R"({"cert_sn":"01"})").certSN, "01");
    // container alone is enough. pin is optional here and in the delete-key request below.
    const auto certToDB = CryptoCertToDBRequest::decode(R"({"container":"c"})");
    EXPECT_EQ(certToDB.container, "c");
    EXPECT_EQ(certToDB.pin, std::nullopt);
    const auto deleteKey = CryptoDeleteKeyRequest::decode(R"({"cert_sn":"01","post_address":"u"})");
    EXPECT_EQ(deleteKey.postAddress, "u");
    EXPECT_EQ(deleteKey.pin, std::nullopt);
}

TEST(CryptoRequests, FailedDecodes)
{
    // Each lambda below calls a static decode and drops its result, so one table can drive every
    // request type.
    struct Case {
        const char* name;
        std::function<void(std::string_view)> decode;
        std::string body;
    };
    const auto sign = [](std::string_view body) { CryptoSignRequest::decode(body); };
    const auto hashKey = [](std::string_view body) { CryptoHashKeyRequest::decode(body); };
    const auto verify = [](std::string_view body) { CryptoVerifyRequest::decode(body); };
    const auto pfx = [](std::string_view body) { CryptoPfxToTokenRequest::decode(body); };
    const auto tokenSN = [](std::string_view body) { CryptoGetTokenSNRequest::decode(body); };
    const auto certificate = [](std::string_view body) { CryptoGetCertificateRequest::decode(body); };
    const auto certToDB = [](std::string_view body) { CryptoCertToDBRequest::decode(body); };
    const auto deleteKey = [](std::string_view body) { CryptoDeleteKeyRequest::decode(body); };
    const auto tokenStatus = [](std::string_view body) { CryptoTokenStatusRequest::decode(body); };
    // Refused bodies are non-JSON text, an empty body, top-level arrays or strings (even one
    // holding "{}"), members of the wrong JSON type, missing required members, a 129-character
    // cert_sn and a post_address of 2056 characters.
    const Case cases[] = {
        { "not JSON", sign, "obj=abc" },
        { "empty body", sign, "" },
        { "an array", sign, "[]" },
        { "a string", sign, R"("{}")" },
        { "obj as a number", sign, R"({"obj":5})" },
        { "objArray with a number", sign, R"({"objArray":["a",1]})" },
        { "objArray as a string", sign, R"({"objArray":"a"})" },
        { "cert_sn as a number", sign, R"({"cert_sn":1})" },
        { "pin as a number", sign, R"({"pin":1234})" },
        { "hash key obj as an array", hashKey, R"({"obj":["a"]})" },
        { "verify without signature", verify, R"({"obj":"a"})" },
        { "verify with a null signature", verify, R"({"obj":"a","signature":null})" },
        { "pfx without obj", pfx, R"({"password":"p"})" },
        { "pfx status as a string", pfx, R"({"obj":"a","status":"1"})" },
        { "pfx status as a fraction", pfx, R"({"obj":"a","status":1.5})" },
        { "token serial status as a string", tokenSN, R"({"status":"1"})" },
        { "subject as a string", tokenSN, R"({"subject":"CN=A"})" },
        { "a subject member as a number", tokenSN, R"({"subject":{"commonName":5}})" },
        { "certificate phone as a number", certificate, R"({"phone":998901234567})" },
        { "certToDB container as an object", certToDB, R"({"container":{}})" },
        { "deleteKey without cert_sn", deleteKey, R"({"pin":"1"})" },
        { "token status cert_sn as a boolean", tokenStatus, R"({"cert_sn":true})" },
        { "a serial number too long to be one", deleteKey, R"({"cert_sn":")" + std::string(129, '1') + R"("})" },
        { "a bank address too long to be one", certificate,
            R"({"post_address":"https://)" + std::string(2048, 'a') + R"("})" },
    };
    // Each body on its own must throw RequestDecodeError.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.decode(c.body), RequestDecodeError);
    }
}
