// Writes the machine-readable API reference from the agent's own route and command tables: an
// OpenAPI 3.1 document for HTTP and JSON Schemas for the WebSocket messages. Every route and
// command needs an entry in the catalogues below; one without, or an entry for a name the tables
// no longer hold, stops the program with a message, so the documents cannot drift from the agent.
//   api_schema_writer <output folder>   writes openapi.json and websocket.schema.json
#include "server/http/HTTPErrors.h"
#include "server/http/Routes.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/OrvoProtocolHandler.h"
#include "server/ws/WebSocketErrors.h"
#include "server/ws/WebSocketMessages.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

using namespace orvo;
using JSON = nlohmann::ordered_json;

namespace
{

// Throws nlohmann's parse_error on text that is not JSON. Every argument is a literal of this
// file, so a typo in a catalogue schema ends the program while the documents are built, after
// main's catalogue checks have already passed.
JSON parse(const char* text)
{
    return JSON::parse(text);
}

// The reference points into the OpenAPI document's components; the WebSocket document refers with
// "#/$defs/" paths instead, so this helper serves only openAPI and its answers.
JSON ref(const std::string& name)
{
    return JSON { { "$ref", "#/components/schemas/" + name } };
}

std::string consentName(Consent consent)
{
    // Consent::none gives "none", Consent::identify gives "identify", and every other value falls
    // through to "act".
    return consent == Consent::none ? "none" : consent == Consent::identify ? "identify" : "act";
}

std::string provokedName(Provoked provoked)
{
    // Only Provoked::internalFault is named "internal"; every other value is "request".
    return provoked == Provoked::internalFault ? "internal" : "request";
}

// Every row of the HTTP server's error table, as the agent answers it.
JSON httpErrors()
{
    // One object per row, in the table's order; ordered_json keeps insertion order, so x-errors
    // lists the rows as the table holds them.
    JSON rows = JSON::array();
    for (const HTTPErrorRow& row : httpErrorTable) {
        // Both arrays are indexed by the enum's value cast to size_t, so their order has to follow
        // the numbering of the family and envelope enumerators: a row whose family has the value 2
        // is written as "/auth".
        static const char* const families[] = { "every", "/api/v1", "/auth", "/crypto" };
        static const char* const envelopes[] = { "APIError", "CryptoReply", "CryptoUnknownRoute", "AuthReply" };
        JSON entry = JSON::object();
        entry["family"] = families[std::size_t(row.family)];
        entry["status"] = row.status;
        entry["code"] = std::string(row.code);
        // Empty text and detail are left out rather than written as empty strings, so the keys
        // present differ from row to row.
        if (!row.text.empty())
            entry["text"] = std::string(row.text);
        if (!row.detail.empty())
            entry["detail"] = std::string(row.detail);
        entry["envelope"] = envelopes[std::size_t(row.envelope)];
        entry["provoked"] = provokedName(row.provoked);
        rows.push_back(entry);
    }
    return rows;
}

// Every row of the WebSocket server's error table.
JSON webSocketErrors()
{
    JSON rows = JSON::array();
    for (const WebSocketErrorRow& row : webSocketErrorTable) {
        JSON entry = JSON::object();
        // Indexed by the envelope's value like the HTTP arrays; with three names, the WebSocket
        // envelope values have to stay 0 to 2 in this order.
        static const char* const envelopes[] = { "OrvoResponse", "NativeReply", "HandshakeRefusal" };
        entry["envelope"] = envelopes[std::size_t(row.envelope)];
        entry["code"] = std::string(row.code);
        if (!row.text.empty())
            entry["text"] = std::string(row.text);
        if (!row.detail.empty())
            entry["detail"] = std::string(row.detail);
        entry["provoked"] = provokedName(row.provoked);
        rows.push_back(entry);
    }
    return rows;
}

// clang-format off
// Shapes shared by several routes, as components of the OpenAPI document.
const char* httpComponents = R"({
  "CryptoReply": {
    "description": "The /crypto envelope. `result` and `errorCode` are 0 on success; on failure both carry the code and `comments` the text. Keys not listed for a route are absent or null.",
    "type": "object",
    "required": ["result", "status", "errorCode"],
    "additionalProperties": false,
    "properties": {
      "result": {"type": "integer"},
      "status": {"type": "string", "enum": ["success", "error"]},
      "errorCode": {"type": "integer"},
      "comments": {"type": ["string", "null"]},
      "version": {"type": ["string", "null"]},
      "signedMsg": {"type": ["string", "null"], "description": "Base64 of the DER CMS SignedData"},
      "signedMsgArray": {"type": ["array", "null"], "items": {"type": "string"}},
      "tokenStatus": {"type": ["string", "null"]},
      "macaddresses": {"type": ["array", "null"], "items": {"type": "string"}},
      "certInfos": {"type": ["array", "null"], "items": {"anyOf": [{"$ref": "#/components/schemas/CryptoCertInfo"},
        {"$ref": "#/components/schemas/ListedCertificate"}]}},
      "var1": {"type": ["string", "null"]},
      "var2": {"type": ["string", "null"]},
      "var3": {"type": ["array", "null"], "items": {"type": "string"}},
      "valid": {"type": "boolean"}
    },
    "if": {"properties": {"status": {"const": "success"}}},
    "then": {"properties": {"errorCode": {"const": 0}}},
    "else": {"properties": {"result": {"not": {"const": 0}}, "errorCode": {"not": {"const": 0}}}}
  },
  "CryptoCertInfo": {
    "type": "object",
    "required": ["tokenSN", "issuer", "notafter", "notbefore", "serialnumber", "thumbprint", "subject", "pubCert"],
    "additionalProperties": false,
    "properties": {
      "tokenSN": {"type": ["string", "null"], "description": "the token's serial number, \"Virtual\" or \"LocalPFX\""},
      "issuer": {"type": ["string", "null"]},
      "notafter": {"type": ["string", "null"], "description": "yyyy-MM-ddTHH:mm:ss with the local offset, Z for UTC"},
      "notbefore": {"type": ["string", "null"]},
      "serialnumber": {"type": ["string", "null"]},
      "thumbprint": {"type": ["string", "null"], "description": "SHA-1, upper-case hexadecimal"},
      "subject": {"type": ["string", "null"]},
      "pubCert": {"type": ["string", "null"], "description": "Base64 of the certificate's DER"}
    }
  },
  "ListedCertificate": {
    "type": "object",
    "required": ["subject", "issuer", "serialNumber", "thumbprint", "validFrom", "validTo"],
    "additionalProperties": false,
    "properties": {
      "subject": {"type": "string"}, "issuer": {"type": "string"}, "serialNumber": {"type": "string"},
      "thumbprint": {"type": "string"}, "validFrom": {"type": "string"}, "validTo": {"type": "string"},
      "keyUsage": {"type": "string"}
    }
  },
  "HashKeyReply": {
    "type": "object",
    "required": ["Status", "Message"],
    "additionalProperties": false,
    "properties": {
      "Status": {"type": "integer"}, "Message": {"type": "string"},
      "SignedData": {"type": "string"}, "SignedDataArray": {"type": "array", "items": {"type": "string"}}
    }
  },
  "AuthReply": {
    "type": "object",
    "required": ["status", "result", "comment"],
    "additionalProperties": false,
    "properties": {
      "status": {"type": "string", "enum": ["ok", "error"]},
      "result": {"type": "string", "enum": ["true", "false"]},
      "comment": {"type": "string"}
    }
  },
  "Mechanism": {
    "description": "A raw signature's mechanism; SHA1withRSA for local programs only, RSA_PKCS over a DigestInfo for trusted requesters only",
    "enum": ["SHA256withRSA", "SHA384withRSA", "SHA512withRSA", "SHA1withRSA", "RSA_PKCS"]
  },
  "APIError": {
    "type": "object",
    "required": ["code", "message"],
    "additionalProperties": false,
    "properties": {"code": {"type": "string"}, "message": {"type": "string"}}
  },
  "APIStatus": {
    "type": "object",
    "required": ["service", "version", "isAuthenticated", "tokenConnected", "timestamp"],
    "additionalProperties": false,
    "properties": {
      "service": {"const": "OrvoTokenManager"}, "version": {"type": "string"},
      "isAuthenticated": {"type": "boolean"}, "tokenConnected": {"type": "boolean"},
      "timestamp": {"type": "string"}
    }
  },
  "APITokenInfo": {
    "type": "object",
    "required": ["id", "label", "manufacturer", "model", "serialNumber", "slotID", "state", "isLoggedIn"],
    "additionalProperties": false,
    "properties": {
      "id": {"type": "string"}, "label": {"type": "string"}, "manufacturer": {"type": "string"},
      "model": {"type": "string"}, "serialNumber": {"type": "string"}, "slotID": {"type": "integer", "minimum": 0},
      "state": {"type": "string", "enum": ["connected", "disconnected", "error", "unknown"]},
      "isLoggedIn": {"type": "boolean"}
    }
  },
  "APISlotInfo": {
    "type": "object",
    "required": ["id", "slotID", "description", "isTokenPresent"],
    "additionalProperties": false,
    "properties": {
      "id": {"type": "string"}, "slotID": {"type": "integer", "minimum": 0},
      "description": {"type": "string"}, "isTokenPresent": {"type": "boolean"}
    }
  },
  "APICertificateInfo": {
    "type": "object",
    "required": ["id", "subject", "issuer", "serialNumber", "validFrom", "validTo", "thumbprint", "isValid", "daysUntilExpiry"],
    "additionalProperties": false,
    "properties": {
      "id": {"type": "string"}, "subject": {"type": "string"}, "issuer": {"type": "string"},
      "serialNumber": {"type": "string"}, "validFrom": {"type": "string", "description": "ISO 8601, UTC"},
      "validTo": {"type": "string"}, "thumbprint": {"type": "string"}, "isValid": {"type": "boolean"},
      "daysUntilExpiry": {"type": "integer"},
      "hasPrivateKey": {"type": "boolean", "description": "a key that can sign belongs to it"},
      "isActive": {"type": "boolean", "description": "it is the active signing certificate"}
    }
  },
  "CryptoRequest": {
    "description": "A /crypto body: a JSON object (or, for signMSG, form fields). Keys are snake_case.",
    "type": "object"
  }
})";

// The schemas of each route (its summary is its row's).
struct HTTPEntry {
    // Read only for a POST operation: a GET of the same route never gets a requestBody even when
    // this is set.
    const char* request; // schema of the body; nullptr: no body is read
    // Parsed as it stands into the 200 answer; it may be a bare $ref or an allOf that narrows a
    // shared component, as CryptoReply with extra required keys.
    const char* reply; // schema of the 200 answer
};

// Keyed by the route names of routeDescriptions; an alias has no key of its own, since openAPI
// copies its route's operations. openAPI looks entries up with find()->second and no end check, so
// it is only called after main has seen this catalogue match the routes.
const std::map<std::string, HTTPEntry, std::less<>> httpCatalogue = {
    { "/auth/status", { nullptr, R"({"$ref": "#/components/schemas/AuthReply"})" } },
    { "/auth/request", { nullptr, R"({"$ref": "#/components/schemas/AuthReply"})" } },
    { "/crypto/signMSG", { R"({"type": "object", "properties": {
        "obj": {"type": "string"}, "objArray": {"type": "array", "items": {"type": "string"}},
        "cert_sn": {"type": "string"}, "cert_thumb": {"type": "string"}, "cms": {"type": "boolean"},
        "detached": {"type": "boolean"}, "silent": {"type": "boolean"}, "pin": {"type": "string"},
        "pinfl": {"type": "string"}, "token_sn": {"type": "string"}, "token_type": {"type": "string"},
        "codepage": {"type": "integer"},
        "digest": {"type": "string", "description": "Base64 of the 32-byte digest of a document the page hashed (SHA-256 for an RSA key, GOST R 34.11-94 for an O'z DSt key), instead of obj: a detached CMS carrying it"},
        "documentSize": {"type": "integer", "minimum": 0, "description": "with digest: the document's size in bytes"},
        "sha256Digest": {"type": "string", "description": "instead of digest: Base64 of the document's SHA-256, signed by an RSA key"},
        "gostDigest": {"type": "string", "description": "instead of digest: Base64 of the document's GOST R 34.11-94, signed by an O'z DSt key"}}})",
        R"({"allOf": [{"$ref": "#/components/schemas/CryptoReply"}]})" } },
    { "/crypto/verifyCMS", { R"({"type": "object", "required": ["obj", "signature"], "properties": {
        "obj": {"type": "string", "description": "Base64 of the signed bytes"},
        "signature": {"type": "string", "description": "Base64 of a raw SHA256withRSA signature"},
        "cert_thumb": {"type": "string"}}})",
        R"({"allOf": [{"$ref": "#/components/schemas/CryptoReply"}, {"required": ["valid", "tokenStatus"]}]})" } },
    { "/crypto/pfxToToken", { R"({"type": "object", "required": ["obj"], "properties": {
        "obj": {"type": "string"}, "token_sn": {"type": "string"}, "token_type": {"type": "string"},
        "password": {"type": "string"}, "status": {"type": "integer"}}})",
        R"({"$ref": "#/components/schemas/CryptoReply"})" } },
    { "/crypto/getCertificate", { R"({"type": "object"})", R"({"$ref": "#/components/schemas/CryptoReply"})" } },
    { "/crypto/getVirtualCSR", { R"({"type": "object"})", R"({"$ref": "#/components/schemas/CryptoReply"})" } },
    { "/crypto/certToDB", { R"({"type": "object"})", R"({"$ref": "#/components/schemas/CryptoReply"})" } },
    { "/crypto/deleteKey", { R"({"type": "object", "required": ["cert_sn"]})",
        R"({"$ref": "#/components/schemas/CryptoReply"})" } },
    { "/crypto/HashKey", { R"({"type": "object", "properties": {"inn": {"type": "string"},
        "pinfl": {"type": "string"}, "obj": {"type": "string"}, "objArray": {"type": "array", "items": {"type": "string"}},
        "only_formated_response": {"type": "boolean"}, "codepage": {"type": "integer"}}})",
        R"({"$ref": "#/components/schemas/HashKeyReply"})" } },
    { "/crypto/getTokenStatus", { R"({"type": "object", "properties": {"cert_sn": {"type": "string"}}})",
        R"({"allOf": [{"$ref": "#/components/schemas/CryptoReply"}, {"required": ["tokenStatus"]}]})" } },
    { "/crypto/getTokenSN", { R"({"type": "object", "properties": {"token_type": {"type": "string"},
        "status": {"type": "integer"}, "subject": {"type": "object"}}})",
        R"({"$ref": "#/components/schemas/CryptoReply"})" } },
    { "/crypto/getCertInfo", { nullptr,
        R"({"allOf": [{"$ref": "#/components/schemas/CryptoReply"}, {"properties": {"certInfos": {"type": ["array", "null"], "items": {"$ref": "#/components/schemas/CryptoCertInfo"}}}}]})" } },
    { "/crypto/getCertAndTokenSN", { nullptr,
        R"({"allOf": [{"$ref": "#/components/schemas/CryptoReply"}, {"properties": {"certInfos": {"type": ["array", "null"], "items": {"$ref": "#/components/schemas/CryptoCertInfo"}}}}]})" } },
    { "/crypto/certificates", { nullptr,
        R"({"allOf": [{"$ref": "#/components/schemas/CryptoReply"}, {"properties": {"certInfos": {"type": ["array", "null"], "items": {"$ref": "#/components/schemas/ListedCertificate"}}}}]})" } },
    { "/crypto/status", { nullptr, R"({"$ref": "#/components/schemas/APIStatus"})" } },
    { "/crypto/getVersion", { nullptr,
        R"({"allOf": [{"$ref": "#/components/schemas/CryptoReply"}, {"required": ["version"]}]})" } },
    { "/api/v1/status", { nullptr, R"({"$ref": "#/components/schemas/APIStatus"})" } },
    { "/api/v1/tokens", { nullptr, R"({"type": "object", "required": ["tokens"], "additionalProperties": false,
        "properties": {"tokens": {"type": "array", "items": {"$ref": "#/components/schemas/APITokenInfo"}}}})" } },
    { "/api/v1/token", { nullptr, R"({"$ref": "#/components/schemas/APITokenInfo"})" } },
    { "/api/v1/slots", { nullptr, R"({"type": "object", "required": ["slots"], "additionalProperties": false,
        "properties": {"slots": {"type": "array", "items": {"$ref": "#/components/schemas/APISlotInfo"}}}})" } },
    { "/api/v1/login", { R"({"type": "object", "required": ["slotID", "pin"], "properties": {
        "slotID": {"type": "integer", "minimum": 0, "maximum": 4294967295}, "pin": {"type": "string"}}})",
        R"({"type": "object", "required": ["success", "message"], "additionalProperties": false, "properties": {
        "success": {"const": true}, "token": {"$ref": "#/components/schemas/APITokenInfo"}, "message": {"type": "string"}}})" } },
    { "/api/v1/logout", { nullptr, R"({"type": "object", "required": ["success", "message"], "additionalProperties": false,
        "properties": {"success": {"const": true}, "message": {"type": "string"}}})" } },
    { "/api/v1/certificates", { nullptr, R"({"type": "object", "required": ["certificates"], "additionalProperties": false,
        "properties": {"certificates": {"type": "array", "items": {"$ref": "#/components/schemas/APICertificateInfo"}}}})" } },
    { "/api/v1/sign", { R"({"type": "object", "required": ["data"], "properties": {
        "data": {"type": "string"}, "mechanism": {"$ref": "#/components/schemas/Mechanism"}, "keyID": {"type": "string"},
        "pin": {"type": "string"}}})",
        R"({"type": "object", "required": ["signature", "algorithm"], "additionalProperties": false, "properties": {
        "signature": {"type": "string"}, "algorithm": {"$ref": "#/components/schemas/Mechanism"}}})" } },
    { "/api/v1/verify", { R"({"type": "object", "required": ["data", "signature"], "properties": {
        "data": {"type": "string"}, "signature": {"type": "string"}, "mechanism": {"$ref": "#/components/schemas/Mechanism"}}})",
        R"({"type": "object", "required": ["valid"], "additionalProperties": false, "properties": {"valid": {"type": "boolean"}}})" } },
    { "/api/v1/verifyCMS", { R"({"type": "object", "required": ["cms"], "properties": {"cms": {"type": "string"},
        "digest": {"type": "string", "description": "Base64 of the content's digest: cms is then its detached CMS"}}})",
        R"({"type": "object", "required": ["valid", "verdict"], "additionalProperties": false, "properties": {
        "valid": {"type": "boolean"}, "verdict": {"type": "string", "enum": ["trusted", "untrusted", "unchecked", "invalid", "malformed"]}}})" } },
};

// The command protocol: one JSON object per message, named by "function".
const char* orvoDefinitions = R"({
  "OrvoRequest": {
    "type": "object",
    "required": ["function"],
    "properties": {
      "function": {"type": "string"},
      "login": {"type": "string"}, "channel": {"type": "string"}, "module_code": {"type": "string"},
      "sms_gateway": {"type": "string"}, "post_address": {"type": "string"}, "token_type": {"type": "string"},
      "token_sn": {"type": "string"}, "cert_thumb": {"type": "string"}, "cert_sn": {"type": "string"},
      "detached": {"type": "boolean"}, "cms": {"type": "boolean"}, "silent": {"type": "boolean"},
      "detail": {"type": "boolean"},
      "phone": {"type": "string"}, "inn": {"type": "string"}, "pinfl": {"type": "string"}, "pin": {"type": "string"},
      "obj": {"type": "string"}, "objArray": {"type": "array", "items": {"type": "string"}},
      "container": {"type": "string"}, "password": {"type": "string"}, "subject": {"type": "object"},
      "status": {"type": "integer"}, "type": {"type": "integer"}, "cng": {"type": "integer"},
      "digest": {"type": "string", "description": "signMSG: Base64 of the 32-byte digest of a document the page hashed, instead of obj; verifyCMS: of the content of the detached CMS obj"},
      "documentSize": {"type": "integer", "minimum": 0, "description": "signMSG with digest: the document's size in bytes"},
      "sha256Digest": {"type": "string", "description": "signMSG, instead of digest: Base64 of the document's SHA-256, signed by an RSA key"},
      "gostDigest": {"type": "string", "description": "signMSG, instead of digest: Base64 of the document's GOST R 34.11-94, signed by an O'z DSt key"}
    }
  },
  "OrvoCertInfo": {
    "type": "object",
    "required": ["issuer", "notafter", "notbefore", "pubCert", "serialnumber", "subject", "thumbprint", "tokenSN"],
    "additionalProperties": false,
    "properties": {
      "issuer": {"type": ["string", "null"]}, "notafter": {"type": ["string", "null"]},
      "notbefore": {"type": ["string", "null"]}, "pubCert": {"type": ["string", "null"]},
      "serialnumber": {"type": ["string", "null"]}, "subject": {"type": ["string", "null"]},
      "thumbprint": {"type": ["string", "null"]}, "tokenSN": {"type": ["string", "null"]}
    }
  },
  "OrvoResponse": {
    "description": "Every reply holds all thirteen keys, null where a command fills nothing; result equals errorCode (0 on success).",
    "type": "object",
    "required": ["certInfos", "comments", "errorCode", "macaddresses", "result", "signedMsg", "signedMsgArray",
                 "status", "tokenStatus", "var1", "var2", "var3", "version"],
    "additionalProperties": false,
    "properties": {
      "certInfos": {"type": ["array", "null"], "items": {"$ref": "#/$defs/OrvoCertInfo"}},
      "comments": {"type": ["string", "null"]}, "errorCode": {"type": "integer"},
      "macaddresses": {"type": ["array", "null"], "items": {"type": "string"}}, "result": {"type": "integer"},
      "signedMsg": {"type": ["string", "null"]}, "signedMsgArray": {"type": ["array", "null"], "items": {"type": "string"}},
      "status": {"type": "string", "enum": ["success", "error"]}, "tokenStatus": {"type": ["string", "null"]},
      "var1": {"type": ["string", "null"]}, "var2": {"type": ["string", "null"]},
      "var3": {"type": ["array", "null"], "items": {"type": "string"}}, "version": {"type": ["string", "null"]}
    },
    "if": {"properties": {"status": {"const": "success"}}},
    "then": {"properties": {"result": {"const": 0}, "errorCode": {"const": 0}}},
    "else": {"properties": {"result": {"not": {"const": 0}}, "errorCode": {"not": {"const": 0}}}}
  },
  "VerdictText": {"description": "A bare text frame, not JSON.", "type": "string", "enum": ["True", "False"]},
  "VerdictDetail": {
    "description": "verifyCMS with detail: valid is true only for the verdict trusted.",
    "type": "object",
    "required": ["valid", "verdict"],
    "additionalProperties": false,
    "properties": {
      "valid": {"type": "boolean"},
      "verdict": {"type": "string", "enum": ["trusted", "untrusted", "unchecked", "invalid", "malformed"]}
    }
  },
  "Verdict": {"oneOf": [{"$ref": "#/$defs/VerdictText"}, {"$ref": "#/$defs/VerdictDetail"}]},
  "NativeRequest": {
    "type": "object",
    "required": ["action"],
    "properties": {
      "action": {"type": "string"}, "requestID": {"type": ["string", "null"]}, "params": {"type": ["object", "null"]}
    }
  },
  "NativeReply": {
    "type": "object",
    "required": ["type", "data"],
    "additionalProperties": false,
    "properties": {
      "requestID": {"type": "string"},
      "type": {"type": "string"},
      "data": {"type": "object", "additionalProperties": {"type": "string"}}
    }
  },
  "NativeEvent": {
    "type": "object",
    "required": ["type", "data", "timestamp"],
    "additionalProperties": false,
    "properties": {
      "type": {"type": "string"}, "data": {"type": "object", "additionalProperties": {"type": "string"}},
      "timestamp": {"type": "string"}
    }
  }
})";

// The schemas of each command (its summary is its row's).
struct CommandEntry {
    // Parsed into the request's "required" next to the const on function; "[]" adds nothing beyond
    // the function key OrvoRequest already requires.
    const char* required; // request keys the command needs, as a JSON array
    // Becomes "#/$defs/" followed by this name, so it has to be a top-level key of
    // orvoDefinitions, such as OrvoResponse or Verdict.
    const char* reply; // definition of the reply
};

// Keyed by the names of OrvoProtocolHandler::entryPoints; std::less<> lets webSocketSchemas find
// an entry by the row's string_view name. Only verifyCMS answers with Verdict, a bare text frame
// or a detail object, rather than the thirteen-key envelope.
const std::map<std::string, CommandEntry, std::less<>> commandCatalogue = {
    { "getVersion", { "[]", "OrvoResponse" } },
    { "getTokenStatus", { "[]", "OrvoResponse" } },
    { "getTokenSN", { "[]", "OrvoResponse" } },
    { "clearToken", { "[]", "OrvoResponse" } },
    { "getCertInfo", { "[]", "OrvoResponse" } },
    { "getCertAndTokenSN", { "[]", "OrvoResponse" } },
    { "getCertificate", { "[]", "OrvoResponse" } },
    { "importCert", { "[\"obj\"]", "OrvoResponse" } },
    { "signMSG", { "[]", "OrvoResponse" } },
    { "cryptoSign", { "[]", "OrvoResponse" } },
    { "verifyCMS", { "[\"obj\"]", "Verdict" } },
    { "hashKey", { "[]", "OrvoResponse" } },
    { "hashKeySign", { "[]", "OrvoResponse" } },
};

// The native actions' reply types; an action is told apart from a command by "action" instead of
// "function".
const std::map<std::string, WebSocketResponseType, std::less<>> nativeActions = {
    { "status", WebSocketResponseType::status }, { "subscribe", WebSocketResponseType::subscribed },
    { "unsubscribe", WebSocketResponseType::unsubscribed }, { "getTokens", WebSocketResponseType::tokens },
    { "getSlots", WebSocketResponseType::slotList }, { "getCertificates", WebSocketResponseType::certificates },
    { "sign", WebSocketResponseType::signedData }, { "ping", WebSocketResponseType::pong },
    { "login", WebSocketResponseType::loggedIn }, { "logout", WebSocketResponseType::loggedOut },
};
// clang-format on

template <typename Catalogue, typename Names>
bool matches(const Catalogue& catalogue, const Names& names, const char* kind)
{
    // Both passes always run to the end, so one call prints every missing schema and every stale
    // entry rather than stopping at the first.
    bool ok = true;
    std::set<std::string> seen;
    for (const auto& name : names) {
        seen.emplace(name);
        if (!catalogue.contains(name)) {
            std::cerr << "The " << kind << " " << name << " has no schema in tests/api/ApiSchemaWriter.cpp\n";
            ok = false;
        }
    }
    // The second pass uses the names gathered by the first: routes {"/a", "/b"} against a
    // catalogue holding "/b" and "/c" print that /a has no schema and that /c names nothing, and
    // the call answers false.
    for (const auto& [name, entry] : catalogue) {
        if (!seen.contains(name)) {
            std::cerr << "The schema of " << kind << " " << name << " names nothing the agent answers\n";
            ok = false;
        }
    }
    return ok;
}

JSON errorAnswers(const std::string& path)
{
    // What any route may answer besides its own 200: the exchange's refusals, a family's
    // not-found answer, the user's refusal and "busy" (429).
    const bool api = path.rfind("/api/", 0) == 0;
    // Becomes each operation's "default" answer, covering every status not listed on its own; only
    // the description depends on the path.
    JSON any = JSON::object();
    any["description"] = api ? "APIError: refused by the user (403), busy (429), or the route's own error"
                             : "Refused before the route: too large (413), busy (429), not found (404)";
    JSON schema = JSON::object();
    // oneOf needs exactly one match; the three envelopes stay apart because each forbids other
    // keys and their required keys differ, and AuthReply's result is a string where CryptoReply's
    // is an integer.
    schema["oneOf"] = JSON::array({ ref("APIError"), ref("CryptoReply"), ref("AuthReply") });
    any["content"]["application/json"]["schema"] = schema;
    return any;
}

// "post" and "/crypto/signMSG": "postCryptoSignMSG", unique since paths and aliases are.
std::string operationID(std::string_view method, std::string_view path)
{
    // Keeps the method as given and drops every slash, upper-casing the character after each:
    // "get" and "/api/v1/status" give "getApiV1Status". Characters already upper-case stay as they
    // are, so post and "/crypto/HashKey" give "postCryptoHashKey".
    std::string id(method);
    bool upper = true;
    for (const char c : path) {
        if (c == '/') {
            upper = true;
            continue;
        }
        // toupper expects a value representable as unsigned char; a negative char would be
        // undefined, hence the cast.
        id += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return id;
}

// The statuses a route of the family answers besides 200, each with its one envelope: the fixed
// shapes stay in the /crypto family's 200 answers; everything else is an APIError.
JSON statusAnswers(const std::string& path)
{
    // rfind at position 0 is a prefix test: "/api/v1/sign" gives true, "/crypto/signMSG" and
    // "/auth/status" give false.
    const bool api = path.rfind("/api/", 0) == 0;
    const auto apiError = [](const char* description) {
        JSON answer = JSON::object();
        answer["description"] = description;
        answer["content"]["application/json"]["schema"] = ref("APIError");
        return answer;
    };
    JSON answers = JSON::object();
    // Four statuses are shared by every family; /api/ routes add five more and the other families
    // only a 400, all with the APIError schema. None of the keys is "200", so merging these over
    // an operation's responses never replaces its own answer.
    answers["403"]
        = apiError("FORBIDDEN: a Host other than the loopback's names, the user's Deny, a mechanism refused");
    answers["405"] = apiError("METHOD_NOT_ALLOWED, with an Allow header");
    answers["413"] = apiError("ERROR: the request is larger than 16 MiB");
    answers["429"] = apiError("BUSY: too many requests wait for the user");
    if (api) {
        answers["400"] = apiError("INVALID_REQUEST or INVALID_DATA");
        answers["401"] = apiError("NOT_AUTHENTICATED, AUTH_FAILED, AUTH_CANCELLED or WRONG_PIN");
        answers["404"]
            = apiError("NOT_FOUND, NOT_AUTHENTICATED (token) or CERT_NOT_FOUND (sign: a keyID naming no certificate)");
        answers["423"] = apiError("PIN_PAUSED: request PINs are paused after wrong ones; the PIN was not tried");
        answers["500"] = apiError("SERVICE_UNAVAILABLE, PKCS11_ERROR, CERT_ERROR, SIGN_ERROR or VERIFY_ERROR");
    } else {
        answers["400"] = apiError("ERROR: not HTTP, or a body that is not UTF-8");
    }
    return answers;
}

JSON openAPI()
{
    // ordered_json keeps keys in the order they are assigned, so the order of the steps below is
    // the order of keys in openapi.json.
    JSON document = JSON::object();
    document["openapi"] = "3.1.0";
    document["info"] = { { "title", "OrvoTokenManager loopback API" }, { "version", "1" },
        { "description", "Generated from the agent's route table; see docs/API.md." } };
    document["servers"]
        = JSON::array({ { { "url", "http://127.0.0.1:6210" } }, { { "url", "https://127.0.0.1:6211" } } });
    JSON paths = JSON::object();
    // Each route becomes one path item holding a get and/or a post operation as its flags allow; a
    // route with neither flag still gets an empty item.
    for (const RouteDescription& route : routeDescriptions()) {
        const std::string path(route.entry.name);
        // No end check: main's catalogue check has made sure every route name has an entry.
        const HTTPEntry& entry = httpCatalogue.find(path)->second;
        JSON item = JSON::object();
        // The method name is a const char*, which is why the test below compares it as a
        // std::string rather than comparing pointers.
        for (const auto& [allowed, method] : { std::pair { route.get, "get" }, std::pair { route.post, "post" } }) {
            if (!allowed)
                continue;
            JSON operation = JSON::object();
            operation["summary"] = std::string(route.entry.summary);
            operation["x-consent"] = consentName(route.entry.consent);
            // A route with a request schema gets a required JSON body only on POST; a null
            // request, as for /crypto/getCertInfo, leaves even its POST without requestBody.
            if (entry.request && std::string(method) == "post") {
                operation["requestBody"]["required"] = true;
                operation["requestBody"]["content"]["application/json"]["schema"] = parse(entry.request);
            }
            operation["operationId"] = operationID(method, path);
            operation["responses"]["200"]["description"] = "The route's answer";
            operation["responses"]["200"]["content"]["application/json"]["schema"] = parse(entry.reply);
            // Computed afresh for each operation and merged in after the 200 entry, then default
            // is added last.
            const JSON answers = statusAnswers(path);
            for (const auto& [status, answer] : answers.items())
                operation["responses"][status] = answer;
            operation["responses"]["default"] = errorAnswers(path);
            item[method] = operation;
        }
        paths[path] = item;
        if (!route.entry.alias.empty()) {
            // The alias copies the finished item, so it carries the same schemas and answers; only
            // the summary, pointing back to the route, and the operationId, built from the alias
            // path so it stays unique, are rewritten.
            JSON alias = item;
            for (auto& [method, operation] : alias.items()) {
                operation["summary"] = "Same as " + path + ".";
                operation["operationId"] = operationID(method, route.entry.alias);
            }
            paths[std::string(route.entry.alias)] = alias;
        }
    }
    document["paths"] = paths;
    // Written before the code list below, which fills APIError inside these components; in the
    // other order this assignment would replace the object and lose the enum.
    document["components"]["schemas"] = parse(httpComponents);
    // The codes an APIError carries: the rows answered with it.
    JSON codes = JSON::array();
    // Codes are gathered in table order with duplicates dropped, so a code shared by several rows
    // appears once in APIError's enum; rows with other envelopes add nothing.
    for (const HTTPErrorRow& row : httpErrorTable) {
        if (row.envelope == HTTPEnvelope::apiError && std::find(codes.begin(), codes.end(), row.code) == codes.end())
            codes.push_back(std::string(row.code));
    }
    document["components"]["schemas"]["APIError"]["properties"]["code"]["enum"] = codes;
    // OpenAPI allows x- extension keys; this one keeps every table row, whatever its envelope,
    // beside the schemas.
    document["x-errors"] = httpErrors();
    return document;
}

JSON webSocketSchemas()
{
    JSON document = JSON::object();
    document["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    document["title"] = "OrvoTokenManager WebSocket messages";
    document["description"] = "Generated from the agent's command table; see docs/API.md. A message with "
                              "\"function\" is a command, one with \"action\" a native action.";
    // Parsed first so the steps below can fill enums and conditions into the definitions before
    // they are stored under $defs.
    JSON defs = parse(orvoDefinitions);
    JSON commands = JSON::object();
    // As in openAPI, find()->second is unchecked; main has matched commandCatalogue against these
    // same rows before this runs.
    for (const EntryPoint& row : OrvoProtocolHandler::entryPoints()) {
        const std::string_view name = row.name;
        const CommandEntry& entry = commandCatalogue.find(name)->second;
        JSON command = JSON::object();
        command["summary"] = std::string(row.summary);
        command["consent"] = consentName(row.consent);
        JSON request = JSON::object();
        // The request is OrvoRequest narrowed by a const on function and the command's own
        // required keys: for importCert, a message needs function "importCert" and obj.
        request["allOf"] = JSON::array({ { { "$ref", "#/$defs/OrvoRequest" } },
            { { "properties", { { "function", { { "const", std::string(name) } } } } },
                { "required", parse(entry.required) } } });
        command["request"] = request;
        command["reply"] = { { "$ref", std::string("#/$defs/") + entry.reply } };
        commands[std::string(name)] = command;
    }
    // The reply types as the agent writes them.
    JSON types = JSON::array();
    // Listed by hand, with error included. An action's reply has to satisfy both this enum and its
    // own through allOf, so a native action whose reply type is missing here would have no valid
    // reply but "error".
    for (const auto type : { WebSocketResponseType::status, WebSocketResponseType::tokens,
             WebSocketResponseType::slotList, WebSocketResponseType::certificates, WebSocketResponseType::signedData,
             WebSocketResponseType::loggedIn, WebSocketResponseType::loggedOut, WebSocketResponseType::subscribed,
             WebSocketResponseType::unsubscribed, WebSocketResponseType::pong, WebSocketResponseType::error })
        types.push_back(std::string(rawValue(type)));
    defs["NativeReply"]["properties"]["type"]["enum"] = types;
    JSON actions = JSON::object();
    for (const EntryPoint& row : NativeActionHandler::entryPoints()) {
        const std::string name(row.name);
        // Unchecked like the catalogue lookups; main has matched nativeActions against
        // NativeActionHandler's rows.
        const std::string replyType(rawValue(nativeActions.find(name)->second));
        JSON action = JSON::object();
        action["summary"] = std::string(row.summary);
        action["consent"] = consentName(row.consent);
        action["request"] = { { "allOf",
            JSON::array({ { { "$ref", "#/$defs/NativeRequest" } },
                { { "properties", { { "action", { { "const", name } } } } } } }) } };
        // The reply's type is the action's own or "error": for ping, the raw value of
        // WebSocketResponseType::pong or "error".
        action["reply"] = { { "allOf",
            JSON::array({ { { "$ref", "#/$defs/NativeReply" } },
                { { "properties", { { "type", { { "enum", { replyType, "error" } } } } } } } }) } };
        actions[name] = action;
    }
    // The codes of command replies (0: success) and of native error replies, from the error table.
    JSON commandCodes = JSON::array({ 0 });
    JSON nativeCodes = JSON::array();
    for (const WebSocketErrorRow& row : webSocketErrorTable) {
        if (row.envelope == WebSocketEnvelope::command) {
            const int code = commandErrorCode(row.failure);
            if (std::find(commandCodes.begin(), commandCodes.end(), code) == commandCodes.end())
                commandCodes.push_back(code);
        } else if (row.envelope == WebSocketEnvelope::native
            && std::find(nativeCodes.begin(), nativeCodes.end(), row.code) == nativeCodes.end()) {
            nativeCodes.push_back(std::string(row.code));
        }
    }
    // Both keys get the same enum, since the envelope gives result the value of errorCode.
    defs["OrvoResponse"]["properties"]["errorCode"]["enum"] = commandCodes;
    defs["OrvoResponse"]["properties"]["result"]["enum"] = commandCodes;
    defs["NativeErrorCode"]
        = { { "description", "data.code of a native reply of type \"error\"" }, { "enum", nativeCodes } };
    // "required": ["type"] keeps the condition from holding for a reply without type, as
    // properties alone passes when the key is absent; then only error replies must carry data.code
    // and data.message, with code from NativeErrorCode.
    defs["NativeReply"]["if"] = parse(R"({"properties": {"type": {"const": "error"}}, "required": ["type"]})");
    defs["NativeReply"]["then"] = parse(R"({"properties": {"data": {"required": ["code", "message"],
        "properties": {"code": {"$ref": "#/$defs/NativeErrorCode"}}}}})");
    document["commands"] = commands;
    document["actions"] = actions;
    document["$defs"] = defs;
    document["x-errors"] = webSocketErrors();
    return document;
}

// trunc replaces an earlier file; the answer is the stream's state after writing, false when the
// folder cannot be opened or the write failed.
bool write(const std::string& path, const JSON& document)
{
    std::ofstream out(path, std::ios::trunc);
    out << document.dump(2) << "\n";
    return bool(out);
}

} // namespace

int main(int argc, char** argv)
{
    // 2 marks wrong usage; 1 marks a catalogue mismatch or a failed write; 0 marks both files
    // written.
    if (argc != 2) {
        std::cerr << "usage: api_schema_writer <output folder>\n";
        return 2;
    }
    std::vector<std::string> routes;
    for (const RouteDescription& route : routeDescriptions())
        routes.emplace_back(route.entry.name);
    std::vector<std::string> commands;
    for (const EntryPoint& row : OrvoProtocolHandler::entryPoints())
        commands.emplace_back(row.name);
    std::vector<std::string> actions;
    for (const EntryPoint& row : NativeActionHandler::entryPoints())
        actions.emplace_back(row.name);
    // & rather than && so all three checks run and print their messages even after one fails;
    // nothing is written when any of them fails.
    const bool complete = matches(httpCatalogue, routes, "route") & matches(commandCatalogue, commands, "command")
        & matches(nativeActions, actions, "action");
    if (!complete)
        return 1;
    const std::string folder = argv[1];
    // || stops early: when openapi.json cannot be written the second file is not tried, and when
    // only the second fails the first stays written.
    if (!write(folder + "/openapi.json", openAPI()) || !write(folder + "/websocket.schema.json", webSocketSchemas())) {
        std::cerr << "Cannot write to " << folder << "\n";
        return 1;
    }
    return 0;
}
