// Golden JSON of every reply type and builder: key order, null against left out, "/" as "\/".
#include "server/http/CryptoReplies.h"

#include "server/http/APIReplies.h"
#include "support/ZoneScope.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

using namespace orvo;
using orvo::test::ZoneScope;

namespace
{

// Fills the tm fields (years since 1900, months from 0) and converts with timegm, which reads them
// as UTC whatever zone ZoneScope has set. For example, utc(2025, 3, 1, 9, 30, 0) prints as
// "2025-03-01T09:30:00Z" below.
TimePoint utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return Clock::from_time_t(timegm(&parts));
}

// The "/" in the subject shows up escaped as "\/" in every golden text that holds this record.
QuillfernCertInfo sampleQuillfern()
{
    return { "CN=Signer/O=Bank", "CN=CA", "01AB", "A1B2", "2025-03-01T14:05:09", "2026-03-01T14:05:09",
        "digitalSignature" };
}

// Fields in constructor order: tokenSN, issuer, notafter, notbefore, serialnumber, thumbprint,
// subject, pubCert. This matches the key order in the golden text.
CryptoCertInfo sampleCertInfo()
{
    return { "TK01", "CN=CA", "2026-03-01T14:05:09+05:00", "2025-03-01T14:05:09+05:00", "01ab", "A1B2", "CN=S",
        "MII/" };
}

} // namespace

// Each case encodes a reply with encodeJSON and compares the exact text, so key order, null
// against absent, and "\/" escaping all count.
TEST(CryptoReplies, GoldenJSON)
{
    // The ten keys that follow errorCode in the full envelope, from comments to var3, all null; it
    // is the tail of a default envelope.
    const std::string null10 = R"("comments":null,"version":null,"signedMsg":null,"signedMsgArray":null,)"
                               R"("tokenStatus":null,"macaddresses":null,"certInfos":null,"var1":null,"var2":null,)"
                               R"("var3":null})";
    struct Case {
        const char* name;
        OrderedJSON json;
        std::string text;
    };
    // A version with a "/" shows that the escaping reaches every string field.
    WinHTTPResponse version;
    version.version = "1.2/3";
    // Families differ. Envelope replies always write thirteen keys with nulls, while verify, list,
    // pfx, token status and token serial replies write only the keys they hold. HashKey uses
    // Status and Message, and the auth replies write result as the text "true" or "false".
    const Case cases[] = {
        { "envelope, no arguments", WinHTTPResponse {}.toJSON(),
            R"({"result":0,"status":"success","errorCode":0,)" + null10 },
        { "envelope with the version", version.toJSON(),
            R"({"result":0,"status":"success","errorCode":0,"comments":null,"version":"1.2\/3","signedMsg":null,)"
            R"("signedMsgArray":null,"tokenStatus":null,"macaddresses":null,"certInfos":null,"var1":null,)"
            R"("var2":null,"var3":null})" },
        { "envelope success builder",
            WinHTTPResponse::success("done", "v1", std::nullopt, StringList { "0011AABBCCDD" }).toJSON(),
            R"({"result":0,"status":"success","errorCode":0,"comments":"done","version":null,"signedMsg":null,)"
            R"("signedMsgArray":null,"tokenStatus":null,"macaddresses":["0011AABBCCDD"],"certInfos":null,)"
            R"("var1":"v1","var2":null,"var3":null})" },
        { "envelope error with code 0 stays an error", WinHTTPResponse::error("Bad", 0).toJSON(),
            R"({"result":0,"status":"error","errorCode":0,"comments":"Bad","version":null,"signedMsg":null,)"
            R"("signedMsgArray":null,"tokenStatus":null,"macaddresses":null,"certInfos":null,"var1":null,)"
            R"("var2":null,"var3":null})" },
        { "sign with a message and records",
            CryptoSignResponse::withSignedMsg("MII/", "token present", std::vector { sampleQuillfern() }).toJSON(),
            R"({"result":0,"status":"success","errorCode":0,"comments":null,"version":null,"signedMsg":"MII\/",)"
            R"("signedMsgArray":null,"tokenStatus":"token present","macaddresses":null,"certInfos":[{"subject":)"
            R"("CN=Signer\/O=Bank","issuer":"CN=CA","serialNumber":"01AB","thumbprint":"A1B2","validFrom":)"
            R"("2025-03-01T14:05:09","validTo":"2026-03-01T14:05:09","keyUsage":"digitalSignature"}],)"
            R"("var1":null,"var2":null,"var3":null})" },
        { "sign with an array and the default token status",
            CryptoSignResponse::withSignedMsgArray({ "a", "b" }).toJSON(),
            R"({"result":0,"status":"success","errorCode":0,"comments":null,"version":null,"signedMsg":null,)"
            R"("signedMsgArray":["a","b"],"tokenStatus":"token present","macaddresses":null,"certInfos":null,)"
            R"("var1":null,"var2":null,"var3":null})" },
        { "sign error, default code", CryptoSignResponse::error("Wrong PIN").toJSON(),
            R"({"result":1,"status":"error","errorCode":1,"comments":"Wrong PIN","version":null,"signedMsg":null,)"
            R"("signedMsgArray":null,"tokenStatus":"error","macaddresses":null,"certInfos":null,"var1":null,)"
            R"("var2":null,"var3":null})" },
        { "sign error with a code", CryptoSignResponse::error("Cancelled", 111).toJSON(),
            R"({"result":111,"status":"error","errorCode":111,"comments":"Cancelled","version":null,)"
            R"("signedMsg":null,"signedMsgArray":null,"tokenStatus":"error","macaddresses":null,)"
            R"("certInfos":null,"var1":null,"var2":null,"var3":null})" },
        { "cert info success",
            CryptoGetCertInfoResponse::success({ sampleCertInfo() }, "token present", { "AABB" }).toJSON(),
            R"({"result":0,"status":"success","errorCode":0,"comments":null,"version":null,"signedMsg":null,)"
            R"("signedMsgArray":null,"tokenStatus":"token present","macaddresses":["AABB"],"certInfos":[)"
            R"({"tokenSN":"TK01","issuer":"CN=CA","notafter":"2026-03-01T14:05:09+05:00","notbefore":)"
            R"("2025-03-01T14:05:09+05:00","serialnumber":"01ab","thumbprint":"A1B2","subject":"CN=S",)"
            R"("pubCert":"MII\/"}],"var1":null,"var2":null,"var3":null})" },
        { "cert info error writes all thirteen keys",
            CryptoGetCertInfoResponse::error("Token not present", 107).toJSON(),
            R"({"result":107,"status":"error","errorCode":107,"comments":"Token not present",)"
            R"("version":null,"signedMsg":null,"signedMsgArray":null,"tokenStatus":null,"macaddresses":null,)"
            R"("certInfos":null,"var1":null,"var2":null,"var3":null})" },
        { "not-found reply: five keys", CryptoErrorResponse::make(false, "Endpoint not found: /crypto/x").toJSON(),
            R"({"result":1,"status":"error","errorCode":1,"comments":"Endpoint not found: \/crypto\/x",)"
            R"("tokenStatus":"error"})" },
        { "error reply built as a success", CryptoErrorResponse::make(true, "ignored").toJSON(),
            R"({"result":0,"status":"success","errorCode":0,"tokenStatus":"token present"})" },
        { "verify", CryptoVerifyResponse::success(true).toJSON(),
            R"({"result":0,"status":"success","errorCode":0,"valid":true,"tokenStatus":"token present"})" },
        { "verify error", CryptoVerifyResponse::error("Bad signature", 102).toJSON(),
            R"({"result":102,"status":"error","errorCode":102,"comments":"Bad signature","valid":false,)"
            R"("tokenStatus":"error"})" },
        { "certificate list", CryptoCertificateListResponse::success({ sampleQuillfern() }).toJSON(),
            R"({"result":0,"status":"success","errorCode":0,"tokenStatus":"token present","certInfos":[{"subject":)"
            R"("CN=Signer\/O=Bank","issuer":"CN=CA","serialNumber":"01AB","thumbprint":"A1B2","validFrom":)"
            R"("2025-03-01T14:05:09","validTo":"2026-03-01T14:05:09","keyUsage":"digitalSignature"}]})" },
        { "certificate list error leaves the list out", CryptoCertificateListResponse::error("No token").toJSON(),
            R"({"result":1,"status":"error","errorCode":1,"comments":"No token","tokenStatus":"error"})" },
        { "pfx to token success", CryptoPfxToTokenResponse::make(true, "Imported", "TK01").toJSON(),
            R"({"result":0,"status":"success","errorCode":0,"comments":"Imported","tokenStatus":"token present",)"
            R"("var1":"TK01"})" },
        { "pfx to token failure without a code gets 1", CryptoPfxToTokenResponse::make(false, "Failed").toJSON(),
            R"({"result":1,"status":"error","errorCode":1,"comments":"Failed","tokenStatus":"error"})" },
        { "pfx to token error with serials",
            CryptoPfxToTokenResponse::error("Exists", 105, "TK01", StringList { "01", "02" }).toJSON(),
            R"({"result":105,"status":"error","errorCode":105,"comments":"Exists","tokenStatus":"error",)"
            R"("var1":"TK01","var3":["01","02"]})" },
        { "token status: exactly four keys", CryptoTokenStatusResponse::success("token present").toJSON(),
            R"({"result":0,"status":"success","errorCode":0,"tokenStatus":"token present"})" },
        { "token status error", CryptoTokenStatusResponse::error("Failed", 500).toJSON(),
            R"({"result":500,"status":"error","errorCode":500,"comments":"Failed","tokenStatus":"error"})" },
        { "token serial", CryptoGetTokenSNResponse::success("TK01", "1", { "AABBCCDDEEFF" }).toJSON(),
            R"({"result":0,"status":"success","errorCode":0,"macaddresses":["AABBCCDDEEFF"],"var1":"TK01",)"
            R"("var2":"1"})" },
        { "token serial error", CryptoGetTokenSNResponse::error("No token", 101, StringList { "01" }).toJSON(),
            R"({"result":101,"status":"error","errorCode":101,"comments":"No token","var3":["01"]})" },
        { "getCertificate success: result 1", CryptoGetCertificateResponse::make(true, "Issued", "MII/").toJSON(),
            R"({"result":1,"status":"success","errorCode":0,"comments":"Issued","var1":"MII\/"})" },
        // A failure's result is never 0: a page reading result === 0 as success would take it for one.
        { "getCertificate failure: result and code 1", CryptoGetCertificateResponse::make(false, "Failed").toJSON(),
            R"({"result":1,"status":"error","errorCode":1,"comments":"Failed"})" },
        { "getCertificate error with the bank's status", CryptoGetCertificateResponse::error("Forbidden", 403).toJSON(),
            R"({"result":403,"status":"error","errorCode":403,"comments":"Forbidden"})" },
        { "hash key", CryptoHashKeyResponse::make(0, "success", "MII/", StringList { "a" }).toJSON(),
            R"({"Status":0,"Message":"success","SignedData":"MII\/","SignedDataArray":["a"]})" },
        { "hash key error", CryptoHashKeyResponse::error("INN mismatch", 404).toJSON(),
            R"({"Status":404,"Message":"INN mismatch"})" },
        { "auth status, not logged in", AuthStatusResponse::make(false, "Not authenticated").toJSON(),
            R"({"status":"ok","result":"false","comment":"Not authenticated"})" },
        { "auth request success", AuthRequestResponse::make(true, "Authenticated").toJSON(),
            R"({"status":"ok","result":"true","comment":"Authenticated"})" },
        { "auth request failure", AuthRequestResponse::make(false, "Wrong PIN").toJSON(),
            R"({"status":"error","result":"false","comment":"Wrong PIN"})" },
        { "certificate record without subject and certificate",
            CryptoCertInfo { "TK", "I", "a", "b", "s", "t", std::nullopt, std::nullopt }.toJSON(),
            R"({"tokenSN":"TK","issuer":"I","notafter":"a","notbefore":"b","serialnumber":"s","thumbprint":"t",)"
            R"("subject":null,"pubCert":null})" },
        { "api status", APIStatus::make(true, false, utc(2025, 3, 1, 9, 30, 0)).toJSON(),
            R"({"service":"OrvoTokenManager","version":"1.0.0","isAuthenticated":true,"tokenConnected":false,)"
            R"("timestamp":"2025-03-01T09:30:00Z"})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeJSON(c.json), c.text);
    }
}

// Certificate times are set in UTC at 09:05:09. Under UZT-5 they print as 14:05:09: without an
// offset in the Quillfern record, and with +05:00 in the token record.
TEST(CryptoReplies, CertificateRecordsFromCertificates)
{
    CertificateInfo certificate;
    certificate.subject = "CN=Signer";
    certificate.issuer = "CN=CA";
    certificate.serialNumber = "01AB";
    certificate.thumbprint = "A1B2";
    certificate.validFrom = wholeSeconds(utc(2025, 3, 1, 9, 5, 9));
    certificate.validTo = wholeSeconds(utc(2026, 3, 1, 9, 5, 9));

    // ZoneScope sets the process time zone for this scope, which the local-time texts depend on.
    const ZoneScope tashkent("UZT-5");
    const auto noUsages = QuillfernCertInfo::from(certificate);
    EXPECT_EQ(encodeJSON(noUsages.toJSON()),
        R"({"subject":"CN=Signer","issuer":"CN=CA","serialNumber":"01AB","thumbprint":"A1B2",)"
        R"("validFrom":"2025-03-01T14:05:09","validTo":"2026-03-01T14:05:09","keyUsage":""})");
    // Key usages are joined with ", "; with none set, keyUsage is the empty string.
    certificate.keyUsage = { "digitalSignature", "nonRepudiation" };
    EXPECT_EQ(QuillfernCertInfo::from(certificate).keyUsage, "digitalSignature, nonRepudiation");

    // make takes validTo before validFrom, matching notafter before notbefore, and leaves subject
    // unset.
    const auto zoned = CryptoCertInfo::make("TK", "CN=CA", certificate.validTo, certificate.validFrom, "01AB", "A1B2");
    EXPECT_EQ(zoned.notafter, "2026-03-01T14:05:09+05:00");
    EXPECT_EQ(zoned.notbefore, "2025-03-01T14:05:09+05:00");
    EXPECT_EQ(zoned.subject, std::nullopt);
}

// In POSIX zone strings the offset sign is reversed: UZT-5 is five hours ahead of UTC. 03:04:05
// UTC becomes 08:04:05+05:00, and under NST+3:30 it becomes 23:34:05 of the previous day, -03:30.
TEST(CryptoReplies, DateTexts)
{
    const TimePoint time = utc(2025, 1, 2, 3, 4, 5);
    struct Case {
        const char* zone;
        const char* local;
        const char* zoned;
    };
    const Case cases[] = {
        { "UTC0", "2025-01-02T03:04:05", "2025-01-02T03:04:05Z" },
        { "UZT-5", "2025-01-02T08:04:05", "2025-01-02T08:04:05+05:00" },
        { "NST+3:30", "2025-01-01T23:34:05", "2025-01-01T23:34:05-03:30" },
        { "IST-5:30", "2025-01-02T08:34:05", "2025-01-02T08:34:05+05:30" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        const ZoneScope zone(c.zone);
        // localDateTimeText omits the offset. zonedDateTimeText writes Z for zero and ±hh:mm
        // otherwise, including half hours.
        EXPECT_EQ(localDateTimeText(time), c.local);
        EXPECT_EQ(zonedDateTimeText(time), c.zoned);
    }
}
