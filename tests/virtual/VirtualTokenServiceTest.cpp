// The virtual-token service end to end: requests and issuance against a stub bank with a test CA,
// binding, signing checked with our engine, the lockout and PIN outcomes, PIN change and deletion.
#include "virtual/VirtualTokenService.h"

#include "Await.h"
#include "StubBank.h"
#include "TestCA.h"
#include "VirtualCMSCheck.h"
#include "core/Conversions.h"
#include "crypto/containers/OzDStPKCS12Parser.h"
#include "crypto/containers/PKCS10CSR.h"
#include "crypto/containers/PKCS12Builder.h"
#include "crypto/engine/OrvoHash.h"
#include "crypto/engine/OrvoLibrary.h"
#include "crypto/engine/OrvoSign.h"
#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"
#include "signing/OzDStCMS.h"
#include "signing/SigningService.h"
#include "signing/X509CertificateParser.h"
#include "store/ActiveSignCertStore.h"
#include "store/LocalPFXStorage.h"
#include "store/PINVerifier.h"
#include "store/SecretSealer.h"
#include "store/VirtualBlockStore.h"
#include "store/VirtualPinExpiryService.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/TestTime.h"
#include "token/PKCS11Error.h"
#include "virtual/KMSClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace orvo
{
namespace
{

using namespace std::chrono_literals;
using test::StubAnswer;
using test::StubRequest;
using test::verifiesWith;
using Kind = VirtualTokenService::SignOutcome::Kind;

constexpr const char* goodPIN = "Secret-1A";
constexpr const char* otherPIN = "Other+2B";
// Shorter than any PIN the new-PIN rules let a token have.
constexpr const char* shortPIN = "Ab-1";
constexpr const char* shortRefusal = "The PIN must have at least 6 characters; it was not tried on the token.";

SecretSealer testSealer()
{
    std::array<unsigned char, 32> key {};
    key.fill(0x33);
    return SecretSealer(key);
}

// The PIN window, answering from a script.
class ScriptedPrompt : public PINPrompt
{
public:
    QCoro::Task<PINInputResult> requestPIN(PINRequestContext context) override
    {
        ++calls;
        lastOrigin = context.origin;
        lastKey = context.key;
        lastFound = context.foundBeforePIN;
        lastChecks = bool(context.check);
        if (whileOpen)
            whileOpen();
        if (!typed.empty()) {
            // A person typing into the open window: each PIN is judged there until one passes.
            EXPECT_TRUE(context.check);
            while (!typed.empty()) {
                const std::string pin = typed.front();
                typed.pop_front();
                auto checking = context.check(pin);
                verdicts.push_back(co_await std::move(checking));
                if (verdicts.back().kind == PINCheck::Kind::accepted)
                    co_return PINInputResult::success(pin);
                // A lock ends the window's request, as the dialog does.
                if (verdicts.back().kind == PINCheck::Kind::locked)
                    co_return PINInputResult::pinLocked();
            }
            co_return PINInputResult::cancelled();
        }
        PINInputResult answer = answers.empty() ? PINInputResult::cancelled() : answers.front();
        if (!answers.empty())
            answers.pop_front();
        co_return answer;
    }
    std::deque<PINInputResult> answers;
    std::deque<std::string> typed; // when set, typed into the window in turn
    std::vector<PINCheck> verdicts;
    int calls = 0;
    std::string lastOrigin;
    PINKeyDescription lastKey;
    std::optional<PINCheck> lastFound; // what the window opened to say, with nothing to type
    bool lastChecks = false; // the window judges what is typed
    std::function<void()> whileOpen; // runs while the window is open, before it answers
};

class VirtualTokenServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto& settings = SettingsStore::shared();
        settings.setValue(Settings::kmsBankURL.key, QString::fromStdString(bank.url("/")));
        settings.setValue(Settings::kmsToken.key, "T-1");
        service.setPINPrompt(&prompt);
        activeStore.clear();
        bank.on("/api/check_user", [this](const StubRequest&) {
            nlohmann::json reply { { "status", "success" },
                { "user", { { "user_id", 4242 }, { "subject", userSubject } } } };
            return StubAnswer { 200, reply.dump() };
        });
        bank.on("/api/get_certificate_ibank", [this](const StubRequest& request) { return issue(request); });
        bank.on("/api/set_cert_status", [](const StubRequest&) { return StubAnswer { 200, "" }; });
    }
    void TearDown() override { SettingsStore::shared().remove(Settings::kmsBankURL.key); }

    StubAnswer issue(const StubRequest& request)
    {
        const auto fields = request.formFields();
        if (issuance.status != "success")
            return { 200, nlohmann::json { { "status", issuance.status }, { "message", issuance.message } }.dump() };
        nlohmann::json reply { { "status", "success" }, { "mode", issuance.mode }, { "request_id", 55 } };
        if (issuance.withCertificate) {
            const Bytes csr = *base64Data(fields.at("csr"));
            const Bytes certificate = issuance.foreignKey ? ca.issue(csr, *base64Data(foreignRequest()), serialHex)
                                                          : ca.issue(csr, serialHex);
            reply["certificate_base64"] = base64String(certificate);
            reply["serialnumber"] = serialHex;
        }
        return { 200, reply.dump() };
    }
    std::string foreignRequest() const { return PKCS10CSR::generate({ "Stranger" }).derBase64; }

    // A token issued in auto mode with `pin`; answers its row.
    VirtualTokenRecord issueToken(const std::string& pin = goodPIN)
    {
        auto task
            = service.issueViaKMS(VirtualTokenService::KMSConfig::current(), "+998901234567", "123456789", "pass", pin);
        const auto outcome = test::await(std::move(task));
        EXPECT_TRUE(outcome.value) << test::describe(outcome.error);
        return store.findByCertSN(outcome.value ? outcome.value->serial : "").value_or(VirtualTokenRecord {});
    }
    VirtualTokenService::SignOutcome sign(std::string thumb, std::string serial, std::optional<std::string> pin,
        bool silent = false, bool detached = false, PINRequestContext context = {})
    {
        auto task = service.sign(thumb, serial, pin, silent, data, detached, context);
        return *test::await(std::move(task)).value;
    }
    // A token made from a request of its own and bound with `pin`, without the bank; answers its row.
    VirtualTokenRecord bindToken(const std::string& serial, const std::string& pin = goodPIN)
    {
        const auto request = service.createCSR({ "Holder " + serial }, false);
        const Bytes certificate = ca.issue(*base64Data(request.csr), serial);
        auto task = service.bindIssuedCert(request.container, base64String(certificate), pin);
        const auto bound = test::await(std::move(task));
        EXPECT_TRUE(bound.value) << test::describe(bound.error);
        return store.findByContainer(request.container).value_or(VirtualTokenRecord {});
    }
    Bytes certificateOf(const VirtualTokenRecord& row) const { return *base64Data(row.certB64.value_or("")); }
    // The PKCS#12 of an entry as pfx_storage.dat holds it.
    Bytes keptFileOnDisk(const std::string& thumbprint) const
    {
        const Bytes text = folder.read("pfx_storage.dat");
        for (const auto& entry : nlohmann::json::parse(text.begin(), text.end()))
            if (entry.value("thumbprint", "") == thumbprint)
                return base64Data(entry.value("data", "")).value_or(Bytes {});
        return {};
    }
    int attempts(const std::string& serial) { return blocks.info(serial).wrongAttempts; }
    std::vector<std::string> reportedActions()
    {
        std::vector<std::string> actions;
        for (const auto& request : bank.requests())
            if (request.path == "/api/set_cert_status") {
                const std::string marker = "name=\"action\"\r\n\r\n";
                const auto from = request.body.find(marker) + marker.size();
                actions.push_back(request.body.substr(from, request.body.find("\r\n", from) - from));
            }
        return actions;
    }
    // Waits until the bank has received `count` status reports (they are sent in the background),
    // then a little longer, so that one too many would show.
    void awaitReports(std::size_t count)
    {
        QSignalSpy spy(&kms, &KMSClient::certStatusReported);
        while (reportedActions().size() < count && spy.wait(orvo::test::scaledMs(5000))) { }
        spy.wait(orvo::test::scaledMs(200));
    }

    struct Issuance {
        std::string status = "success";
        std::string mode = "auto";
        std::string message;
        bool withCertificate = true;
        bool foreignKey = false;
    } issuance;
    nlohmann::json userSubject { { "commonName", "ALIYEV VALI" }, { "surName", "ALIYEV" }, { "locality", "Toshkent" },
        { "country", "UZ" }, { "uzINN", "123456789" }, { "uzPINFL", "31234567890123" } };
    std::string serialHex = "7A01B2C3";
    Bytes data = asData("payment order 17");

    test::TempDir folder { "orvo-vtservice" };
    test::StubBank bank;
    test::TestCA ca;
    std::atomic<std::chrono::system_clock::time_point> now { std::chrono::system_clock::now() };
    KMSClient kms;
    VirtualTokenStore store { folder / "request.db", testSealer() };
    VirtualBlockStore blocks { folder / "virtual_block.db",
        [this](const std::string& sn, const std::string& action) { kms.notifyCertStatusFireAndForget(sn, action); },
        [this] { return now.load(); } };
    VirtualPinExpiryService pinAge { SettingsStore::shared() };
    ActiveSignCertStore activeStore { SettingsStore::shared() };
    LocalPFXStorage pfx { folder / "pfx_storage.dat", testSealer(), "Lq7vR2pXe" };
    SigningService signer { pfx };
    VirtualTokenService service { { store, blocks, pinAge, activeStore, pfx, signer, kms } };
    ScriptedPrompt prompt;
};

TEST_F(VirtualTokenServiceTest, ARequestNeedsItsMandatoryFieldsAndGetsANewContainer)
{
    const VirtualTokenService::Draft full { "CN", "Street", "City", "State", "UZ", "a@b.example", "Org", "Unit", "",
        "" };
    struct Case {
        std::string VirtualTokenService::Draft::*field;
        const char* name;
    };
    const Case cases[] = {
        { &VirtualTokenService::Draft::commonName, "CommonString" },
        { &VirtualTokenService::Draft::street, "StreetString" },
        { &VirtualTokenService::Draft::locality, "LocalityString" },
        { &VirtualTokenService::Draft::state, "StateString" },
        { &VirtualTokenService::Draft::country, "CountryString" },
        { &VirtualTokenService::Draft::email, "EmailString" },
        { &VirtualTokenService::Draft::organisation, "OrganisationString" },
        { &VirtualTokenService::Draft::organisationUnit, "OrganisationUnitString" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTokenService::Draft draft = full;
        draft.*c.field = "";
        try {
            service.createCSR(draft, true);
            ADD_FAILURE() << "accepted";
        } catch (const VTError& error) {
            EXPECT_EQ(error.kind(), VTError::Kind::missingField);
            EXPECT_EQ(error.what(), "The mandatory field '" + std::string(c.name) + "' does not have a value.");
            EXPECT_EQ(error.apiField(), c.name);
        }
    }
    EXPECT_TRUE(store.all().empty());

    const auto first = service.createCSR(VirtualTokenService::Draft {}, false);
    const auto second = service.createCSR(full, true, "https://bank.example/");
    for (const auto& made : { first, second }) {
        EXPECT_EQ(made.container.size(), 16u);
        EXPECT_EQ(made.container.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
    }
    EXPECT_NE(first.container, second.container);
    const auto row = store.findByContainer(second.container);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->bank, "https://bank.example/");
    EXPECT_EQ(row->csr, second.csr);
    EXPECT_EQ(row->privKey.size(), 32u);
    EXPECT_EQ(store.findByContainer(first.container)->bank, "manual");
}

TEST_F(VirtualTokenServiceTest, IssuanceEndToEndGivesAnActiveToken)
{
    const VirtualTokenRecord row = issueToken();
    ASSERT_EQ(bank.requests().size(), 2u);
    EXPECT_EQ(bank.requests()[0].formFields(),
        (std::map<std::string, std::string> {
            { "inn", "123456789" }, { "phone", "+998901234567" }, { "password", "pass" }, { "token", "T-1" } }));
    const auto issueFields = bank.requests()[1].formFields();
    EXPECT_EQ(issueFields.at("tokenType"), "virtual");
    EXPECT_EQ(issueFields.at("platform"), "linux");
    EXPECT_EQ(issueFields.at("cn"), "ALIYEV VALI");
    EXPECT_EQ(issueFields.at("user_id"), "4242");
    EXPECT_EQ(issueFields.at("csr"), row.csr);
    EXPECT_FALSE(issueFields.at("os_version").empty());

    EXPECT_EQ(row.status, 1);
    EXPECT_EQ(row.bank, bank.url("/"));
    EXPECT_EQ(row.uzinn, "123456789");
    const CertificateInfo info = X509CertificateParser::parse(certificateOf(row), "virtual");
    EXPECT_EQ(row.certSN, info.serialNumber);
    EXPECT_EQ(row.certSN, serialHex);
    EXPECT_EQ(row.certThumb, info.thumbprint);
    EXPECT_TRUE(PINVerifier::isCurrent(*row.pinSHA1)); // salted, never the bare hash
    EXPECT_EQ(PINVerifier::check(goodPIN, *row.pinSHA1), PINVerifier::Match::current);
    EXPECT_EQ(pinAge.daysLeft(serialHex), 90);

    const auto kept = pfx.getPFX(info.thumbprint);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->label, info.subject);
    EXPECT_EQ(OzDStPKCS12Parser::extractPrivateKey(kept->data, kept->password).size(), 32u);

    // The file has a password of its own, sealed in the store: the shipped one opens nothing.
    EXPECT_EQ(kept->password.size(), 24u);
    EXPECT_NE(kept->password, AppConfig::pkcs12DefaultPassword());
    const Bytes onDisk = keptFileOnDisk(info.thumbprint);
    EXPECT_EQ(onDisk, kept->data);
    folder.write("issued.p12", onDisk);
    const auto refused = test::runProcess({ "/usr/bin/openssl", "pkcs12", "-in", (folder / "issued.p12").string(),
        "-noout", "-passin", "pass:" + AppConfig::pkcs12DefaultPassword() });
    EXPECT_NE(refused.exitCode, 0) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("Mac verify error"), std::string::npos) << refused.err;
    const auto opened = test::runProcess({ "/usr/bin/openssl", "pkcs12", "-in", (folder / "issued.p12").string(),
        "-noout", "-passin", "pass:" + kept->password });
    EXPECT_EQ(opened.err.find("Mac verify error"), std::string::npos) << opened.err;
}

TEST_F(VirtualTokenServiceTest, IssuanceOutcomesAndWhatTheyLeaveBehind)
{
    struct Case {
        const char* what;
        Issuance issuance;
        nlohmann::json subject;
        std::string pin;
        bool existingRowAtThisBank;
        // expected
        std::optional<VirtualTokenService::IssueOutcome::Kind> outcome;
        std::string error; // what() of the thrown error
        std::vector<std::string> paths; // requests that reached the bank
        std::size_t rowsAfter;
    };
    const nlohmann::json subject = userSubject;
    nlohmann::json noName = subject;
    noName["commonName"] = "";
    nlohmann::json noINN = subject;
    noINN["uzINN"] = "";
    const std::vector<std::string> both { "/api/check_user", "/api/get_certificate_ibank" };
    const Case cases[] = {
        { "manual mode", { "success", "manual" }, subject, goodPIN, false,
            VirtualTokenService::IssueOutcome::Kind::pending, "", both, 1 },
        { "auto without a certificate", { "success", "auto", "", false }, subject, goodPIN, false,
            VirtualTokenService::IssueOutcome::Kind::pending, "", both, 1 },
        { "refused with a message", { "declined", "", "Limit reached" }, subject, goodPIN, false, std::nullopt,
            "CSR generation failed: Limit reached", both, 0 },
        { "refused without a message", { "declined" }, subject, goodPIN, false, std::nullopt,
            "CSR generation failed: Issuance failed (status=declined)", both, 0 },
        { "no subject", {}, noName, goodPIN, false, std::nullopt,
            "CSR generation failed: The bank did not return a subject. Check phone / INN / password.",
            { "/api/check_user" }, 0 },
        { "weak PIN: the bank is never asked", {}, subject, "weakpin", false, std::nullopt,
            "PIN must contain at least 1 uppercase letter (A-Z)", {}, 0 },
        { "same INN at this bank", {}, subject, goodPIN, true, std::nullopt,
            "A virtual certificate for this INN already exists at this bank. Delete the existing one before requesting "
            "a new one.",
            { "/api/check_user" }, 1 },
        { "same name at this bank when the bank gives no INN", {}, noINN, goodPIN, true, std::nullopt,
            "A virtual certificate for this INN already exists at this bank. Delete the existing one before requesting "
            "a new one.",
            { "/api/check_user" }, 1 },
        { "certificate for another key", { "success", "auto", "", true, true }, subject, goodPIN, false, std::nullopt,
            "CSR generation failed: The issued certificate does not carry the key of this request.", both, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& row : store.all())
            store.deleteByContainer(row.container);
        bank.clearRequests();
        issuance = c.issuance;
        userSubject = c.subject;
        if (c.existingRowAtThisBank)
            store.insertPending("Existing00000001", "ALIYEV VALI", "123456789", "CSR", {}, "d", bank.url("/"));
        store.insertPending("OtherBank0000001", "ALIYEV VALI", "123456789", "CSR", {}, "d", "https://other.example/");
        const auto pfxBefore = pfx.getAllStoredPFX().size();

        auto task = service.issueViaKMS(VirtualTokenService::KMSConfig::current(), "+99890", "999", "pw", c.pin);
        const auto result = test::await(std::move(task));
        if (c.outcome) {
            ASSERT_TRUE(result.value) << test::describe(result.error);
            EXPECT_EQ(result.value->kind, *c.outcome);
            EXPECT_EQ(result.value->requestID, "55");
            EXPECT_EQ(store.findByContainer(result.value->container)->status, 0);
        } else {
            EXPECT_EQ(test::describe(result.error), c.error);
        }
        std::vector<std::string> paths;
        for (const auto& request : bank.requests())
            paths.push_back(request.path);
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(store.all().size() - 1, c.rowsAfter); // the other bank's row always stays
        EXPECT_EQ(pfx.getAllStoredPFX().size(), pfxBefore);
    }
}

TEST_F(VirtualTokenServiceTest, BindingRefusals)
{
    const auto request = service.createCSR({ "Bound Person" }, false);
    const Bytes certificate = ca.issue(*base64Data(request.csr), "0B0B");
    const std::string certB64 = base64String(certificate);
    struct Case {
        const char* what;
        std::string container;
        std::string certB64;
        std::string pin;
        VTError::Kind kind;
        std::string description;
    };
    const Case cases[] = {
        { "not Base64", request.container, "%%%", goodPIN, VTError::Kind::invalidCertificate,
            "The CA returned an invalid certificate." },
        { "Base64 that is not a certificate", request.container, base64String(asData("not a certificate")), goodPIN,
            VTError::Kind::invalidCertificate, "The CA returned an invalid certificate." },
        { "a certificate with bytes after it", request.container, base64String(certificate) + "AAAA", goodPIN,
            VTError::Kind::invalidCertificate, "The CA returned an invalid certificate." },
        { "unknown container", "NoSuchContainer1", certB64, goodPIN, VTError::Kind::pendingNotFound,
            "No pending virtual key for container NoSuchContainer1. Call getVirtualCSR first." },
        { "weak PIN", request.container, certB64, "Abc123", VTError::Kind::weakPIN,
            "PIN must contain at least 1 special character (*, -, =, +)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto task = service.bindIssuedCert(c.container, c.certB64, c.pin);
        const auto error = test::thrown<VTError>(test::await(std::move(task)).error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->what(), c.description);
        EXPECT_EQ(store.findByContainer(request.container)->status, 0);
        EXPECT_TRUE(pfx.getAllStoredPFX().empty());
    }

    auto bind = service.bindIssuedCert(request.container, certB64, goodPIN);
    const auto bound = test::await(std::move(bind));
    EXPECT_EQ(bound.value, "0B0B") << test::describe(bound.error);
    // A second binding would set a new PIN without the old one.
    auto again = service.bindIssuedCert(request.container, certB64, otherPIN);
    const auto refused = test::thrown<VTError>(test::await(std::move(again)).error);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), VTError::Kind::pendingNotFound);
    EXPECT_EQ(
        PINVerifier::check(goodPIN, *store.findByContainer(request.container)->pinSHA1), PINVerifier::Match::current);
}

TEST_F(VirtualTokenServiceTest, SignsWithTheTokenKeyAttachedAndDetached)
{
    const VirtualTokenRecord row = issueToken();
    std::string colons;
    for (std::size_t i = 0; i < row.certThumb->size(); i += 2)
        colons += (i ? ":" : "") + row.certThumb->substr(i, 2);
    std::transform(colons.begin(), colons.end(), colons.begin(), [](unsigned char c) { return char(std::tolower(c)); });

    for (const bool detached : { false, true }) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        const auto outcome = sign(colons, "", std::string(goodPIN), false, detached);
        ASSERT_EQ(outcome.kind, Kind::success) << outcome.message;
        EXPECT_EQ(outcome.certificate->thumbprint, *row.certThumb);
        EXPECT_EQ(outcome.certificate->tokenID, "virtual");
        EXPECT_TRUE(verifiesWith(outcome.signedData, data, detached, certificateOf(row)));
    }
    // A digest the requester computed stands for the data: the detached CMS is the data's. One of
    // another length is no GOST R 34.11-94 digest and is not signed.
    OrvoLibrary::initialize();
    const Bytes digest = OrvoHash::hash(data);
    for (const Bytes& given : { digest, Bytes(digest.begin(), digest.end() - 1), Bytes(48, 0x5A) }) {
        SCOPED_TRACE(given.size());
        auto task = service.sign(colons, "", std::string(goodPIN), false, given, CMSContent::digest());
        const auto outcome = *test::await(std::move(task)).value;
        if (given.size() != digest.size()) {
            EXPECT_EQ(outcome.kind, Kind::signingFailed);
            continue;
        }
        ASSERT_EQ(outcome.kind, Kind::success) << outcome.message;
        EXPECT_TRUE(verifiesWith(outcome.signedData, data, true, certificateOf(row)));
    }
    EXPECT_EQ(prompt.calls, 0);
}

TEST_F(VirtualTokenServiceTest, WhichRowASignatureRequestFinds)
{
    const VirtualTokenRecord row = issueToken();
    const auto pending = service.createCSR({ "Pending" }, false);
    store.insertPending("Colons0000000001", "X", "", "CSR", {}, "d", "manual");
    store.bindCert("Colons0000000001", "not base64 %%", "AA:BB", "FFFF", "");
    struct Case {
        const char* what;
        std::string thumb;
        std::string serial;
        std::optional<ActiveSignCertStore::Active> active;
        Kind expected;
    };
    const Case cases[] = {
        { "serial as given", "", *row.certSN, std::nullopt, Kind::success },
        { "serial is not normalised", "", "7a:01:b2:c3", std::nullopt, Kind::notApplicable },
        { "colons alone are no serial, no active", "", ":::", std::nullopt, Kind::notApplicable },
        { "unknown thumbprint does not fall back", "00FF", "", ActiveSignCertStore::Active { "", *row.certThumb, true },
            Kind::notApplicable },
        { "nothing named: the active virtual certificate", "", "",
            ActiveSignCertStore::Active { "", *row.certThumb, true }, Kind::success },
        { "nothing named: an active hardware certificate", "", "",
            ActiveSignCertStore::Active { "", *row.certThumb, false }, Kind::notApplicable },
        { "a pending row", "", pending.container, std::nullopt, Kind::notApplicable },
        { "a certificate that is not Base64", "FFFF", "", std::nullopt, Kind::notApplicable },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.active)
            activeStore.setActive(c.active->serialNumber, c.active->thumbprint, c.active->isVirtual);
        else
            activeStore.clear();
        EXPECT_EQ(sign(c.thumb, c.serial, std::string(goodPIN)).kind, c.expected);
    }
}

TEST_F(VirtualTokenServiceTest, PINOutcomesOfASignatureRequest)
{
    const VirtualTokenRecord row = issueToken();
    const std::string serial = *row.certSN;
    struct Case {
        const char* what;
        std::optional<std::string> pin;
        bool silent;
        std::deque<PINInputResult> window;
        Kind expected;
        std::string message;
        int windows;
        int attemptsAfter;
    };
    const Case cases[] = {
        { "silent without a PIN", std::nullopt, true, {}, Kind::pinRequired, "", 0, 0 },
        { "silent with the PIN", std::string(goodPIN), true, {}, Kind::success, "", 0, 0 },
        { "the window is cancelled", std::nullopt, false, { PINInputResult::cancelled() }, Kind::cancelled, "", 1, 0 },
        { "an empty PIN in the window", std::string(""), false, { PINInputResult::success("") }, Kind::pinRequired, "",
            1, 0 },
        { "a PIN shorter than the token's can be", std::string(shortPIN), false, {}, Kind::pinOutsideBounds,
            shortRefusal, 0, 0 },
        { "a wrong PIN", std::string(otherPIN), false, {}, Kind::wrongPIN,
            "Неверный PIN. Осталось попыток: 2. После исчерпания попыток токен будет заблокирован на 15 минут.", 0, 1 },
        { "the PIN typed in the window", std::nullopt, false, { PINInputResult::success(goodPIN) }, Kind::success, "",
            1, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prompt.calls = 0;
        prompt.answers = c.window;
        const auto outcome = sign("", serial, c.pin, c.silent, false, { "https://bank.example" });
        EXPECT_EQ(outcome.kind, c.expected);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(prompt.calls, c.windows);
        EXPECT_EQ(attempts(serial), c.attemptsAfter);
    }
    EXPECT_EQ(prompt.lastOrigin, "https://bank.example");
}

// The window names the virtual token's certificate and judges each typed PIN while it stays
// open: the tries left, then the lock and its minutes; a PIN it passed is not counted again.
TEST_F(VirtualTokenServiceTest, TheWindowJudgesTypedPINsAndNamesTheKey)
{
    const VirtualTokenRecord row = issueToken();
    const std::string serial = *row.certSN;
    const auto summary = [](const std::vector<PINCheck>& verdicts) {
        std::vector<std::string> out;
        for (const PINCheck& v : verdicts) {
            out.push_back(std::to_string(int(v.kind)) + "/" + (v.triesLeft ? std::to_string(*v.triesLeft) : "-") + "/"
                + (v.lockedMinutes ? std::to_string(*v.lockedMinutes) : "-"));
        }
        return out;
    };
    const std::string accepted = "0/-/-";

    prompt.typed = { std::string(shortPIN), std::string(otherPIN), std::string(otherPIN), std::string(goodPIN) };
    EXPECT_EQ(sign("", serial, std::nullopt).kind, Kind::success);
    EXPECT_EQ(summary(prompt.verdicts), (std::vector<std::string> { "5/-/-", "1/2/-", "1/1/-", accepted }))
        << "the short PIN is refused with the bounds and not counted";
    EXPECT_EQ(prompt.verdicts.front().bounds.minimum, 6u);
    EXPECT_EQ(attempts(serial), 0) << "the right PIN ends the count, and is not judged twice";
    EXPECT_EQ(prompt.lastKey.store, PINKeyDescription::Store::virtualToken);
    EXPECT_NE(prompt.lastKey.holder.find("ALIYEV VALI"), std::string::npos) << prompt.lastKey.holder;
    EXPECT_TRUE(prompt.lastKey.validUntil.has_value());

    // The third wrong PIN locks the token: the window says so with the minutes and ends, and the
    // request hears the lock, never a cancel; the right PIN is never asked for.
    prompt.verdicts.clear();
    prompt.typed = { std::string(otherPIN), std::string(otherPIN), std::string(otherPIN), std::string(goodPIN) };
    const auto locked = sign("", serial, std::nullopt);
    EXPECT_EQ(locked.kind, Kind::blocked);
    EXPECT_EQ(locked.lock, (VirtualBlockInfo { 0, true, 15, false }));
    EXPECT_EQ(summary(prompt.verdicts), (std::vector<std::string> { "1/2/-", "1/1/-", "2/-/15" }));
    // Locked already: no window at all.
    prompt.calls = 0;
    prompt.typed = { std::string(goodPIN) };
    EXPECT_EQ(sign("", serial, std::nullopt).kind, Kind::blocked);
    EXPECT_EQ(prompt.calls, 0);
    prompt.typed.clear();
}

// A lock found before any PIN is answered at once to a trusted requester; to one the user did not
// trust, it is first said in the window, which names the key and asks for nothing, and answered once
// the user closed it, with the minutes left then. Nothing is judged or counted either way, and an
// unlocked token's window asks for the PIN as for anyone.
TEST_F(VirtualTokenServiceTest, ALockFoundBeforeAnyPINIsShownFirstWhereAsked)
{
    using Found = VirtualTokenService::FoundBeforePIN;
    const VirtualTokenRecord row = issueToken();
    const std::string serial = *row.certSN;
    for (int i = 0; i < 3; ++i)
        sign("", serial, std::string(otherPIN));
    const VirtualBlockInfo lock { 0, true, 15, false };
    ASSERT_EQ(blocks.info(serial), lock);
    const struct {
        const char* what;
        Found found;
        bool silent;
        std::optional<std::string> pin;
        std::deque<PINInputResult> window;
        std::chrono::minutes whileOpen; // how long the window stays open
        int windows;
        VirtualBlockInfo answered;
    } cases[] = {
        { "at once", Found::answeredAtOnce, false, std::nullopt, {}, 0min, 0, lock },
        { "at once, with the right PIN", Found::answeredAtOnce, true, std::string(goodPIN), {}, 0min, 0, lock },
        { "shown first, closed", Found::shownFirst, false, std::nullopt, { PINInputResult::pinLocked() }, 0min, 1,
            lock },
        { "shown first, the page gone", Found::shownFirst, false, std::nullopt, { PINInputResult::cancelled() }, 0min,
            1, lock },
        { "shown first, closed 5 minutes later", Found::shownFirst, false, std::nullopt,
            { PINInputResult::pinLocked() }, 5min, 1, { 0, true, 10, false } },
        { "a silent request cannot be shown anything", Found::shownFirst, true, std::nullopt, {}, 0min, 0, lock },
    };
    const auto start = now.load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        now = start;
        prompt.calls = 0;
        prompt.answers = c.window;
        prompt.lastFound.reset();
        prompt.whileOpen = [this, minutes = c.whileOpen] { now = now.load() + minutes; };
        auto task = service.sign("", serial, c.pin, c.silent, data, false, { "https://shop.example" }, {}, c.found);
        const auto outcome = *test::await(std::move(task)).value;
        EXPECT_EQ(outcome.kind, Kind::blocked);
        EXPECT_EQ(outcome.lock, c.answered);
        EXPECT_EQ(prompt.calls, c.windows);
        if (c.windows > 0) {
            ASSERT_TRUE(prompt.lastFound);
            EXPECT_EQ(prompt.lastFound->kind, PINCheck::Kind::locked);
            EXPECT_EQ(prompt.lastFound->lockedMinutes, 15) << "the lock as found when the window opened";
            EXPECT_FALSE(prompt.lastChecks) << "nothing is typed, so nothing is judged";
            EXPECT_EQ(prompt.lastOrigin, "https://shop.example");
            EXPECT_EQ(prompt.lastKey.store, PINKeyDescription::Store::virtualToken);
            EXPECT_NE(prompt.lastKey.holder.find("ALIYEV VALI"), std::string::npos) << prompt.lastKey.holder;
        }
        EXPECT_EQ(blocks.info(serial).wrongAttempts, 0) << "nothing counted";
    }
    // The lock ended while its window was open: the page hears it as the user saw it.
    prompt.whileOpen = [this] { now = now.load() + 16min; };
    now = start;
    prompt.answers = { PINInputResult::pinLocked() };
    auto ended = service.sign("", serial, std::nullopt, false, data, false, {}, {}, Found::shownFirst);
    EXPECT_EQ(test::await(std::move(ended)).value->lock, lock);
    prompt.whileOpen = nullptr;
    // Once it has ended, the window asks for the PIN.
    prompt.calls = 0;
    prompt.answers = { PINInputResult::success(goodPIN) };
    auto unlocked = service.sign("", serial, std::nullopt, false, data, false, {}, {}, Found::shownFirst);
    EXPECT_EQ(test::await(std::move(unlocked)).value->kind, Kind::success);
    EXPECT_EQ(prompt.calls, 1);
    EXPECT_FALSE(prompt.lastFound);
}

TEST_F(VirtualTokenServiceTest, TheLockoutLadderEndsInAWipe)
{
    const VirtualTokenRecord row = issueToken();
    const std::string serial = *row.certSN;
    activeStore.setActive(serial, *row.certThumb, true);
    const std::string permanent = "Виртуальный токен заблокирован. Доступ закрыт, обратитесь в банк.";
    for (int block = 1; block <= 3; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        sign("", serial, std::string(otherPIN));
        sign("", serial, std::string(otherPIN));
        // The wrong PIN that begins a block is answered as the lock.
        const auto third = sign("", serial, std::string(otherPIN));
        EXPECT_EQ(third.kind, Kind::blocked);
        EXPECT_EQ(third.lock, (VirtualBlockInfo { 0, true, block < 3 ? 15 : 0, block == 3 }));
        if (block < 3) {
            EXPECT_EQ(third.message, "Виртуальный токен заблокирован. Осталось 15 мин");
            // Blocked: even the right PIN is not looked at, and no window opens.
            const auto blocked = sign("", serial, std::nullopt);
            EXPECT_EQ(blocked.kind, Kind::blocked);
            EXPECT_EQ(prompt.calls, 0);
            EXPECT_EQ(sign("", serial, std::string(goodPIN)).kind, Kind::blocked);
            now = now.load() + 16min;
        } else {
            EXPECT_EQ(third.message, permanent);
        }
    }
    // The token and its key are gone, and so is the active choice.
    EXPECT_FALSE(store.findByCertSN(serial));
    EXPECT_FALSE(pfx.getPFX(*row.certThumb));
    EXPECT_EQ(activeStore.current(), std::nullopt);
    EXPECT_EQ(sign("", serial, std::string(goodPIN)).kind, Kind::notApplicable);
    awaitReports(3);
    EXPECT_EQ(reportedActions(), (std::vector<std::string> { "temporary_block", "temporary_block", "revoke" }));
}

TEST_F(VirtualTokenServiceTest, ARightPINAfterABlockTellsTheBankItEnded)
{
    const VirtualTokenRecord row = issueToken();
    for (int i = 0; i < 3; ++i)
        sign("", *row.certSN, std::string(otherPIN));
    now = now.load() + 15min + 1s;
    EXPECT_EQ(sign("", *row.certSN, std::string(goodPIN)).kind, Kind::success);
    awaitReports(2);
    EXPECT_EQ(reportedActions(), (std::vector<std::string> { "temporary_block", "unblocked" }));
}

// A bare SHA-1 came from a store another program wrote, whose PIN rules are not known here: any
// PIN but an empty one is judged against it. The right PIN replaces it with a salted verifier when
// it keeps the rules' lengths, which every salted verifier stands for; a shorter one keeps its bare
// hash, or it would be refused unjudged from then on.
TEST_F(VirtualTokenServiceTest, AnOlderBareHashIsAcceptedAndReplacedWhenItsPINKeepsTheRules)
{
    const VirtualTokenRecord row = issueToken();
    const std::string serial = *row.certSN;
    for (const char* pin : { goodPIN, "1234" }) {
        SCOPED_TRACE(pin);
        store.updatePIN(serial, VirtualTokenService::sha1Hex(pin));
        EXPECT_EQ(sign("", serial, std::string("12")).kind, Kind::wrongPIN) << "judged, however short";
        EXPECT_EQ(attempts(serial), 1);
        EXPECT_EQ(*store.findByCertSN(serial)->pinSHA1, VirtualTokenService::sha1Hex(pin));
        EXPECT_EQ(sign("", serial, std::string(pin)).kind, Kind::success);
        const std::string kept = *store.findByCertSN(serial)->pinSHA1;
        const bool keepsTheRules = std::string(pin) == goodPIN;
        EXPECT_EQ(PINVerifier::isCurrent(kept), keepsTheRules);
        EXPECT_EQ(
            PINVerifier::check(pin, kept), keepsTheRules ? PINVerifier::Match::current : PINVerifier::Match::legacy);
        EXPECT_EQ(sign("", serial, std::string(pin)).kind, Kind::success) << "and it signs again";
    }
    EXPECT_EQ(VirtualTokenService::sha1Hex("Abc-123"), "b86234f7dfdc68e85ee9ce1e406c5d27f856b365");
}

TEST_F(VirtualTokenServiceTest, ASigningFailureAfterTheRightPIN)
{
    const VirtualTokenRecord row = issueToken();
    sign("", *row.certSN, std::string(otherPIN));
    // Neither the kept file nor a key to make it again.
    pfx.removePFX(*row.certThumb);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder / "request.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(
            sqlite3_exec(db, "UPDATE request SET privkey = 'sealed:v1:AAAA';", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const auto outcome = sign("", *row.certSN, std::string(goodPIN));
    EXPECT_EQ(outcome.kind, Kind::signingFailed);
    EXPECT_NE(outcome.message.find(*row.certThumb), std::string::npos) << outcome.message;
    EXPECT_EQ(attempts(*row.certSN), 0);
}

// Signatures after the token changes, its key already kept from a first one: the PIN in force
// decides, a deleted token signs nothing, and a token issued again signs with its new key.
TEST_F(VirtualTokenServiceTest, SignaturesFollowTheTokenThroughChanges)
{
    const VirtualTokenRecord row = issueToken();
    const std::string serial = *row.certSN;
    ASSERT_EQ(sign("", serial, std::string(goodPIN)).kind, Kind::success);

    auto change = service.changePIN(row, goodPIN, otherPIN);
    ASSERT_EQ(test::await(std::move(change)).value->kind, VirtualTokenService::ChangePINResult::Kind::changed);
    EXPECT_EQ(sign("", serial, std::string(goodPIN)).kind, Kind::wrongPIN);
    EXPECT_EQ(attempts(serial), 1);
    const auto changed = sign("", serial, std::string(otherPIN));
    ASSERT_EQ(changed.kind, Kind::success) << changed.message;
    EXPECT_TRUE(verifiesWith(changed.signedData, data, false, certificateOf(row)));

    ASSERT_EQ(service.deleteToken(row, std::string(otherPIN)).kind, VirtualTokenService::DeleteResult::Kind::deleted);
    EXPECT_EQ(sign("", serial, std::string(otherPIN)).kind, Kind::notApplicable);
    EXPECT_THROW(signer.signCMS(data, false, *row.certThumb), PKCS11Error);

    serialHex = "7A01B2C4";
    const VirtualTokenRecord again = issueToken();
    ASSERT_NE(again.certThumb, row.certThumb);
    const auto reissued = sign("", *again.certSN, std::string(goodPIN));
    ASSERT_EQ(reissued.kind, Kind::success) << reissued.message;
    EXPECT_TRUE(verifiesWith(reissued.signedData, data, false, certificateOf(again)));
    EXPECT_FALSE(verifiesWith(reissued.signedData, data, false, certificateOf(row)));
}

TEST_F(VirtualTokenServiceTest, ChangingThePIN)
{
    using Change = VirtualTokenService::ChangePINResult;
    const VirtualTokenRecord row = issueToken();
    const std::string serial = *row.certSN;
    VirtualTokenRecord noVerifier = row;
    noVerifier.pinSHA1.reset();
    struct Case {
        const char* what;
        VirtualTokenRecord record;
        std::string oldPin;
        std::string newPin;
        Change expected;
        int attemptsAfter;
    };
    PINBounds rules;
    rules.minimum = 6;
    const Case cases[] = {
        { "no verifier", noVerifier, goodPIN, otherPIN, { Change::Kind::notFound }, 0 },
        { "an old PIN shorter than the token's can be", row, shortPIN, otherPIN,
            { Change::Kind::oldPinOutsideBounds, shortRefusal, {}, rules }, 0 },
        { "wrong old PIN and a weak new one", row, "Wrong-9Z", "weak", { Change::Kind::wrongOldPin }, 1 },
        { "right old PIN and a weak new one", row, goodPIN, "weak",
            { Change::Kind::invalid, "PIN must contain at least 6 characters" }, 0 },
        { "the same PIN again", row, goodPIN, goodPIN,
            { Change::Kind::invalid, "New PIN must be different from old one" }, 0 },
        { "a good change", row, goodPIN, otherPIN, { Change::Kind::changed }, 0 },
        // The caller's copy still holds the verifier of the first PIN.
        { "the old PIN through an old record", row, goodPIN, "Third-3C", { Change::Kind::wrongOldPin }, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto task = service.changePIN(c.record, c.oldPin, c.newPin);
        EXPECT_EQ(*test::await(std::move(task)).value, c.expected);
        EXPECT_EQ(attempts(serial), c.attemptsAfter);
    }
    EXPECT_EQ(sign("", serial, std::string(otherPIN)).kind, Kind::success);
    EXPECT_EQ(pinAge.daysLeft(serial), 90);

    // The wrong old PIN that begins the block is answered as the lock, and so is every try after it.
    const Change locked { Change::Kind::blocked, "Виртуальный токен заблокирован. Осталось 15 мин",
        { 0, true, 15, false } };
    for (int i = 0; i < 2; ++i)
        blocks.registerWrongPin(serial);
    auto third = service.changePIN(row, "Wrong-9Z", "Fourth-4D");
    EXPECT_EQ(*test::await(std::move(third)).value, locked);
    auto blocked = service.changePIN(row, otherPIN, "Fourth-4D");
    EXPECT_EQ(*test::await(std::move(blocked)).value, locked);
    // The block reaches the bank in the background; the test ends only once it has.
    awaitReports(1);
    EXPECT_EQ(reportedActions(), std::vector<std::string> { "temporary_block" });
}

TEST_F(VirtualTokenServiceTest, DeletingTokens)
{
    using Delete = VirtualTokenService::DeleteResult;
    const VirtualTokenRecord row = issueToken();
    const std::string serial = *row.certSN;
    activeStore.setActive(serial, *row.certThumb, true);
    const auto pending = service.createCSR({ "Pending" }, false);
    const VirtualTokenRecord pendingRow = *store.findByContainer(pending.container);
    VirtualTokenRecord staleCopy = pendingRow; // read before its certificate came
    staleCopy.container = row.container;

    EXPECT_EQ(service.deleteToken(row, std::nullopt), Delete { Delete::Kind::pinRequired });
    PINBounds rules;
    rules.minimum = 6;
    EXPECT_EQ(service.deleteToken(row, std::string(shortPIN)),
        (Delete { Delete::Kind::pinOutsideBounds, shortRefusal, {}, rules }));
    EXPECT_EQ(attempts(serial), 0) << "not judged, not counted";
    EXPECT_EQ(service.deleteToken(row, std::string(otherPIN)),
        (Delete { Delete::Kind::wrongPIN,
            "Неверный PIN. Осталось попыток: 2. После исчерпания попыток токен будет заблокирован на 15 минут." }));
    // A pending record goes without a PIN, but never takes a bound row with it.
    EXPECT_EQ(service.deleteToken(staleCopy, std::nullopt), Delete { Delete::Kind::notFound });
    EXPECT_TRUE(store.findByCertSN(serial));
    EXPECT_EQ(service.deleteToken(pendingRow, std::nullopt), Delete { Delete::Kind::deleted });
    EXPECT_EQ(service.deleteToken(pendingRow, std::nullopt), Delete { Delete::Kind::notFound });

    bank.clearRequests();
    EXPECT_EQ(service.deleteToken(row, std::string(goodPIN)), Delete { Delete::Kind::deleted });
    EXPECT_FALSE(store.findByCertSN(serial));
    EXPECT_FALSE(pfx.getPFX(*row.certThumb));
    EXPECT_EQ(activeStore.current(), std::nullopt);
    EXPECT_EQ(blocks.info(serial), VirtualBlockInfo {});
    awaitReports(1);
    EXPECT_EQ(reportedActions(), std::vector<std::string> { "blocked" });

    // The row is gone: nothing is deleted and the bank hears nothing.
    bank.clearRequests();
    EXPECT_EQ(service.deleteToken(row, std::string(goodPIN)), Delete { Delete::Kind::notFound });
    awaitReports(0);
    EXPECT_TRUE(reportedActions().empty());
}

// The kept PKCS#12 is made again from the request row, under a password of its own, when the
// store lost it or still holds it under the shipped password.
TEST_F(VirtualTokenServiceTest, AKeptFileIsRebuiltFromItsRowWhenLostOrUnderTheShippedPassword)
{
    const VirtualTokenRecord row = issueToken();
    const std::string thumb = *row.certThumb;
    const Bytes certificate = certificateOf(row);

    // An older installation kept the file under the shipped password: it still signs, and is
    // sealed under a password of its own at that first use.
    const std::string shipped = AppConfig::pkcs12DefaultPassword();
    pfx.storePFX(PKCS12Builder::build(certificate, row.privKey, shipped), shipped, thumb, "older", false, true);
    auto outcome = sign("", *row.certSN, std::string(goodPIN));
    ASSERT_EQ(outcome.kind, Kind::success) << outcome.message;
    EXPECT_TRUE(verifiesWith(outcome.signedData, data, false, certificate));
    auto kept = pfx.getPFX(thumb);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->password, shipped);
    EXPECT_EQ(OzDStPKCS12Parser::extractPrivateKey(keptFileOnDisk(thumb), kept->password).size(), 32u);
    EXPECT_ANY_THROW(OzDStPKCS12Parser::extractPrivateKey(keptFileOnDisk(thumb), shipped));

    // A damaged pfx_storage.dat is moved aside at the next start, which finds nothing kept.
    folder.write("pfx_storage.dat", asData("[{\"thumbprint\": tr"));
    LocalPFXStorage restarted { folder / "pfx_storage.dat", testSealer(), "Lq7vR2pXe" };
    EXPECT_TRUE(restarted.thumbprints().empty());
    SigningService restartedSigner { restarted };
    VirtualTokenService after { { store, blocks, pinAge, activeStore, restarted, restartedSigner, kms } };
    for (const bool detached : { false, true }) {
        auto task = after.sign("", *row.certSN, std::string(goodPIN), true, data, detached);
        outcome = *test::await(std::move(task)).value;
        ASSERT_EQ(outcome.kind, Kind::success) << outcome.message;
        EXPECT_TRUE(verifiesWith(outcome.signedData, data, detached, certificate));
    }
    EXPECT_EQ(restarted.thumbprints(), std::vector<std::string> { thumb });
    kept = restarted.getPFX(thumb);
    EXPECT_NE(kept->password, shipped);
    EXPECT_EQ(keptFileOnDisk(thumb), kept->data);
    std::size_t asideFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        asideFiles += entry.path().filename().string().starts_with("pfx_storage.dat.unreadable-");
    EXPECT_EQ(asideFiles, 1u);
}

// Deleting a token clears the active choice that named it, whichever screen made it; a choice
// naming another certificate stays.
TEST_F(VirtualTokenServiceTest, DeletingATokenClearsTheActiveChoiceThatNamedIt)
{
    struct Case {
        const char* what;
        bool byThumbprint;
        bool bySerial;
        bool isVirtual;
        bool cleared;
    };
    const Case cases[] = {
        { "chosen in the token window", true, true, true, true },
        { "chosen in the certificate list", true, true, false, true },
        { "by thumbprint alone, lower case with colons", true, false, false, true },
        { "by serial alone, as a virtual choice", false, true, true, true },
        { "by serial alone, as a token certificate's", false, true, false, false },
        { "another certificate", false, false, true, false },
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serialHex = "7A01B2C" + std::to_string(n);
        userSubject["uzINN"] = "12345678" + std::to_string(n++);
        const VirtualTokenRecord row = issueToken();
        ASSERT_TRUE(row.certThumb);
        std::string thumb = *row.certThumb;
        if (!c.bySerial) {
            std::transform(
                thumb.begin(), thumb.end(), thumb.begin(), [](unsigned char ch) { return std::tolower(ch); });
            thumb.insert(2, ":");
        }
        if (c.byThumbprint || c.bySerial)
            activeStore.setActive(c.bySerial ? *row.certSN : "", c.byThumbprint ? thumb : "", c.isVirtual);
        else
            activeStore.setActive("0FF1CE", "00112233445566778899AABBCCDDEEFF00112233", c.isVirtual);
        const auto chosen = activeStore.current();
        EXPECT_EQ(
            service.deleteToken(row, std::string(goodPIN)).kind, VirtualTokenService::DeleteResult::Kind::deleted);
        EXPECT_EQ(activeStore.current(), c.cleared ? std::nullopt : chosen);
        activeStore.clear();
    }
}

// A PIN change whose service goes while its background check runs: the service waits for the
// check, and the change ends without touching the service or the store.
TEST_F(VirtualTokenServiceTest, AServiceThatGoesWaitsForItsBackgroundWork)
{
    const VirtualTokenRecord row = issueToken();
    auto owner = std::make_unique<VirtualTokenService>(
        VirtualTokenService::Collaborators { store, blocks, pinAge, activeStore, pfx, signer, kms });
    auto changing = owner->changePIN(row, goodPIN, otherPIN);
    auto deleting = owner->deleteTokenInBackground(row, std::string(otherPIN));
    owner.reset();
    const auto changed = test::await(std::move(changing));
    ASSERT_TRUE(changed.value) << test::describe(changed.error);
    EXPECT_EQ(changed.value->kind, VirtualTokenService::ChangePINResult::Kind::notFound);
    const auto deleted = test::await(std::move(deleting));
    ASSERT_TRUE(deleted.value) << test::describe(deleted.error);
    EXPECT_EQ(deleted.value->kind, VirtualTokenService::DeleteResult::Kind::wrongPIN);
    EXPECT_EQ(PINVerifier::check(goodPIN, *store.findByCertSN(*row.certSN)->pinSHA1), PINVerifier::Match::current);
    EXPECT_EQ(sign("", *row.certSN, std::string(goodPIN)).kind, Kind::success);
}

TEST_F(VirtualTokenServiceTest, ABlockedTokenIsNotDeleted)
{
    using Delete = VirtualTokenService::DeleteResult;
    const VirtualTokenRecord row = issueToken();
    for (int i = 0; i < 3; ++i)
        blocks.registerWrongPin(*row.certSN);
    EXPECT_EQ(service.deleteToken(row, std::nullopt),
        (Delete { Delete::Kind::blocked, "Виртуальный токен заблокирован. Осталось 15 мин", { 0, true, 15, false } }));
    EXPECT_EQ(service.deleteToken(row, std::string(shortPIN)).kind, Delete::Kind::blocked) << "the lock comes first";
    EXPECT_EQ(service.deleteToken(row, std::string(goodPIN)).kind, Delete::Kind::blocked);
    EXPECT_TRUE(store.findByCertSN(*row.certSN));
}

// Signing requests ask who owns a certificate without the store; the answers kept for them must
// follow every write to the store and the active certificate.
TEST_F(VirtualTokenServiceTest, KeptAnswersFollowTheStore)
{
    EXPECT_EQ(service.knownOwnership("ABCD", ""), std::nullopt);
    EXPECT_FALSE(service.ownsCertificate("ABCD", ""));
    EXPECT_EQ(service.knownOwnership("ab:cd", ""), false);
    EXPECT_TRUE(service.activeCertificates().empty());

    const VirtualTokenRecord row = issueToken();
    const std::string thumb = *row.certThumb;
    EXPECT_EQ(service.knownOwnership(thumb, ""), std::nullopt);
    EXPECT_EQ(service.knownOwnership("ABCD", ""), std::nullopt);
    EXPECT_TRUE(service.ownsCertificate(thumb, ""));
    EXPECT_EQ(service.knownOwnership(thumb, ""), true);
    EXPECT_EQ(service.knownOwnership("", *row.certSN), std::nullopt);
    EXPECT_EQ(service.activeCertificates(), std::vector<Bytes> { *base64Data(*row.certB64) });

    // Nothing named: the active certificate decides, and changing it needs no write to the store.
    activeStore.setActive("", thumb, true);
    EXPECT_TRUE(service.ownsCertificate("", ""));
    EXPECT_EQ(service.knownOwnership("", ""), true);
    activeStore.setActive("", thumb, false);
    EXPECT_EQ(service.knownOwnership("", ""), std::nullopt);
    EXPECT_FALSE(service.ownsCertificate("", ""));
    activeStore.clear();

    ASSERT_TRUE(store.deleteByCertSN(*row.certSN));
    EXPECT_EQ(service.knownOwnership(thumb, ""), std::nullopt);
    EXPECT_FALSE(service.ownsCertificate(thumb, ""));
    EXPECT_TRUE(service.activeCertificates().empty());
}

TEST_F(VirtualTokenServiceTest, CertificatesOfRows)
{
    const VirtualTokenRecord row = issueToken();
    const auto info = service.certificateInfo(row);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serialNumber, *row.certSN);
    EXPECT_EQ(info->tokenID, "virtual");
    VirtualTokenRecord broken = row;
    broken.certB64 = "%%";
    EXPECT_FALSE(service.certificateInfo(broken));
    broken.certB64.reset();
    EXPECT_FALSE(service.certificateInfo(broken));
    EXPECT_EQ(service.active().size(), 1u);
    service.createCSR({ "P" }, false);
    EXPECT_EQ(service.all().size(), 2u);
}

// A virtual token's kept file signs only under its own token's grant, which the service gives
// after the PIN and lockout: no caller that reaches the kept files by a thumbprint, by the active
// choice or by trying them all signs with it, and a file still pending its row signs for nobody.
TEST_F(VirtualTokenServiceTest, ATokensKeptFileSignsOnlyUnderItsGrant)
{
    const VirtualTokenRecord row = issueToken();
    const std::string thumb = *row.certThumb;
    const auto kept = pfx.getPFX(thumb);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->virtualToken);
    EXPECT_FALSE(kept->pending);
    activeStore.setActive(*row.certSN, thumb, false);

    EXPECT_THROW(signer.signCMS(data, false, thumb), PKCS11Error);
    EXPECT_THROW(signer.signCMS(data, false, std::nullopt), PKCS11Error);
    EXPECT_THROW(signer.signUsingLocalPFXStorage(data, "SHA256withRSA", thumb), PKCS11Error);
    EXPECT_THROW(signer.signUsingLocalPFXStorage(data, "SHA256withRSA", std::nullopt), PKCS11Error);
    // Another token's grant: the thumbprint with its first digit changed (a fixed "00" prefix was
    // the token's own once in 256 issues).
    const std::string other = (thumb[0] == '0' ? "1" : "0") + thumb.substr(1);
    EXPECT_THROW(signer.signCMS(data, false, VirtualTokenGrant { other }), PKCS11Error);
    EXPECT_TRUE(
        verifiesWith(signer.signCMS(data, false, VirtualTokenGrant { thumb }), data, false, certificateOf(row)));

    // Pending, as a kill between the row's binding and its note leaves it: its grant does not
    // sign with it, and the token's own road, which finds the row bound, makes it live again.
    pfx.storeVirtualTokenPFX(kept->data, kept->password, thumb, kept->label, true);
    EXPECT_THROW(signer.signCMS(data, false, VirtualTokenGrant { thumb }), PKCS11Error);
    const auto outcome = sign(thumb, "", std::string(goodPIN));
    ASSERT_EQ(outcome.kind, Kind::success) << outcome.message;
    EXPECT_TRUE(verifiesWith(outcome.signedData, data, false, certificateOf(row)));
    EXPECT_FALSE(pfx.getPFX(thumb)->pending);

    // What the file says of its owner outlives a restart; an owner this version does not know is
    // kept unread, never taken for a file anyone may use.
    LocalPFXStorage restarted { folder / "pfx_storage.dat", testSealer(), "Lq7vR2pXe" };
    ASSERT_TRUE(restarted.getPFX(thumb));
    EXPECT_TRUE(restarted.getPFX(thumb)->virtualToken);
    auto entries = nlohmann::json::parse(folder.read("pfx_storage.dat"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["owner"], "software-token");
    EXPECT_FALSE(entries[0].contains("state"));
    entries[0]["owner"] = "someone-else";
    const std::string text = entries.dump();
    folder.write("pfx_storage.dat", Bytes(text.begin(), text.end()));
    LocalPFXStorage unknown { folder / "pfx_storage.dat", testSealer(), "Lq7vR2pXe" };
    EXPECT_FALSE(unknown.getPFX(thumb));
    unknown.storePFX({ 0x30, 0x00 }, "pw", "AB", "other");
    EXPECT_EQ(nlohmann::json::parse(folder.read("pfx_storage.dat")).size(), 2u);
}

// The start-up check: what a kill between the writes of a binding or a deletion left is made whole
// or removed, and so are the temporary files of writes that never ended; nothing else is touched.
TEST_F(VirtualTokenServiceTest, TheStartUpCheckRemovesWhatAKilledWriteLeft)
{
    const VirtualTokenRecord live = bindToken("5C01");
    const VirtualTokenRecord older = bindToken("5C02");
    const VirtualTokenRecord orphan = bindToken("5C03");
    const VirtualTokenRecord unbound = bindToken("5C04");
    const auto file = [&](const VirtualTokenRecord& row) { return *pfx.getPFX(*row.certThumb); };
    // Bound, but killed before the binding was noted in the file.
    pfx.storeVirtualTokenPFX(file(live).data, file(live).password, *live.certThumb, "live", true);
    // Kept by a version that did not mark a token's file.
    pfx.storePFX(file(older).data, file(older).password, *older.certThumb, "older");
    // Killed after the row was deleted, before its file was.
    ASSERT_TRUE(store.deleteByCertSN(*orphan.certSN));
    // Killed after the file was written, before the row was bound.
    const PFXInfo written = file(unbound);
    ASSERT_TRUE(store.deleteByCertSN(*unbound.certSN));
    pfx.storeVirtualTokenPFX(written.data, written.password, *unbound.certThumb, "unbound", true);
    // Imported: anyone's, and no row claims it.
    pfx.storePFX({ 0x30, 0x00 }, "imported", "BBBB", "imported");

    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string gone = std::to_string(dead);
    const std::string mine = std::to_string(::getpid());
    struct Temporary {
        std::string name;
        bool removed;
    };
    const Temporary temporaries[] = {
        { "pfx_storage.dat.tmp-" + gone + "-3", true },
        { "installation.key.new-" + gone, true },
        { "pfx_storage.dat.tmp-" + mine + "-9", false }, // this process may be writing it
        { "pfx_storage.dat.tmp-1-0", false }, // a running process's
        { "pfx_storage.dat.tmp-" + gone, false }, // not a name the stores write
        { "request.db.tmp-" + gone + "-1", false },
    };
    for (const auto& t : temporaries)
        folder.write(t.name, asData("copy"));

    LocalPFXStorage restarted { folder / "pfx_storage.dat", testSealer(), "Lq7vR2pXe" };
    SigningService restartedSigner { restarted };
    VirtualTokenService after { { store, blocks, pinAge, activeStore, restarted, restartedSigner, kms } };
    after.checkKeptFiles();

    for (const auto& t : temporaries) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(std::filesystem::exists(folder / t.name), !t.removed);
    }
    std::vector<std::string> expected { "BBBB", *live.certThumb, *older.certThumb };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(restarted.thumbprints(), expected) << "the files no bound row claims are gone";
    for (const auto& row : { live, older }) {
        SCOPED_TRACE(row.container);
        EXPECT_TRUE(restarted.getPFX(*row.certThumb)->virtualToken);
        EXPECT_FALSE(restarted.getPFX(*row.certThumb)->pending);
        EXPECT_THROW(restartedSigner.signCMS(data, false, *row.certThumb), PKCS11Error);
        auto task = after.sign("", *row.certSN, std::string(goodPIN), true, data, false);
        const auto outcome = *test::await(std::move(task)).value;
        ASSERT_EQ(outcome.kind, Kind::success) << outcome.message;
        EXPECT_TRUE(verifiesWith(outcome.signedData, data, false, certificateOf(row)));
    }
    EXPECT_FALSE(restarted.getPFX("BBBB")->virtualToken);
    // The next start finds the same.
    LocalPFXStorage again { folder / "pfx_storage.dat", testSealer(), "Lq7vR2pXe" };
    EXPECT_EQ(again.thumbprints(), restarted.thumbprints());
}

// A deletion while signatures with the token are under way: the row goes first, the file once
// they have ended, and after each round the certificate signs nowhere (no file is rebuilt behind
// the deletion, no caller of the kept files finds it, the token's road finds no row).
TEST_F(VirtualTokenServiceTest, ADeletionRacingSignaturesLeavesNothingThatSigns)
{
    using Delete = VirtualTokenService::DeleteResult;
    // Ten moments of the deletion, each met twice.
    constexpr int rounds = 20;
    constexpr int parallel = 16;
    int signedBefore = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        char serial[8];
        std::snprintf(serial, sizeof serial, "6D%02X", round);
        const VirtualTokenRecord row = bindToken(serial);
        const std::string thumb = *row.certThumb;
        std::vector<QCoro::Task<test::Awaited<VirtualTokenService::SignOutcome>>> signing;
        for (int i = 0; i < parallel; ++i)
            signing.push_back(test::capture(service.sign(thumb, "", std::string(goodPIN), true, data, false)));
        // The deletion comes at another moment of the signatures' way in each round: before their
        // PIN step, during it, while they sign.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < (round % 10) * 4)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        auto deleting = test::capture(service.deleteTokenInBackground(row, std::string(goodPIN)));
        for (auto& task : signing) {
            const auto outcome = QCoro::waitFor(std::move(task));
            ASSERT_TRUE(outcome.value) << test::describe(outcome.error);
            if (outcome.value->kind == Kind::success) {
                ++signedBefore;
                EXPECT_TRUE(verifiesWith(outcome.value->signedData, data, false, certificateOf(row)));
            } else {
                EXPECT_TRUE(outcome.value->kind == Kind::signingFailed || outcome.value->kind == Kind::notApplicable)
                    << outcome.value->message;
            }
        }
        const auto deleted = QCoro::waitFor(std::move(deleting));
        ASSERT_TRUE(deleted.value) << test::describe(deleted.error);
        EXPECT_EQ(deleted.value->kind, Delete::Kind::deleted);

        EXPECT_FALSE(store.findByCertThumb(thumb));
        EXPECT_FALSE(pfx.getPFX(thumb));
        EXPECT_THROW(signer.signCMS(data, false, thumb), PKCS11Error);
        EXPECT_THROW(signer.signCMS(data, false, VirtualTokenGrant { thumb }), PKCS11Error);
        EXPECT_EQ(sign(thumb, "", std::string(goodPIN), true).kind, Kind::notApplicable);
        EXPECT_EQ(nlohmann::json::parse(folder.read("pfx_storage.dat")).dump().find(thumb), std::string::npos);
    }
    std::cout << "[          ] " << signedBefore << " of " << rounds * parallel
              << " signatures came before their deletion\n";
}

} // namespace
} // namespace orvo
