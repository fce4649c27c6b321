// The agent's words and the client module's reading of them, held together: every error row of the
// HTTP and WebSocket tables (commands and native actions; a refused handshake reaches no page) is
// answered as the agent writes it, and clients/js/orvo-client.js, run with node, must read it as
// the class and code the row means. A row whose words change under the module, or a module that
// reads one condition as another (a hash the key does not sign as a token fault, a consent closed
// without an answer as a kept Deny), fails here by name.
#include "server/http/HTTPErrors.h"
#include "server/ws/WebSocketErrors.h"
#include "signing/KeyAlgorithms.h"
#include "signing/SignatureAlgorithm.h"
#include "support/BuildLocations.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "token/PCSCService.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace orvo;
using namespace orvo::test;
using nlohmann::json;

namespace
{

using HF = HTTPFailure;
using WF = WebSocketFailure;

// What the module must make of a row: its class, and its `code` where the module names the
// condition itself (else the agent's code).
struct Meaning {
    const char* error;
    const char* code = nullptr;
};

// The words of the agent for a row whose text is a detail alone, or holds "...": what the handler
// really writes there. A detail described with an example (e.g. "...") gives the example.
std::string realWords(std::string_view failureText, std::string_view detail, const std::string& given)
{
    if (!given.empty())
        return failureText.empty() ? given : errorRowText(failureText, { given, given });
    if (failureText.empty()) {
        const auto example = detail.find("e.g. \"");
        if (example != std::string_view::npos) {
            const auto from = example + 6;
            return std::string(detail.substr(from, detail.find('"', from) - from));
        }
        return "CKR_DEVICE_ERROR";
    }
    return errorRowText(failureText, { "x", "y" });
}

// The hash a key signs, in the agent's own words for a request that named only the other one.
std::string hashMismatchWords(std::string_view keyOID, std::uint8_t named)
{
    const KeyAlgorithm* key = keyAlgorithmOf(keyAlgorithms(), keyOID);
    return key ? namedDigestRefusal(*key, named).value_or("") : std::string();
}

struct Answer {
    std::string row; // for the failure message
    std::string family; // the module's family
    std::string code;
    std::string text;
    Meaning meaning;
};

// The module's reading of each answer: [{error, code}], in order; empty when node cannot run.
json moduleReading(const std::vector<Answer>& answers)
{
    TempDir folder("orvo-module-reading");
    json asked = json::array();
    for (const Answer& answer : answers)
        asked.push_back({ { "family", answer.family }, { "code", answer.code }, { "text", answer.text } });
    std::ofstream(folder.path() / "answers.json") << asked.dump();
    const std::string script = R"(
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
const [moduleFile, answersFile] = process.argv.slice(1);
const { errorOf } = await import(pathToFileURL(moduleFile).href);
const answers = JSON.parse(readFileSync(answersFile, "utf8"));
console.log(JSON.stringify(answers.map((a) => {
  const error = errorOf(a.family, a.code, a.text);
  return { error: error.name, code: String(error.code) };
})));
)";
    const ProcessResult run = runProcess({ "/usr/bin/env", "node", "--input-type=module", "-e", script,
        std::string(ORVO_CLIENT_MODULE), (folder.path() / "answers.json").string() });
    if (run.exitCode != 0)
        return json { { "failed", run.err } };
    return json::parse(run.out, nullptr, false);
}

// The module's family and the agent's code, as a page's module meets an HTTP row.
std::pair<std::string, std::string> httpFamilyOf(const HTTPErrorRow& row)
{
    switch (row.family) {
    case HTTPFamily::every:
        return { "http", std::to_string(row.status) + " " + std::string(row.code) };
    case HTTPFamily::api:
        return { "api", std::string(row.code) };
    case HTTPFamily::auth:
        return { "auth", std::string(row.code) };
    case HTTPFamily::crypto:
        break;
    }
    // A bank server's status and a certificate check's code are numbers of their own.
    if (row.code == "status")
        return { "crypto", "503" };
    if (row.code == "check")
        return { "crypto", "102" };
    return { "crypto", std::string(row.code) };
}

// What each row means to a page, grouped by the class the module must give it.
template <typename Failure> struct Group {
    Meaning meaning;
    std::vector<Failure> rows;
};

const Group<HF> httpGroups[] = {
    { { "InvalidRequestError" },
        { HF::notHTTP, HF::headerTooLarge, HF::overBounds, HF::hostNotAllowed, HF::apiInvalidLogin, HF::apiInvalidSign,
            HF::apiInvalidVerify, HF::apiInvalidVerifyCMS, HF::apiUnknownMechanism, HF::apiUnknownVerifyMechanism,
            HF::apiMechanismRefused, HF::apiNotDigestInfo, HF::apiDataNotBase64, HF::apiDataOrSignatureNotBase64,
            HF::cryptoInvalidBody, HF::cryptoMissingContainer, HF::cryptoInvalidCertificate, HF::cryptoInvalidField,
            HF::cryptoNoPostAddress, HF::cryptoUnknownBankServer, HF::cryptoEmptyHashKeyData,
            HF::cryptoHashKeyWrongJSON, HF::cryptoIdentityMismatch, HF::cryptoHashKeyNoIdentity,
            HF::cryptoSignInvalidBody, HF::cryptoNoData, HF::cryptoNotBase64, HF::cryptoCheckRefused } },
    { { "InvalidRequestError", "HASH_MISMATCH" }, { HF::cryptoHashMismatch } },
    { { "TooLargeError" }, { HF::tooLarge } },
    { { "BusyError" }, { HF::busy, HF::consentBusy } },
    { { "NotSupportedError" },
        { HF::methodNotAllowed, HF::unknownPath, HF::apiNotFound, HF::authNotFound, HF::cryptoNotFound,
            HF::cryptoCoSigning, HF::cryptoVirtualIssuanceUnsupported } },
    { { "ConsentDeniedError", "CONSENT_DENIED" }, { HF::apiConsentDenied, HF::cryptoConsentDenied } },
    { { "ConsentNotAnsweredError", "CONSENT_NOT_ANSWERED" },
        { HF::apiConsentUnanswered, HF::cryptoConsentUnanswered } },
    { { "DialogTimedOutError", "DIALOG_TIMED_OUT" },
        { HF::apiDialogTimedOut, HF::cryptoDialogTimedOut, HF::authDialogTimedOut } },
    { { "CancelledError" }, { HF::apiLoginCancelled, HF::apiSignCancelled, HF::authCancelled, HF::cryptoCancelled } },
    { { "NotLoggedInError" },
        { HF::apiNotAuthenticated, HF::apiSignWithoutAuthService, HF::apiNoTokenLoggedIn,
            HF::apiVerificationUnavailable, HF::cryptoPINRequired, HF::cryptoHashKeyNotLoggedIn,
            HF::cryptoNoActiveCertificate, HF::cryptoNotAuthenticated, HF::cryptoNotLoggedInForImport,
            HF::cryptoSilentNotLoggedIn } },
    { { "WrongPINError" }, { HF::apiAuthFailed, HF::apiWrongPIN, HF::authWrongPIN, HF::cryptoWrongPIN } },
    { { "PINLengthError" }, { HF::apiPINOutsideBounds } },
    { { "PINPausedError" }, { HF::apiPINPaused, HF::cryptoPINPaused } },
    { { "PINLockedError" },
        { HF::apiPINLocked, HF::authPINLocked, HF::cryptoPINLocked, HF::cryptoVirtualTokenLocked } },
    { { "CertificateNotFoundError" },
        { HF::apiKeyNotFound, HF::cryptoHashKeyCertificateNotFound, HF::cryptoCertificateNotFound,
            HF::cryptoPendingNotFound, HF::cryptoNoVirtualToken } },
    { { "TokenMissingError" },
        { HF::apiTokenNotFound, HF::apiTokenUnreachable, HF::authTokenNotFound, HF::authTokenUnreachable,
            HF::cryptoTokenNotFound, HF::cryptoTokenUnreachable } },
    { { "AgentFailureError" },
        { HF::encodingFailed, HF::escaped, HF::apiLoginWithoutPrompt, HF::apiManagerUnavailable, HF::apiAuthUnavailable,
            HF::apiCertificatesUnavailable, HF::apiSigningUnavailable, HF::apiPKCS11Error, HF::apiCertificateError,
            HF::apiSignError, HF::apiVerifyError, HF::authUnavailable, HF::authTokenError,
            HF::cryptoCertificatesPresent, HF::cryptoPFXWrongPassword, HF::cryptoPFXUnreadable, HF::cryptoPFXNotStored,
            HF::cryptoPFXImportFailed, HF::cryptoWrongToken, HF::cryptoImportRefused, HF::cryptoSMSNotAuthorized,
            HF::cryptoStatusListingFailed, HF::cryptoCertInfoUnavailable, HF::cryptoCertInfoListingFailed,
            HF::cryptoBankAuthorization, HF::cryptoBankAuthorizationFailed, HF::cryptoServiceUnavailable,
            HF::cryptoSigningFailed, HF::cryptoVerificationFailed, HF::cryptoListingFailed, HF::cryptoFailed,
            HF::cryptoNothingDeleted, HF::cryptoBankBadAnswer, HF::cryptoNoCertificateFromBank, HF::cryptoBankStatus,
            HF::cryptoSilentWithoutAuthService } },
};

const Group<WF> webSocketGroups[] = {
    { { "InvalidRequestError" },
        { WF::invalidFormat, WF::overBounds, WF::noFunction, WF::noDataToSign, WF::notBase64, WF::noDataToHash,
            WF::noCertificateSerial, WF::noPFXData, WF::importInvalid, WF::nativeInvalidMessage, WF::nativeOverBounds,
            WF::nativeNotBase64 } },
    { { "InvalidRequestError", "HASH_MISMATCH" }, { WF::hashMismatch } },
    { { "NotLoggedInError" },
        { WF::virtualPINRequired, WF::notLoggedInForCertificates, WF::notLoggedIn, WF::authUnavailable,
            WF::nativeNotAuthenticated, WF::nativeNoSession } },
    { { "TokenMissingError" },
        { WF::tokenNotFound, WF::tokenUnreachable, WF::nativeTokenNotFound, WF::nativeTokenUnreachable } },
    { { "CertificateNotFoundError" }, { WF::certificateNotFound, WF::thumbprintNotFound } },
    { { "WrongPINError" }, { WF::wrongPIN, WF::importWrongPIN, WF::nativeWrongPIN } },
    { { "PINLengthError" }, { WF::nativePINOutsideBounds } },
    { { "DialogTimedOutError", "DIALOG_TIMED_OUT" }, { WF::dialogTimedOut, WF::nativeDialogTimedOut } },
    { { "CancelledError" }, { WF::cancelled, WF::importCancelled, WF::nativeCancelled, WF::nativeLoginCancelled } },
    { { "ConsentDeniedError", "CONSENT_DENIED" }, { WF::consentDenied, WF::nativeConsentDenied } },
    { { "ConsentNotAnsweredError", "CONSENT_NOT_ANSWERED" }, { WF::consentUnanswered, WF::nativeConsentUnanswered } },
    { { "PINPausedError" }, { WF::pinPaused, WF::nativePINPaused } },
    { { "PINLockedError" }, { WF::pinLocked, WF::virtualTokenLocked, WF::nativePINLocked } },
    { { "BusyError" }, { WF::busy, WF::consentBusy, WF::nativeBusy, WF::nativeConsentBusy } },
    { { "TooLargeError" }, { WF::tooLarge, WF::nativeTooLarge } },
    { { "NotSupportedError" },
        { WF::clearTokenRefused, WF::importUnavailable, WF::commandsUnavailable, WF::nativeUnknownAction } },
    // A certificate list the token could not give is the token's failure, not "not found".
    { { "AgentFailureError" },
        { WF::managerUnavailable, WF::moduleError, WF::importTokenError, WF::noImportSession, WF::pfxWrongPassword,
            WF::certificateListFailed, WF::certificateServiceMissing, WF::signingFailed, WF::signingUnavailable,
            WF::importFailed, WF::nativeSignUnavailable, WF::nativeSignError, WF::nativeCertificatesUnavailable,
            WF::nativeCertificateError, WF::nativePKCS11Error, WF::nativeManagerUnavailable,
            WF::nativeAuthUnavailable } },
};

// Each failure's meaning, once; a row without one is named.
template <typename Failure, std::size_t N> std::map<Failure, Meaning> meaningsOf(const Group<Failure> (&groups)[N])
{
    std::map<Failure, Meaning> meanings;
    for (const Group<Failure>& group : groups) {
        for (const Failure failure : group.rows)
            EXPECT_TRUE(meanings.emplace(failure, group.meaning).second) << "a row in two groups: " << int(failure);
    }
    return meanings;
}

TEST(ModuleReading, EveryRowOfTheAgentIsReadAsTheConditionItMeans)
{
    if (runProcess({ "/usr/bin/env", "node", "--version" }).exitCode != 0)
        GTEST_SKIP() << "node is not installed";
    // The agent's own words for a hash the key does not sign, both ways round.
    const std::string rsaHash = hashMismatchWords("1.2.840.113549.1.1.1", CMSContent::digestGOST);
    const std::string ozdstHash = hashMismatchWords("1.2.860.1.7.3", CMSContent::digestSHA256);
    ASSERT_NE(rsaHash.find("RSA key signs a digest of SHA-256"), std::string::npos) << rsaHash;
    ASSERT_NE(ozdstHash.find("key signs a digest of GOST R 34.11-94"), std::string::npos) << ozdstHash;
    // The words a handler writes where the row holds a detail whose description gives no example.
    const std::map<HF, std::string> httpWords {
        { HF::cryptoHashMismatch, "Signing failed: " + rsaHash },
        { HF::apiMechanismRefused, "SHA-1 signatures are not made for web pages" },
        { HF::apiTokenUnreachable, PCSCService::stoppedText },
        { HF::authTokenUnreachable, PCSCService::missingText },
        { HF::cryptoTokenUnreachable, PCSCService::stoppedText },
        { HF::cryptoWrongPIN, "Wrong PIN" },
        { HF::cryptoCheckRefused, "INN does not match to selected certificate" },
    };
    const std::map<WF, std::string> webSocketWords {
        { WF::hashMismatch, ozdstHash },
        { WF::tokenUnreachable, PCSCService::missingText },
        { WF::nativeTokenUnreachable, PCSCService::stoppedText },
        { WF::wrongPIN, "Wrong PIN" },
        { WF::certificateListFailed, "The token could not be read. Remove it, insert it again and retry." },
    };
    const std::map<HF, Meaning> http = meaningsOf(httpGroups);
    const std::map<WF, Meaning> webSocket = meaningsOf(webSocketGroups);

    std::vector<Answer> answers;
    for (const HTTPErrorRow& row : httpErrorTable) {
        const auto [family, code] = httpFamilyOf(row);
        const auto given = httpWords.find(row.failure);
        const std::string words
            = realWords(row.text, row.detail, given != httpWords.end() ? given->second : std::string());
        const std::string name
            = "HTTP " + std::to_string(row.status) + " " + std::string(row.code) + " \"" + words + "\"";
        const auto meaning = http.find(row.failure);
        EXPECT_NE(meaning, http.end()) << "no meaning given for " << name;
        if (meaning != http.end())
            answers.push_back({ name, family, code, words, meaning->second });
    }
    for (const WebSocketErrorRow& row : webSocketErrorTable) {
        // A refused handshake opens no connection: the page hears only that it closed.
        if (row.envelope == WebSocketEnvelope::handshake)
            continue;
        const auto given = webSocketWords.find(row.failure);
        const std::string words
            = realWords(row.text, row.detail, given != webSocketWords.end() ? given->second : std::string());
        const bool command = row.envelope == WebSocketEnvelope::command;
        const std::string name
            = std::string(command ? "command " : "native action ") + std::string(row.code) + " \"" + words + "\"";
        const auto meaning = webSocket.find(row.failure);
        EXPECT_NE(meaning, webSocket.end()) << "no meaning given for " << name;
        if (meaning != webSocket.end())
            answers.push_back({ name, command ? "command" : "action", std::string(row.code), words, meaning->second });
    }
    const json read = moduleReading(answers);
    ASSERT_TRUE(read.is_array()) << read.dump();
    ASSERT_EQ(read.size(), answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Answer& answer = answers[i];
        SCOPED_TRACE(answer.row);
        EXPECT_EQ(read[i].value("error", ""), answer.meaning.error);
        EXPECT_EQ(read[i].value("code", ""), answer.meaning.code ? answer.meaning.code : answer.code);
    }
}

} // namespace
