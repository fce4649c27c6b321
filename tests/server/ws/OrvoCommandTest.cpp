// The command protocol's commands without sockets, through the router every message takes (parse,
// consent, the command's row), over a SoftHSM2 token, a real login, the real signing, listing and
// import services, a PFX store in a private folder and a PIN dialog answered from a script. The
// consent dialog allows. Signatures are judged by openssl.
#include "VirtualTokenSeed.h"
#include "core/Conversions.h"
#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"
#include "server/common/OriginConsent.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/OrvoProtocolHandler.h"
#include "server/ws/WebSocketRouter.h"
#include "signing/CMSVerifier.h"
#include "signing/CertificateImportService.h"
#include "signing/CertificateService.h"
#include "signing/SigningService.h"
#include "signing/TokenObjects.h"
#include "signing/TokenSigner.h"
#include "signing/X509CertificateParser.h"
#include "store/ActiveSignCertStore.h"
#include "store/LocalPFXStorage.h"
#include "store/VirtualBlockStore.h"
#include "store/VirtualPinExpiryService.h"
#include "store/VirtualTokenStore.h"
#include "support/PrivateSettings.h"
#include "support/TestMain.h"
#include "support/TestPKI.h"
#include "token/AuthenticationTestSupport.h"
#include "token/TokenDirectory.h"
#include "virtual/KMSClient.h"
#include "virtual/VirtualTokenService.h"

#include <QCoreApplication>
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace orvo::test
{
namespace
{

using nlohmann::json;

// The password the imported PFX is sealed with; the import tests send it as the request's
// "password" field, and a wrong one must give code 103.
constexpr const char* pagePassword = "imp0rt-Pass";
// The PIN the virtual token is seeded with. It is long enough to pass the six-character floor the
// virtual-token cases check, so only wrong or short PINs are refused.
constexpr const char* virtualPIN = "Virtual-9Z";

// Made once per process: RSA keys take a while.
struct Identities {
    // Declared first on purpose: members are built in declaration order, and every member below
    // calls pki, so moving this line down would use it before it exists.
    TestPKI pki;
    TestPKI::Identity kept = pki.issue("Orvo Kept");
    TestPKI::Identity imported = pki.issue("Orvo Imported");
    TestPKI::Identity stale = pki.issue("Orvo Stale");
    TestPKI::Identity virtualToken = pki.issue("Orvo Virtual");
    // Each PFX has its own password. The stale file is later kept under a different password (see
    // CertificateListPutsTheTokenFirstThenTheKeptFiles), so its stored password no longer opens
    // it.
    Bytes keptPFX = pki.pkcs12(kept, "kept-pass");
    Bytes importedPFX = pki.pkcs12(imported, pagePassword);
    Bytes stalePFX = pki.pkcs12(stale, "right-pass");
    // This password is also passed to seedVirtualToken, which needs it to open the file when the
    // token's row is made.
    Bytes virtualPFX = pki.pkcs12(virtualToken, "KelvoRN");

    // A function-local static, built on the first call and reused by every later test in the
    // process, so the RSA keys are made once.
    static Identities& get()
    {
        static Identities identities;
        return identities;
    }
};

// Empty until TestMain's populate step at the end of the file assigns the key pair it adds to the
// SoftHSM2 token; tests compare signer certificates against its certificateDER.
SoftHSMKeyPair& tokenKey()
{
    static SoftHSMKeyPair pair;
    return pair;
}

// Base64 of the raw characters, used where a request carries binary data with "cms" set.
std::string base64Of(std::string_view text)
{
    return base64String(text);
}

// Copies the characters byte for byte with no re-encoding, so a non-ASCII literal keeps whatever
// bytes the source holds and the signed content compares equal to them.
Bytes asBytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// The real manager; the slot listing fails on demand, as an unreachable module would.
class CommandManager : public RecordingManager
{
public:
    // With failSlots set, every slot listing throws a device error; the router must turn that into
    // code 102 with null status fields rather than a crash.
    std::vector<SlotData> getSlots() override
    {
        if (failSlots)
            throw PKCS11Error::deviceError(0x30);
        return RecordingManager::getSlots();
    }
    // Set by single tests and cleared by reset(), so a failing module does not leak into the next
    // case.
    bool failSlots = false;
};

class OrvoCommandTest : public ::testing::Test
{
public:
    // Order matters here: each service takes references to the ones built before it, and the
    // protocol handler is built last because services() copies raw pointers to all of them. The
    // token snapshot is taken last, after everything that could touch the token exists.
    void SetUp() override
    {
        manager.initialize();
        // The slot is chosen by the SoftHSM2 token's label; if no slot matches, slot stays 0 and
        // serial stays empty, and later calls would go to slot 0.
        for (const auto& candidate : manager.getSlots()) {
            if (candidate.isTokenPresent && manager.getTokenInfo(candidate.slotID).label == token().label()) {
                slot = candidate.slotID;
                serial = manager.getTokenInfo(candidate.slotID).serialNumber;
            }
        }
        auth = std::make_unique<AuthenticationService>(manager, clock);
        policy = std::make_unique<SigningPINPolicy>(*auth);
        policy->setPINPrompt(&prompt);
        // The store lives in this test's private folder, so kept files never cross between tests.
        storage = std::make_unique<LocalPFXStorage>(storeFolder / "pfx_storage.dat", sealer(), "Lq7vR2pXe");
        software = std::make_unique<SigningService>(*storage);
        tokenSigner = std::make_unique<TokenSigner>(manager, *software, *storage);
        certificates = std::make_unique<CertificateService>(manager, *software, *storage);
        importer = std::make_unique<CertificateImportService>(manager, *software, *storage);
        verifier = std::make_unique<CMSVerifier>(identities().pki.rootCertificate());
        virtualStore = std::make_unique<VirtualTokenStore>(storeFolder / "request.db", sealer());
        // The block store's notification callback ignores everything it is given; the tests read
        // lock state through blocks->info instead.
        blocks = std::make_unique<VirtualBlockStore>(storeFolder / "virtual_block.db", [](auto&&...) {});
        // Both of these stores write to the process-wide settings, which outlive a single test;
        // clearing the active certificate stops one test's choice from steering another's signing.
        pinAge = std::make_unique<VirtualPinExpiryService>(SettingsStore::shared());
        activeCertificate = std::make_unique<ActiveSignCertStore>(SettingsStore::shared());
        activeCertificate->clear();
        virtualTokens = std::make_unique<VirtualTokenService>(VirtualTokenService::Collaborators {
            *virtualStore, *blocks, *pinAge, *activeCertificate, *storage, *software, kms });
        virtualTokens->setPINPrompt(&prompt);
        handler = std::make_unique<OrvoProtocolHandler>(services());
        // Taken after the services exist and before any test body runs, so TearDown can tell what
        // each test added or removed.
        noteTokenObjects();
    }

    // The token is shared by every test of the process: what a test imported to it goes, and a
    // certificate a test deleted comes back. Objects are known by their class, ID, label and
    // value: the module gives private objects new handles after each login.
    void TearDown() override
    {
        // reset() first logs the service out and clears the failure flags, so the cleanup below
        // runs against a visible, answering token.
        reset();
        const CK_SESSION_HANDLE session = manager.openSession(slot);
        manager.login(session, token().userPin());
        std::set<PKCS11AttributeMap> present;
        // An empty template matches every object the logged-in session can see, private keys
        // included.
        for (const CK_OBJECT_HANDLE object : manager.findObjects(session, {})) {
            const auto identity = identityOf(session, object);
            // Objects are matched by class, ID, label and value, not by handle. Anything absent
            // from the start snapshot, such as an imported certificate or its key, is destroyed.
            if (objectsAtStart.contains(identity))
                present.insert(identity);
            else
                manager.destroyObject(session, object);
        }
        // Only certificates are recreated. Each missing one is written back from its saved
        // attributes, with the certificate type and CKA_TOKEN added so the copy is stored on the
        // token and not just in this session.
        for (const auto& [identity, attributes] : certificatesAtStart) {
            if (present.contains(identity))
                continue;
            PKCS11Template copy { PKCS11Attribute::ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
                PKCS11Attribute::boolean(CKA_TOKEN, true) };
            for (const auto& [type, value] : attributes)
                copy.push_back({ type, value });
            manager.createObject(session, copy);
        }
        manager.logout(session);
        manager.closeSession(session);
    }

    // The four attributes that stand for an object across logins; the maps are compared whole, so
    // two objects differing in any of them count as different.
    PKCS11AttributeMap identityOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
    {
        return manager.getObjectAttributes(session, object, { CKA_CLASS, CKA_ID, CKA_LABEL, CKA_VALUE });
    }

    // Notes every object on the token, private ones included, and the certificates' attributes.
    void noteTokenObjects()
    {
        // The session logs in with the user PIN so private objects are part of the snapshot,
        // matching what TearDown sees after its own login.
        const CK_SESSION_HANDLE session = manager.openSession(slot);
        manager.login(session, token().userPin());
        objectsAtStart.clear();
        certificatesAtStart.clear();
        for (const CK_OBJECT_HANDLE object : manager.findObjects(session, {})) {
            const auto identity = identityOf(session, object);
            objectsAtStart.insert(identity);
            // The class is compared by its raw attribute bytes, encoded the same way
            // PKCS11Attribute::ulong encodes CKO_CERTIFICATE, so both sides use one byte layout.
            if (identity.contains(CKA_CLASS)
                && identity.at(CKA_CLASS) == PKCS11Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE).value)
                certificatesAtStart.emplace_back(identity,
                    manager.getObjectAttributes(session, object,
                        { CKA_CLASS, CKA_ID, CKA_LABEL, CKA_VALUE, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER }));
        }
        manager.logout(session);
        manager.closeSession(session);
    }

    // A fixed 32-byte key, so every call gives an equal sealer. A store reopened with a fresh
    // sealer(), as the damaged-store test does, can read what an earlier one sealed.
    static SecretSealer sealer()
    {
        std::array<unsigned char, 32> key {};
        key.fill(0x42);
        return SecretSealer(key);
    }

    // The handler gets raw pointers to the fixture's objects. Whenever one of them is rebuilt, the
    // handler must be rebuilt from a new services() call, as the damaged-store test does.
    ServerServices services()
    {
        ServerServices services;
        services.auth = auth.get();
        services.pinPolicy = policy.get();
        services.tokens = &directory;
        services.certificates = certificates.get();
        services.tokenSigner = tokenSigner.get();
        services.softwareSigner = software.get();
        services.importer = importer.get();
        services.cmsVerifier = verifier.get();
        services.virtualTokens = virtualTokens.get();
        services.activeCertificate = activeCertificate.get();
        // A fixed MAC list and version, so replies can be compared exactly; several tests check
        // these values.
        services.macAddresses = [] { return std::vector<std::string> { "0A1B2C3D4E5F" }; };
        services.version = "9.8.7";
        return services;
    }

    static SoftHSMToken& token() { return SoftHSMEnvironment::token(); }
    static Identities& identities() { return Identities::get(); }
    // Logs in through the same service the commands use, so commands that need a login find its
    // session open.
    void login() { QCoro::waitFor(auth->authenticate(slot, token().userPin())); }
    // Keeps the file under its certificate's thumbprint with the given password. The password is
    // not checked here: the stale file is kept with one that does not open it.
    void keep(const Bytes& pfx, const std::string& password, const Bytes& certificateDER)
    {
        storage->storePFX(pfx, password, SigningService::thumbprintOf(certificateDER), "kept");
    }

    // Every call goes through parsing, origin consent and the command's row. The consent prompt
    // always allows, so only the PIN dialog script decides what a page can do. waitFor blocks
    // until the route finishes, so the local transport object outlives its use.
    std::string replyText(const std::string& message, SigningRequester requester = SigningRequester::local())
    {
        // Built for each message: the handler may be built anew within a test.
        WebSocketRouter router(nativeActions, handler.get());
        router.setConsent(&consent);
        std::string text = message;
        QObject transport;
        return QCoro::waitFor(router.route(text, std::move(requester), &transport)).text;
    }
    // Every JSON reply must be an object with the thirteen protocol fields and equal "result" and
    // "errorCode". The two fallbacks differ (12345 and 54321), so a reply missing both fields
    // still fails the third check.
    json reply(const json& message, SigningRequester requester = SigningRequester::local())
    {
        const std::string text = replyText(message.dump(), std::move(requester));
        const json parsed = json::parse(text, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << text;
        EXPECT_EQ(parsed.size(), 13u) << text;
        EXPECT_EQ(parsed.value("result", 12345), parsed.value("errorCode", 54321)) << text;
        return parsed;
    }
    // A value that is not a string, or does not decode as Base64, becomes empty bytes;
    // verification then fails on it without throwing.
    static Bytes cmsOf(const json& base64)
    {
        EXPECT_TRUE(base64.is_string());
        return base64.is_string() ? base64Data(base64.get<std::string>()).value_or(Bytes {}) : Bytes {};
    }

    // The token's certificate objects (public: no login needed), in the module's order.
    std::vector<Bytes> tokenCertificates()
    {
        const CK_SESSION_HANDLE session = manager.openSession(slot);
        std::vector<Bytes> out;
        for (const auto& certificate : TokenObjects::certificates(manager, session, 100))
            out.push_back(certificate.value);
        manager.closeSession(session);
        return out;
    }
    // A fresh start within one test: nobody logged in, the module answering, no dialog script.
    void reset()
    {
        if (auth)
            QCoro::waitFor(auth->logout());
        manager.hideTokens = false;
        manager.failSlots = false;
        prompt.answers.clear();
        prompt.asked.clear();
    }
    // "?" stands in when the serial cannot be parsed, which then matches no certificate.
    static std::string serialOf(const Bytes& certificateDER)
    {
        return X509CertificateParser::parseSerialNumber(certificateDER).value_or("?");
    }

    // Compared whole in TearDown, so PKCS11AttributeMap must be ordered for the set to hold it.
    std::set<PKCS11AttributeMap> objectsAtStart;
    // Pairs each certificate's four-attribute identity with the fuller set of attributes needed to
    // recreate it.
    std::vector<std::pair<PKCS11AttributeMap, PKCS11AttributeMap>> certificatesAtStart;
    TempDir storeFolder { "orvo-command-store" };
    // Declared before directory, which is built from it; members are built in declaration order.
    CommandManager manager;
    TokenDirectory directory { manager };
    FakeClock clock;
    ScriptedPrompt prompt;
    CK_SLOT_ID slot = 0;
    std::string serial;
    std::unique_ptr<AuthenticationService> auth;
    std::unique_ptr<SigningPINPolicy> policy;
    std::unique_ptr<LocalPFXStorage> storage;
    std::unique_ptr<SigningService> software;
    std::unique_ptr<TokenSigner> tokenSigner;
    std::unique_ptr<CertificateService> certificates;
    std::unique_ptr<CertificateImportService> importer;
    std::unique_ptr<CMSVerifier> verifier;
    KMSClient kms;
    std::unique_ptr<VirtualTokenStore> virtualStore;
    std::unique_ptr<VirtualBlockStore> blocks;
    std::unique_ptr<VirtualPinExpiryService> pinAge;
    std::unique_ptr<ActiveSignCertStore> activeCertificate;
    std::unique_ptr<VirtualTokenService> virtualTokens;
    std::unique_ptr<OrvoProtocolHandler> handler;
    // Built with no services; only the router's native branch would use it, and these tests send
    // protocol commands.
    NativeActionHandler nativeActions { NativeActionHandler::Services {} };
    // The user allows every page that asks.
    struct Allowing : ConsentPrompt {
        QCoro::Task<ConsentAnswer> askConsent(ConsentRequest) override { co_return ConsentAnswer::allowed; }
    } allowing;
    // Declared after allowing, so the pointer it keeps is to an object that already exists.
    OriginConsent consent { &allowing };
};

TEST_F(OrvoCommandTest, TheBadRequestReplyIsByteExact)
{
    // The keys come out sorted alphabetically and every field but the codes, status and comment is
    // null.
    const std::string exact = R"({"certInfos":null,"comments":"Invalid request format","errorCode":108,)"
                              R"("macaddresses":null,"result":108,"signedMsg":null,"signedMsgArray":null,)"
                              R"("status":"error","tokenStatus":null,"var1":null,"var2":null,"var3":null,)"
                              R"("version":null})";
    // Each message breaks the format another way: a function that is not a string, a string where
    // a boolean is expected, a null list entry, an extra field on getVersion, a top-level array
    // and text that is not JSON.
    for (const char* message : { R"({"function":5})", R"({"function":"signMSG","silent":"true"})",
             R"({"function":"signMSG","objArray":["a",null]})", R"({"function":"getVersion","cng":"1"})", "[1]",
             "not json" }) {
        SCOPED_TRACE(message);
        EXPECT_EQ(replyText(message), exact);
    }
    // A malformed request never reaches a PIN dialog.
    EXPECT_TRUE(prompt.asked.empty());
}

// The cases run in order on one token, so wrong PINs from earlier cases count toward the pause
// later on; reset() clears the login and flags but not the PIN policy's failure streak.
TEST_F(OrvoCommandTest, EveryFunctionTableCodeHasItsSituation)
{
    const std::string right = token().userPin();
    const struct {
        const char* name;
        std::function<void(OrvoCommandTest&)> setUp;
        json request;
        int code;
        // With nullptr, an error case only needs some non-empty comment.
        const char* comments; // nullptr: a description from below
    } cases[] = {
        { "success", {}, { { "function", "getVersion" } }, 0, nullptr },
        { "virtual token without its PIN",
            [](OrvoCommandTest& t) {
                seedVirtualToken(*t.virtualStore, *t.storage, identities().virtualToken.certificateDER,
                    identities().virtualPFX, "KelvoRN", virtualPIN);
            },
            { { "function", "signMSG" }, { "obj", "x" }, { "silent", true },
                { "cert_thumb", SigningService::thumbprintOf(identities().virtualToken.certificateDER) } },
            100, "PIN required" },
        { "token not found", [](OrvoCommandTest& t) { t.manager.hideTokens = true; }, { { "function", "getTokenSN" } },
            101, "Token not found" },
        { "token_sn of another token", {},
            { { "function", "importCert" }, { "obj", "AAAA" }, { "token_sn", "NOT-THIS-ONE" } }, 101,
            "Token not found" },
        { "module unreachable", [](OrvoCommandTest& t) { t.manager.failSlots = true; },
            { { "function", "getTokenStatus" } }, 102, nullptr },
        { "PFX password wrong", [](OrvoCommandTest& t) { t.login(); },
            { { "function", "importCert" }, { "obj", base64String(identities().importedPFX) },
                { "password", "not-it" } },
            103, "Failed to decrypt PFX: wrong password" },
        { "certificate not found", {}, { { "function", "getCertificate" }, { "cert_sn", "7777" } }, 104,
            "Certificate not found" },
        { "named thumbprint on no certificate", {},
            { { "function", "signMSG" }, { "obj", "x" }, { "silent", true }, { "pin", right },
                { "cert_thumb", "00112233445566778899AABBCCDDEEFF00112233" } },
            104, "Certificate with thumbprint 00112233445566778899AABBCCDDEEFF00112233 not found on token" },
        { "not logged in to list certificates", {}, { { "function", "getCertInfo" } }, 107, "Token not present" },
        { "no function", {}, { { "obj", "x" } }, 108, "No function specified" },
        { "silent without PIN or login", {}, { { "function", "signMSG" }, { "obj", "x" }, { "silent", true } }, 109,
            "Not logged in" },
        { "wrong PIN", {}, { { "function", "cryptoSign" }, { "obj", "x" }, { "silent", true }, { "pin", "000000" } },
            110, "Wrong PIN" },
        { "dialog cancelled", {}, { { "function", "signMSG" }, { "obj", "x" } }, 111,
            "Authentication cancelled or failed" },
        // After wrong request PINs the right one is not tried, and never answered as wrong.
        { "request PINs paused",
            [](OrvoCommandTest& t) {
                // Wrong PINs of the cases before count too: only as many as the pause needs.
                for (int i = 0; i < SigningPINPolicy::requestPINFailureLimit && !t.policy->requestPINsRefused(t.serial);
                     ++i)
                    EXPECT_EQ(t.reply({ { "function", "cryptoSign" }, { "obj", "x" }, { "silent", true },
                                  { "pin", "000000" } })["errorCode"],
                        110);
                // The loop stops early once earlier wrong PINs have already paused request PINs,
                // so this assert checks the pause is in force whichever way it was reached.
                ASSERT_TRUE(t.policy->requestPINsRefused(t.serial));
            },
            { { "function", "cryptoSign" }, { "obj", "x" }, { "silent", true }, { "pin", right } }, 112,
            requestPINPauseMessage.data() },
        { "clearing refused", {}, { { "function", "clearToken" }, { "token_sn", "x" } }, -1,
            "Token clearing not supported for safety reasons" },
    };
    // Each case starts logged out, with the module answering and no dialog script; the cases
    // needing a dialog answer get none, so the dialog reports cancelled.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.setUp)
            c.setUp(*this);
        const json answer = reply(c.request);
        EXPECT_EQ(answer["errorCode"], c.code) << answer.dump();
        EXPECT_EQ(answer["status"], c.code == 0 ? "success" : "error");
        if (c.comments) {
            EXPECT_EQ(answer["comments"], c.comments);
        } else if (c.code != 0) {
            EXPECT_FALSE(answer["comments"].get<std::string>().empty());
        }
    }
}

// Any name the router does not know is answered like getVersion. Names match case-sensitively, so
// "GETVERSION" falls into that path too.
TEST_F(OrvoCommandTest, VersionAnswersEveryUnknownName)
{
    const json version = reply({ { "function", "getVersion" } });
    EXPECT_EQ(version["version"], "9.8.7");
    for (const char* name : { "GETVERSION", "noSuchFunction" })
        EXPECT_EQ(reply({ { "function", name } }), version) << name;
    // An empty name names nothing, like a missing one.
    for (const char* text : { R"({"function":null})", R"({"function":""})" })
        EXPECT_EQ(replyText(text), OrvoResponse::error(108, "No function specified").encode()) << text;
}

// Status and serial come from the token's info, with no login; a given token_sn is ignored by
// getTokenSN.
TEST_F(OrvoCommandTest, TokenStatusAndSerialNeedNoLogin)
{
    const json status = reply({ { "function", "getTokenStatus" } });
    EXPECT_EQ(status["tokenStatus"], "token present");
    EXPECT_EQ(status["macaddresses"], json::array({ "0A1B2C3D4E5F" }));

    const json sn = reply({ { "function", "getTokenSN" }, { "token_sn", "ignored" } });
    EXPECT_EQ(sn["var1"], serial);
    EXPECT_EQ(sn["var2"], "Tarvik");
    EXPECT_EQ(sn["macaddresses"], json::array({ "0A1B2C3D4E5F" }));

    // A hidden token is still a success that says "token not present", while a failing module is
    // code 102 with status and MAC list left null.
    manager.hideTokens = true;
    const json absent = reply({ { "function", "getTokenStatus" } });
    EXPECT_EQ(absent["tokenStatus"], "token not present");
    manager.failSlots = true;
    const json broken = reply({ { "function", "getTokenStatus" } });
    EXPECT_EQ(broken["errorCode"], 102);
    EXPECT_TRUE(broken["tokenStatus"].is_null());
    EXPECT_TRUE(broken["macaddresses"].is_null());
}

// The token certificate comes first and the kept files after it. The stale file is kept under a
// password that does not open it, so the list holds two entries, not three.
TEST_F(OrvoCommandTest, CertificateListPutsTheTokenFirstThenTheKeptFiles)
{
    keep(identities().keptPFX, "kept-pass", identities().kept.certificateDER);
    keep(identities().stalePFX, "no-longer-right", identities().stale.certificateDER);
    login();
    const json listed = reply({ { "function", "getCertInfo" } });
    EXPECT_EQ(listed, reply({ { "function", "getCertAndTokenSN" } }));
    EXPECT_EQ(listed["tokenStatus"], "token present");
    ASSERT_EQ(listed["certInfos"].size(), 2u) << listed.dump() << "\nthe file its password no longer opens is left out";
    const json& onToken = listed["certInfos"][0];
    EXPECT_EQ(onToken["tokenSN"], serial);
    EXPECT_EQ(onToken["thumbprint"], SigningService::thumbprintOf(tokenKey().certificateDER));
    EXPECT_EQ(onToken["pubCert"], base64String(tokenKey().certificateDER));
    const json& kept = listed["certInfos"][1];
    EXPECT_EQ(kept["tokenSN"], "LocalPFX");
    EXPECT_EQ(kept["thumbprint"], SigningService::thumbprintOf(identities().kept.certificateDER));
    EXPECT_NE(kept["subject"].get<std::string>().find("Orvo Kept"), std::string::npos);
}

// Without a login the list is refused with 107; once logged in, an empty token gives an empty
// array, not null.
TEST_F(OrvoCommandTest, EmptyListsAreListsAndTheLoginIsNeeded)
{
    EXPECT_EQ(reply({ { "function", "getCertInfo" } })["errorCode"], 107);
    login();
    // Deletes through the service's own session; TearDown restores these certificates from the
    // start snapshot.
    for (const auto& certificate : TokenObjects::certificates(manager, *auth->currentSessionID(), 100))
        manager.destroyObject(*auth->currentSessionID(), certificate.handle);
    const json listed = reply({ { "function", "getCertInfo" } });
    EXPECT_EQ(listed["errorCode"], 0) << listed.dump();
    EXPECT_EQ(listed["certInfos"], json::array());
}

// Every case carries the token's PIN and silent, so no dialog opens; a named kept file signs with
// its own key, and without a name the first token certificate signs.
TEST_F(OrvoCommandTest, TokenPathSignsWithTheNamedOrFirstTokenCertificate)
{
    keep(identities().keptPFX, "kept-pass", identities().kept.certificateDER);
    const std::string pin = token().userPin();
    const json base { { "function", "signMSG" }, { "silent", true }, { "pin", pin } };
    // As a user copies it: lower case, a colon between bytes.
    std::string keptSerialWritten;
    // Rewrites the serial as a user might type it. For a serial of 0A1B2C: "0", "0a", then at size
    // 2 a colon, "0a:1b", then at size 5 a colon, giving "0a:1b:2c".
    for (const char c : serialOf(identities().kept.certificateDER)) {
        if (!keptSerialWritten.empty() && keptSerialWritten.size() % 3 == 2)
            keptSerialWritten += ':';
        keptSerialWritten += char(std::tolower(static_cast<unsigned char>(c)));
    }
    // update replaces the base's keys, so an extra "function" turns a case into cryptoSign.
    const auto with = [&](json extra) {
        json request = base;
        request.update(extra);
        return request;
    };
    // signer is the certificate openssl must find in the CMS; detached means the content is passed
    // to the verifier separately.
    const struct {
        const char* name;
        json request;
        std::vector<Bytes> contents; // one per signature, in order
        bool list;
        bool detached;
        Bytes signer;
    } cases[] = {
        { "text", with({ { "obj", "héllo" } }), { asBytes("héllo") }, false, false, tokenKey().certificateDER },
        { "cryptoSign name", with({ { "function", "cryptoSign" }, { "obj", "x" } }), { asBytes("x") }, false, false,
            tokenKey().certificateDER },
        { "detached", with({ { "obj", "abc" }, { "detached", true } }), { asBytes("abc") }, false, true,
            tokenKey().certificateDER },
        { "Base64 data", with({ { "obj", base64Of("\x01\x02binary") }, { "cms", true } }),
            { asBytes("\x01\x02binary") }, false, false, tokenKey().certificateDER },
        { "list", with({ { "obj", "" }, { "objArray", { "one", "two", "three" } } }),
            { asBytes("one"), asBytes("two"), asBytes("three") }, true, false, tokenKey().certificateDER },
        { "obj wins over the list", with({ { "obj", "only" }, { "objArray", { "a", "b" } } }), { asBytes("only") },
            false, false, tokenKey().certificateDER },
        { "serial names the kept file", with({ { "obj", "x" }, { "cert_sn", keptSerialWritten } }), { asBytes("x") },
            false, false, identities().kept.certificateDER },
        { "thumbprint names the kept file",
            with({ { "obj", "x" }, { "cert_thumb", SigningService::thumbprintOf(identities().kept.certificateDER) } }),
            { asBytes("x") }, false, false, identities().kept.certificateDER },
    };
    // No reset between cases: the token path is used with the PIN in each request, so no login
    // state carries from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json answer = reply(c.request);
        ASSERT_EQ(answer["errorCode"], 0) << answer.dump();
        EXPECT_TRUE(answer["certInfos"].is_null());
        std::vector<Bytes> messages;
        if (c.list) {
            EXPECT_TRUE(answer["signedMsg"].is_null());
            for (const json& entry : answer["signedMsgArray"])
                messages.push_back(cmsOf(entry));
        } else {
            EXPECT_TRUE(answer["signedMsgArray"].is_null());
            messages.push_back(cmsOf(answer["signedMsg"]));
        }
        ASSERT_EQ(messages.size(), c.contents.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // A detached signature is checked against the content it was made over; an enclosed
            // one must carry that content itself.
            const auto verified
                = opensslVerifyCMS(messages[i], c.detached ? std::optional(c.contents[i]) : std::nullopt);
            ASSERT_TRUE(verified) << i;
            EXPECT_EQ(verified->content, c.contents[i]);
            EXPECT_EQ(verified->signerCertificateDER, c.signer);
        }
    }
    // Silent requests carrying a PIN never open a dialog.
    EXPECT_TRUE(prompt.asked.empty());
}

// Missing, empty or non-Base64 data is refused before any dialog opens. An unknown serial is only
// found out after the PIN, since the token's certificates need the login, so that case opens one
// dialog.
TEST_F(OrvoCommandTest, DataIsCheckedBeforeTheDialogAndSerialsAreResolved)
{
    const struct {
        const char* name;
        json request;
        int code;
        const char* comments;
        std::size_t dialogs;
    } cases[] = {
        { "nothing to sign", { { "function", "signMSG" } }, 108, "No data to sign", 0 },
        { "empty list", { { "function", "signMSG" }, { "obj", "" }, { "objArray", json::array() } }, 108,
            "No data to sign", 0 },
        { "not Base64", { { "function", "signMSG" }, { "obj", "plain text" }, { "cms", true } }, 108,
            "Data is not valid Base64", 0 },
        { "unknown serial", { { "function", "signMSG" }, { "obj", "x" }, { "cert_sn", "FFFF" } }, 104,
            "Certificate not found", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script is refilled for each case, so a case that opens a dialog always gets the
        // token's PIN.
        prompt.asked.clear();
        prompt.answers = { PINInputResult::success(token().userPin()) };
        const json answer = reply(c.request);
        EXPECT_EQ(answer["errorCode"], c.code);
        EXPECT_EQ(answer["comments"], c.comments);
        EXPECT_EQ(prompt.asked.size(), c.dialogs);
    }
}

// An untrusted page's PIN is never used: the dialog opens even with silent and a PIN in the
// request, and the user's answer signs.
TEST_F(OrvoCommandTest, AnUntrustedPageGetsTheDialogAndItsPINIsNotTried)
{
    prompt.answers = { PINInputResult::success(token().userPin()) };
    const json answer = reply({ { "function", "signMSG" }, { "obj", "x" }, { "silent", true }, { "pin", "000000" } },
        SigningRequester::untrusted("https://shop.example"));
    EXPECT_EQ(answer["errorCode"], 0) << answer.dump();
    ASSERT_EQ(prompt.asked.size(), 1u);
    EXPECT_EQ(prompt.asked[0].origin, "https://shop.example");
    EXPECT_EQ(prompt.asked[0].purpose, PINRequestContext::Purpose::signing);
    // The page's wrong PIN was never tried, so the failure streak stays at zero.
    EXPECT_EQ(policy->requestPINFailureStreak(serial), 0) << "the page's wrong PIN never reached the token";
}

// hashKey only hashes, with no login, and hashKeySign signs the digest; the expected digest of
// "abc" is fixed here.
TEST_F(OrvoCommandTest, HashKeyHashesAndHashKeySignSignsTheDigestAfterThePIN)
{
    const Bytes digest = *hexData("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The PIN field does not lead to a login or a signature; only the hash comes back.
    const json hashed = reply({ { "function", "hashKey" }, { "obj", "abc" }, { "pin", "x" } });
    EXPECT_EQ(hashed["var1"], hexString(digest));
    EXPECT_TRUE(hashed["signedMsg"].is_null());
    EXPECT_EQ(reply({ { "function", "hashKey" }, { "obj", "" } })["comments"], "No data to hash");

    keep(identities().keptPFX, "kept-pass", identities().kept.certificateDER);
    // Silent with no PIN and no login is refused with 109, but the digest is still returned in
    // var1.
    const json refused = reply({ { "function", "hashKeySign" }, { "obj", "abc" }, { "silent", true } });
    EXPECT_EQ(refused["errorCode"], 109) << "never signed silently with a kept file";
    EXPECT_EQ(refused["var1"], hexString(digest));
    EXPECT_TRUE(refused["signedMsg"].is_null());

    // The dialog gets the token's PIN, so the token's key signs even though a kept file exists.
    prompt.answers = { PINInputResult::success(token().userPin()) };
    const json signedHash = reply({ { "function", "hashKeySign" }, { "obj", "abc" }, { "detached", true } });
    ASSERT_EQ(signedHash["errorCode"], 0) << signedHash.dump();
    EXPECT_EQ(prompt.asked.size(), 1u);
    // Verified with no separate content, so the digest must be inside the CMS.
    const auto verified = opensslVerifyCMS(cmsOf(signedHash["signedMsg"]));
    ASSERT_TRUE(verified) << "the digest is enclosed";
    EXPECT_EQ(verified->content, digest);
    EXPECT_EQ(verified->signerCertificateDER, tokenKey().certificateDER);
}

// The reply to verifyCMS is bare text, not a JSON object, unless "detail" is true; replyText is
// used because reply() expects thirteen fields.
TEST_F(OrvoCommandTest, VerifyCMSAnswersABareVerdict)
{
    TestPKI& pki = identities().pki;
    const Bytes data = asBytes("statement");
    const Bytes good = pki.signCMS(identities().kept, data, { "-nodetach" });
    const Bytes stranger = pki.signCMS(pki.selfSigned("Orvo Nobody"), data, { "-nodetach" });
    std::string wrapped = base64String(good);
    // A line break inside the Base64 makes the input count as malformed, not decoded around.
    wrapped.insert(64, "\n");
    Bytes tampered = good;
    const std::string statement = "statement";
    // The first place the content bytes appear in the DER is changed from "statement" to
    // "Statement", so the CMS still parses but the signature no longer matches.
    const auto at = std::search(tampered.begin(), tampered.end(), statement.begin(), statement.end());
    ASSERT_NE(at, tampered.end());
    *at = 'S';
    // The bare text by default; with "detail" the verdict that tells an altered signature from an
    // intact one no trusted root vouches for.
    const struct {
        json obj;
        const char* verdict;
        const char* detail;
    } cases[] = {
        { base64String(good), "True", "trusted" },
        { base64String(pki.signCMS(identities().kept, data, {})), "False", "malformed" },
        { base64String(stranger), "False", "untrusted" },
        { base64String(tampered), "False", "invalid" },
        { wrapped, "False", "malformed" },
        { "not base64", "False", "malformed" },
        { "", "False", "malformed" },
        { nullptr, "False", "malformed" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.obj.dump().substr(0, 40));
        // With no "detail" and with "detail" false the reply is the same bare word.
        EXPECT_EQ(replyText(json { { "function", "verifyCMS" }, { "obj", c.obj } }.dump()), c.verdict);
        EXPECT_EQ(
            replyText(json { { "function", "verifyCMS" }, { "obj", c.obj }, { "detail", false } }.dump()), c.verdict);
        const json detailed
            = json::parse(replyText(json { { "function", "verifyCMS" }, { "obj", c.obj }, { "detail", true } }.dump()));
        EXPECT_EQ(detailed, (json { { "valid", std::string_view(c.verdict) == "True" }, { "verdict", c.detail } }));
    }
}

// Kept files are searched first and need no login; the token's certificates are searched only once
// logged in.
TEST_F(OrvoCommandTest, GetCertificateLooksInTheKeptFilesThenOnTheToken)
{
    keep(identities().keptPFX, "kept-pass", identities().kept.certificateDER);
    const std::string keptSerial = serialOf(identities().kept.certificateDER);
    std::string lowerSerial = keptSerial;
    for (char& c : lowerSerial)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string tokenSerial = serialOf(tokenKey().certificateDER);
    const auto ask = [&](const json& certSN) {
        return reply({ { "function", "getCertificate" }, { "cert_sn", certSN } });
    };

    const json kept = ask(keptSerial);
    EXPECT_EQ(kept["var1"], base64String(identities().kept.certificateDER)) << "found while nobody is logged in";
    EXPECT_EQ(kept["var2"], SigningService::thumbprintOf(identities().kept.certificateDER));
    // Guards the next check: if the serial had no letters, lower case would change nothing and the
    // exact-match check would prove nothing.
    ASSERT_NE(lowerSerial, keptSerial);
    EXPECT_EQ(ask(lowerSerial)["errorCode"], 104) << "serials compare exactly";
    // A leading zero pair makes another string, so it does not match either.
    EXPECT_EQ(ask("00" + keptSerial)["errorCode"], 104);
    EXPECT_EQ(ask(tokenSerial)["comments"], "Certificate not found") << "the token needs the login";
    // An empty serial is a format error (108), while a missing one gets its own message.
    EXPECT_EQ(ask("")["errorCode"], 108);
    EXPECT_EQ(ask(nullptr)["comments"], "Certificate serial number required");

    login();
    const json onToken = ask(tokenSerial);
    EXPECT_EQ(onToken["var1"], base64String(tokenKey().certificateDER));
    EXPECT_EQ(onToken["var2"], SigningService::thumbprintOf(tokenKey().certificateDER));
}

// Import goes to the token after a PIN dialog marked as certificate import, and the file is also
// kept for signing.
TEST_F(OrvoCommandTest, ImportCertAddsTheFileToTheTokenAfterTheDialog)
{
    const std::vector<Bytes> before = tokenCertificates();
    prompt.answers = { PINInputResult::success(token().userPin()) };
    const json imported = reply({ { "function", "importCert" }, { "obj", base64String(identities().importedPFX) },
        { "password", pagePassword }, { "token_sn", serial } });
    ASSERT_EQ(imported["errorCode"], 0) << imported.dump();
    EXPECT_EQ(imported["comments"], "Certificate imported successfully");
    EXPECT_EQ(imported["var1"], serial);
    ASSERT_EQ(prompt.asked.size(), 1u);
    EXPECT_EQ(prompt.asked[0].purpose, PINRequestContext::Purpose::certificateImport);
    std::vector<Bytes> expected = before;
    expected.push_back(identities().imported.certificateDER);
    std::vector<Bytes> after = tokenCertificates();
    // Both lists are sorted before comparing, since the module's order after an import need not be
    // the order before it.
    std::sort(expected.begin(), expected.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, expected) << "the file's certificate is added and the token's own stays";
    EXPECT_TRUE(storage->getPFX(SigningService::thumbprintOf(identities().imported.certificateDER)))
        << "kept for signing";
}

// Each case snapshots the token's certificates first and must leave them unchanged, in the same
// order; each dialog that does open must be marked as certificate import.
TEST_F(OrvoCommandTest, ImportCertRefusesWithoutTouchingTheToken)
{
    const std::string pfx = base64String(identities().importedPFX);
    const struct {
        const char* name;
        bool logIn;
        SigningRequester requester;
        std::deque<PINInputResult> answers;
        json request;
        int code;
        const char* comments;
        std::size_t dialogs;
    } cases[] = {
        { "no file", false, SigningRequester::local(), {}, { { "function", "importCert" } }, 108,
            "No PFX data provided (obj field required)", 0 },
        { "another token's serial", false, SigningRequester::local(), {},
            { { "function", "importCert" }, { "obj", pfx }, { "token_sn", "0000000000000000" } }, 101,
            "Token not found", 0 },
        { "another token's serial, logged in", true, SigningRequester::local(), {},
            { { "function", "importCert" }, { "obj", pfx }, { "token_sn", "0000000000000000" } }, 101,
            "Token not found", 0 },
        { "dialog cancelled", false, SigningRequester::local(), { PINInputResult::cancelled() },
            { { "function", "importCert" }, { "obj", pfx }, { "password", pagePassword } }, 111,
            "Authentication cancelled", 1 },
        { "wrong PIN", false, SigningRequester::local(), { PINInputResult::success("000000") },
            { { "function", "importCert" }, { "obj", pfx }, { "password", pagePassword } }, 110, "Wrong PIN", 1 },
        { "untrusted page, logged in, cancelled", true, SigningRequester::untrusted("https://shop.example"),
            { PINInputResult::cancelled() },
            { { "function", "importCert" }, { "obj", pfx }, { "password", pagePassword } }, 111,
            "Authentication cancelled", 1 },
        { "not Base64", true, SigningRequester::local(), {},
            { { "function", "importCert" }, { "obj", "%%%%" }, { "password", pagePassword } }, 108, nullptr, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts logged out with no script, then logs in only for the cases that need it.
        reset();
        if (c.logIn)
            login();
        const std::vector<Bytes> certificatesBefore = tokenCertificates();
        prompt.answers = c.answers;
        const json answer = reply(c.request, c.requester);
        EXPECT_EQ(answer["errorCode"], c.code) << answer.dump();
        if (c.comments) {
            EXPECT_EQ(answer["comments"], c.comments);
        }
        EXPECT_EQ(prompt.asked.size(), c.dialogs);
        for (const auto& asked : prompt.asked)
            EXPECT_EQ(asked.purpose, PINRequestContext::Purpose::certificateImport);
        EXPECT_EQ(tokenCertificates(), certificatesBefore);
    }
}

// A local program already logged in needs no dialog to import.
TEST_F(OrvoCommandTest, ImportCertByALoggedInLocalProgramAsksNothing)
{
    login();
    const json imported = reply({ { "function", "importCert" }, { "obj", base64String(identities().importedPFX) },
        { "password", pagePassword } });
    EXPECT_EQ(imported["errorCode"], 0) << imported.dump();
    EXPECT_EQ(imported["var1"], serial);
    EXPECT_TRUE(prompt.asked.empty());
}

// The cases run in order on one virtual token and share its lock state: wrong PINs counted in
// earlier cases lead to the lock, and the later cases expect it to be in force.
TEST_F(OrvoCommandTest, AVirtualTokenSignsUnderItsOwnPIN)
{
    const auto seeded = seedVirtualToken(*virtualStore, *storage, identities().virtualToken.certificateDER,
        identities().virtualPFX, "KelvoRN", virtualPIN);
    const Bytes& virtualCertificate = identities().virtualToken.certificateDER;
    const json byThumb { { "function", "signMSG" }, { "cert_thumb", seeded.thumbprint } };
    // Takes the request by value, so byThumb is never changed by a case.
    const auto with = [](json request, json extra) {
        request.update(extra);
        return request;
    };
    const SigningRequester page = SigningRequester::untrusted("https://shop.example");
    const char* shortRefusal = "The PIN must have at least 6 characters; it was not tried on the token.";
    const char* lockedText = "The virtual token's PIN is locked after 3 wrong PINs. Try again in 15 min.";
    const struct {
        const char* name;
        json request;
        std::deque<PINInputResult> answers;
        SigningRequester requester;
        int code;
        std::vector<Bytes> contents; // signedMsg alone, or signedMsgArray in order
        bool list;
        std::size_t dialogs;
        // Each typed PIN is judged by the dialog itself, one after another, until one is accepted
        // or the dialog ends.
        std::deque<std::string> typed = {}; // into the dialog, which judges each
        const char* said = nullptr; // the refusal's words
        bool lockShownFirst = false; // the dialog opened to say the lock, with nothing to type
    } cases[] = {
        { "PIN in the request", with(byThumb, { { "obj", "x" }, { "silent", true }, { "pin", virtualPIN } }), {},
            SigningRequester::local(), 0, { asBytes("x") }, false, 0 },
        { "serial names it",
            { { "function", "cryptoSign" }, { "cert_sn", seeded.serial }, { "obj", "y" }, { "pin", virtualPIN } }, {},
            SigningRequester::local(), 0, { asBytes("y") }, false, 0 },
        { "obj wins over the list",
            with(byThumb, { { "obj", "o" }, { "objArray", { "a", "b" } }, { "pin", virtualPIN } }), {},
            SigningRequester::local(), 0, { asBytes("o") }, false, 0 },
        { "each entry in its slot", with(byThumb, { { "objArray", { "a", "b", "c" } }, { "pin", virtualPIN } }), {},
            SigningRequester::local(), 0, { asBytes("a"), asBytes("b"), asBytes("c") }, true, 0 },
        { "Base64 data stays on the virtual path",
            with(byThumb, { { "obj", base64Of("\x01bin") }, { "cms", true }, { "pin", virtualPIN } }), {},
            SigningRequester::local(), 0, { asBytes("\x01bin") }, false, 0 },
        { "PIN from the dialog", with(byThumb, { { "obj", "d" } }), { PINInputResult::success(virtualPIN) },
            SigningRequester::local(), 0, { asBytes("d") }, false, 1 },
        { "silent without a PIN", with(byThumb, { { "obj", "x" }, { "silent", true } }), {}, SigningRequester::local(),
            100, {}, false, 0 },
        { "silent Base64 without a PIN", with(byThumb, { { "obj", "QUJD" }, { "cms", true }, { "silent", true } }), {},
            SigningRequester::local(), 100, {}, false, 0 },
        { "dialog cancelled", with(byThumb, { { "obj", "x" } }), { PINInputResult::cancelled() },
            SigningRequester::local(), 111, {}, false, 1 },
        { "an untrusted page's PIN is not tried",
            with(byThumb, { { "obj", "x" }, { "silent", true }, { "pin", virtualPIN } }),
            { PINInputResult::cancelled() }, page, 111, {}, false, 1 },
        { "wrong PIN", with(byThumb, { { "obj", "x" }, { "silent", true }, { "pin", "Wrong-1A" } }), {},
            SigningRequester::local(), 110, {}, false, 0 },
        // Shorter than any PIN the token can have: not judged, so the lockout does not count it.
        { "a PIN too short to be the token's", with(byThumb, { { "obj", "x" }, { "silent", true }, { "pin", "Ab-1" } }),
            {}, SigningRequester::local(), 110, {}, false, 0, {}, shortRefusal },
        // Typed: the short PIN is told in the dialog, uncounted; the next two wrong ones make three
        // with the one above, and the lock ends the dialog.
        { "the dialog's last wrong PIN", with(byThumb, { { "obj", "x" } }), {}, SigningRequester::local(), 112, {},
            false, 1, { "Ab-1", "Wrong-2B", "Wrong-3C", virtualPIN }, lockedText },
        // Locked by the dialog's last wrong PIN above: the page heard the lock, and so does every
        // request after it, with no dialog and whatever PIN it carries.
        { "locked, no dialog", with(byThumb, { { "obj", "x" } }), {}, SigningRequester::local(), 112, {}, false, 0, {},
            lockedText },
        { "locked, the right PIN", with(byThumb, { { "obj", "x" }, { "silent", true }, { "pin", virtualPIN } }), {},
            SigningRequester::local(), 112, {}, false, 0, {}, lockedText },
        { "locked, cryptoSign",
            { { "function", "cryptoSign" }, { "cert_sn", seeded.serial }, { "obj", "y" }, { "pin", virtualPIN } }, {},
            SigningRequester::local(), 112, {}, false, 0, {}, lockedText },
        // A page the user did not trust hears the lock only once the user closed the dialog that
        // says it (however it was closed), as any certificate it names gets the PIN dialog first.
        { "locked, a page the user did not trust",
            with(byThumb, { { "obj", "x" }, { "silent", true }, { "pin", virtualPIN } }),
            { PINInputResult::pinLocked() }, page, 112, {}, false, 1, {}, lockedText, true },
        { "locked, by serial from that page",
            { { "function", "cryptoSign" }, { "cert_sn", seeded.serial }, { "obj", "y" } },
            { PINInputResult::cancelled() }, page, 112, {}, false, 1, {}, lockedText, true },
        { "a thumbprint no token has, from that page",
            { { "function", "signMSG" }, { "cert_thumb", std::string(40, 'B') }, { "obj", "x" } },
            { PINInputResult::cancelled() }, page, 111, {}, false, 1 },
    };
    // lockBefore is read before the request so a case can show that the lock dialog counted no
    // try.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompt.asked.clear();
        prompt.answers = c.answers;
        prompt.typed = c.typed;
        const VirtualBlockInfo lockBefore = blocks->info(seeded.serial);
        const json answer = reply(c.request, c.requester);
        EXPECT_EQ(answer["errorCode"], c.code) << answer.dump();
        EXPECT_EQ(prompt.asked.size(), c.dialogs);
        if (!prompt.asked.empty()) {
            const PINRequestContext& asked = prompt.asked.back();
            // foundBeforePIN is set only when the dialog opened to show a lock already found, not
            // to ask for a PIN.
            EXPECT_EQ(asked.foundBeforePIN.has_value(), c.lockShownFirst);
            if (c.lockShownFirst) {
                EXPECT_EQ(asked.foundBeforePIN->kind, PINCheck::Kind::locked);
                EXPECT_EQ(asked.foundBeforePIN->lockedMinutes, 15);
                EXPECT_FALSE(asked.check) << "nothing to type, nothing judged";
                EXPECT_EQ(asked.origin, "https://shop.example");
                EXPECT_EQ(asked.key.store, PINKeyDescription::Store::virtualToken);
                EXPECT_EQ(blocks->info(seeded.serial), lockBefore) << "no try counted";
            }
        }
        // Every "PIN required" refusal uses these exact words.
        if (c.code == 100) {
            EXPECT_EQ(answer["comments"], "PIN required");
        }
        if (c.said) {
            EXPECT_EQ(answer["comments"], c.said);
        }
        // Only successful cases have signatures to check.
        if (c.code != 0)
            continue;
        // A virtual-token signature reports its single certificate with tokenSN "Virtual", unlike
        // the token path, where certInfos stays null.
        ASSERT_EQ(answer["certInfos"].size(), 1u);
        EXPECT_EQ(answer["certInfos"][0]["tokenSN"], "Virtual");
        EXPECT_EQ(answer["certInfos"][0]["thumbprint"], seeded.thumbprint);
        std::vector<Bytes> messages;
        if (c.list) {
            EXPECT_TRUE(answer["signedMsg"].is_null());
            for (const json& entry : answer["signedMsgArray"])
                messages.push_back(cmsOf(entry));
        } else {
            EXPECT_TRUE(answer["signedMsgArray"].is_null());
            messages.push_back(cmsOf(answer["signedMsg"]));
        }
        ASSERT_EQ(messages.size(), c.contents.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // Verified with no separate content, so every case's signature encloses its data.
            const auto verified = opensslVerifyCMS(messages[i]);
            ASSERT_TRUE(verified) << i;
            EXPECT_EQ(verified->content, c.contents[i]) << i;
            EXPECT_EQ(verified->signerCertificateDER, virtualCertificate);
        }
    }
}

// request.db damaged between two runs: the store is moved aside and said so, and a signature asked
// of one of its tokens fails as such; the virtual token's PIN never reaches the SoftHSM2 token.
TEST_F(OrvoCommandTest, ADamagedVirtualTokenStoreIsToldAndItsPINGoesNowhereElse)
{
    // The file is seeded into the store before it is damaged, so the claim below refers to a real
    // row.
    const auto seeded = seedVirtualToken(*virtualStore, *storage, identities().virtualToken.certificateDER,
        identities().virtualPFX, "KelvoRN", virtualPIN);
    // Marked as the token's own file, as the service keeps it once the row is bound.
    ASSERT_TRUE(storage->claimForVirtualToken(seeded.thumbprint));
    EXPECT_FALSE(virtualTokens->unreadableStore());

    // Torn down from the handler inward: the handler points at the virtual token service, which in
    // turn references the store.
    handler.reset();
    virtualTokens.reset();
    virtualStore.reset();
    // 4096 bytes of one repeated value stand for the damaged store; opening it below should move
    // it aside.
    storeFolder.write("request.db", Bytes(4096, 0x5A));
    virtualStore = std::make_unique<VirtualTokenStore>(storeFolder / "request.db", sealer());
    virtualTokens = std::make_unique<VirtualTokenService>(VirtualTokenService::Collaborators {
        *virtualStore, *blocks, *pinAge, *activeCertificate, *storage, *software, kms });
    virtualTokens->setPINPrompt(&prompt);
    handler = std::make_unique<OrvoProtocolHandler>(services());

    const auto moved = virtualTokens->unreadableStore();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parent_path(), storeFolder.path());
    // rfind with position 0 only matches at the start, so this is a prefix check on the moved
    // file's name.
    EXPECT_EQ(moved->filename().string().rfind("request.db.unreadable-", 0), 0u) << *moved;
    EXPECT_EQ(storeFolder.read(moved->filename().string()), Bytes(4096, 0x5A)) << "the damaged file is kept whole";

    const std::string message(VirtualTokenService::unreadableStoreMessage);
    const SigningRequester page = SigningRequester::untrusted("https://shop.example");
    const struct {
        const char* name;
        json request;
        bool active; // the virtual token's certificate is the active one
        bool refused; // the unreadable store's refusal, else the token's own answer
        SigningRequester requester = SigningRequester::local();
        // A page the user did not trust hears either only after a dialog: the refusal's says it.
        std::size_t dialogs = 0;
    } cases[] = {
        { "by thumbprint", { { "function", "signMSG" }, { "cert_thumb", seeded.thumbprint } }, false, true },
        { "the active certificate", { { "function", "signMSG" } }, true, true },
        { "a thumbprint no kept file has", { { "function", "signMSG" }, { "cert_thumb", std::string(40, 'A') } }, false,
            false },
        { "by thumbprint, from a page", { { "function", "signMSG" }, { "cert_thumb", seeded.thumbprint } }, false, true,
            page, 1 },
        { "a thumbprint no kept file has, from a page",
            { { "function", "signMSG" }, { "cert_thumb", std::string(40, 'A') } }, false, false, page, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no active certificate and sets one only when it is meant to.
        activeCertificate->clear();
        if (c.active)
            activeCertificate->setActive(seeded.serial, seeded.thumbprint, true);
        json request = c.request;
        // Every request carries the virtual token's PIN and silent, so a refusal cannot be blamed
        // on a missing PIN.
        request.update({ { "obj", "x" }, { "silent", true }, { "pin", virtualPIN } });
        prompt.asked.clear();
        // Clears the recorded module calls so the check below sees only this request's calls; any
        // call whose name starts with "login" means a PIN reached the SoftHSM2 token.
        manager.clearCalls();
        const json answer = reply(request, c.requester);
        const auto calls = manager.calls();
        const bool loggedIn = std::any_of(
            calls.begin(), calls.end(), [](const std::string& call) { return call.rfind("login", 0) == 0; });
        if (c.refused) {
            EXPECT_NE(answer["errorCode"], 0) << answer.dump();
            // The refusal must not read as a wrong PIN, since the store could not be read at all.
            EXPECT_NE(answer["errorCode"], 110) << answer.dump();
            EXPECT_EQ(answer["comments"], message) << answer.dump();
            EXPECT_FALSE(loggedIn) << "the virtual token's PIN went to the token";
        } else {
            EXPECT_NE(answer["comments"], message) << answer.dump();
        }
        ASSERT_EQ(prompt.asked.size(), c.dialogs);
        if (c.dialogs > 0) {
            // For an untrusted page the refusal is shown in the dialog as a failure before any PIN
            // is typed; a thumbprint no kept file has gets a plain dialog.
            const std::optional<PINCheck>& said = prompt.asked.front().foundBeforePIN;
            EXPECT_EQ(said.has_value(), c.refused);
            if (said) {
                EXPECT_EQ(said->kind, PINCheck::Kind::failed);
                EXPECT_EQ(said->detail, message);
            }
        }
    }
    // The active certificate lives in the shared settings, so it is cleared before the next test.
    activeCertificate->clear();
}

TEST_F(OrvoCommandTest, TheTokenPathNeverSignsWithAVirtualTokensKey)
{
    // The virtual token's file is the only one kept: a default choice of kept file would take it.
    seedVirtualToken(*virtualStore, *storage, identities().virtualToken.certificateDER, identities().virtualPFX,
        "KelvoRN", virtualPIN);
    // Both signing commands on the token path, with the token's PIN, must sign with the token's
    // key, not with the only kept file.
    for (const char* function : { "signMSG", "hashKeySign" }) {
        SCOPED_TRACE(function);
        const json answer
            = reply({ { "function", function }, { "obj", "x" }, { "silent", true }, { "pin", token().userPin() } });
        ASSERT_EQ(answer["errorCode"], 0) << answer.dump();
        EXPECT_TRUE(answer["certInfos"].is_null());
        const auto verified = opensslVerifyCMS(cmsOf(answer["signedMsg"]));
        ASSERT_TRUE(verified);
        EXPECT_EQ(verified->signerCertificateDER, tokenKey().certificateDER);
    }
    login();
    const json listed = reply({ { "function", "getCertInfo" } });
    // The virtual token's kept file appears in the list as a LocalPFX entry after the token's own
    // certificate.
    ASSERT_EQ(listed["certInfos"].size(), 2u) << listed.dump();
    EXPECT_EQ(listed["certInfos"][0]["tokenSN"], serial);
    EXPECT_EQ(listed["certInfos"][1]["tokenSN"], "LocalPFX");
}

TEST_F(OrvoCommandTest, CommandsThatNeedTheLoginServiceSayItIsGone)
{
    // Only the login service is gone; the other services stay built.
    auth.reset();
    const struct {
        json request;
        int code;
        const char* comments;
    } cases[] = {
        { { { "function", "signMSG" }, { "obj", "x" } }, 109, "Authentication service not available" },
        { { { "function", "importCert" }, { "obj", "x" } }, 109, "Authentication service not available" },
        { { { "function", "getCertInfo" } }, 104, "AuthService not available" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        const json answer = reply(c.request);
        EXPECT_EQ(answer["errorCode"], c.code);
        EXPECT_EQ(answer["comments"], c.comments);
    }
    // Token status does not need the login service, so it still succeeds.
    EXPECT_EQ(reply({ { "function", "getTokenStatus" } })["errorCode"], 0);
}

} // namespace

// Runs the tests under the core application, with private settings and a SoftHSM2 token.
// Populating the token adds one RSA key pair with its certificate and stores it in tokenKey(),
// which every token-path test checks signers against.
const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {
        .populate = [](SoftHSMToken& token) { tokenKey() = token.addRSAKeyPair("01", "Signer", "Orvo Signer"); },
    },
});

} // namespace orvo::test
