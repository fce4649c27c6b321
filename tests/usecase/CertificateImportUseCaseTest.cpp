// The one import rule of both servers over a SoftHSM2 login: which token a PFX goes to, when the
// user confirms it with the PIN, and that nothing is written when the request is turned down.
#include "usecase/CertificateImportUseCase.h"

#include "SigningPINPolicyFixture.h"
#include "core/Conversions.h"
#include "signing/SigningService.h"
#include "store/LocalPFXStorage.h"
#include "store/SecretSealer.h"
#include "support/TestPKI.h"
#include "token/TokenDirectory.h"

namespace orvo::test
{
namespace
{

using ImportKind = CertificateImportResult::Kind;
// The password every good PFX is sealed with; the wrong-password case sends "other".
constexpr const char* password = "import-Pass7";

// Builds on SigningPINPolicyTest, using its manager, auth, prompt, policy, login and logout.
class CertificateImportUseCaseTest : public SigningPINPolicyTest
{
protected:
    void SetUp() override
    {
        SigningPINPolicyTest::SetUp();
        sealer = std::make_unique<SecretSealer>(std::array<unsigned char, 32> { 0x3C });
        // The PFX store lives in the per-test temp folder, so each test starts with it empty.
        storage = std::make_unique<LocalPFXStorage>(folder / "pfx_storage.dat", *sealer, "ScrambleK");
        software = std::make_unique<SigningService>(*storage);
        importer = std::make_unique<CertificateImportService>(manager, *software, *storage);
    }

    // Logs in only when nobody is, and logs out again afterwards, so counting leaves the login
    // state a case sets up as it was.
    std::size_t certificatesOnToken()
    {
        const bool wasIn = auth->isAuthenticated();
        if (!wasIn)
            login();
        const std::size_t count = importer->getExistingCertificateSerials(*auth->currentSessionID()).size();
        if (!wasIn)
            logout();
        return count;
    }

    // The serial of the token under test; requests name it unless the case names another token.
    std::string serial() { return manager.getTokenInfo(slot).serialNumber; }

    TempDir folder { "orvo-import-usecase" };
    TestPKI pki;
    TokenDirectory directory { manager };
    std::unique_ptr<SecretSealer> sealer;
    std::unique_ptr<LocalPFXStorage> storage;
    std::unique_ptr<SigningService> software;
    std::unique_ptr<CertificateImportService> importer;
};

TEST_F(CertificateImportUseCaseTest, OneRuleForTheTargetTokenThePINAndTheImport)
{
    // A requester for a page that is not trusted, used for the consent and dialog cases.
    const auto page = SigningRequester::untrusted("https://bank.example");
    // Refuses every request it is asked about, with a refusal naming serial "01".
    const auto refuseAll = [](std::uint64_t) { return std::optional(ImportRefusal { "check cert", { "01" } }); };
    enum class PFX { good, wrongPassword, notAPFX };
    struct Case {
        const char* name;
        bool loggedIn;
        ImportConfirmation confirmation;
        SigningRequester requester;
        bool otherToken; // token_sn names another token
        // The one answer queued for the PIN prompt; its presence also sets how often the prompt
        // must be asked, once or never.
        std::optional<PINInputResult> dialog; // absent: the dialog must not be shown
        PFX file;
        std::function<std::optional<ImportRefusal>(std::uint64_t)> check;
        ImportKind expected;
        std::optional<CertificateImportError::Kind> importError;
    };
    const auto typed = PINInputResult::success(goodPIN());
    constexpr auto byLogin = ImportConfirmation::login;
    constexpr auto byPIN = ImportConfirmation::pin;
    // clang-format off
    const Case cases[] = {
        { "login needed, nobody logged in", false, byLogin, SigningRequester::local(), false, std::nullopt, PFX::good, {}, ImportKind::notLoggedIn, {} },
        { "login needed, logged in", true, byLogin, SigningRequester::local(), false, std::nullopt, PFX::good, {}, ImportKind::imported, {} },
        { "login needed, an untrusted page: its consent stands", true, byLogin, page, false, std::nullopt, PFX::good, {}, ImportKind::imported, {} },
        { "another token named", true, byLogin, SigningRequester::local(), true, std::nullopt, PFX::good, {}, ImportKind::wrongToken, {} },
        { "the request's check refuses", true, byLogin, SigningRequester::local(), false, std::nullopt, PFX::good, refuseAll, ImportKind::refused, {} },
        { "wrong file password", true, byLogin, SigningRequester::local(), false, std::nullopt, PFX::wrongPassword, {}, ImportKind::failed, CertificateImportError::Kind::decryptionFailed },
        { "not a PFX", true, byLogin, SigningRequester::local(), false, std::nullopt, PFX::notAPFX, {}, ImportKind::failed, CertificateImportError::Kind::invalidFormat },
        { "PIN: logged in, trusted: no dialog", true, byPIN, SigningRequester::local(), false, std::nullopt, PFX::good, {}, ImportKind::imported, {} },
        { "PIN: logged in, untrusted page: the dialog", true, byPIN, page, false, typed, PFX::good, {}, ImportKind::imported, {} },
        { "PIN: untrusted page cancels", true, byPIN, page, false, PINInputResult::cancelled(), PFX::good, {}, ImportKind::cancelled, {} },
        { "PIN: nobody logged in: the dialog logs in", false, byPIN, SigningRequester::local(), false, typed, PFX::good, {}, ImportKind::imported, {} },
        { "PIN: nobody logged in, wrong PIN", false, byPIN, SigningRequester::local(), false, PINInputResult::success("000000"), PFX::good, {}, ImportKind::wrongPIN, {} },
        { "PIN: another token named: asked of nobody", false, byPIN, SigningRequester::local(), true, std::nullopt, PFX::good, {}, ImportKind::wrongToken, {} },
    };
    // clang-format on
    int made = 0;
    // Per case: count first, log in if needed, queue the dialog's answer, then import a new
    // identity.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = certificatesOnToken();
        if (c.loggedIn)
            login();
        prompt.asked.clear();
        prompt.answers.clear();
        if (c.dialog)
            prompt.answers.push_back(*c.dialog);

        // ++made gives each identity its own name, so each successful import adds a distinct
        // certificate.
        const auto identity = pki.selfSigned("Imported " + std::to_string(++made));
        std::string file = base64String(pki.pkcs12(identity, password));
        // Valid base64 that is not PKCS#12, expected to fail as invalidFormat.
        if (c.file == PFX::notAPFX)
            file = base64String(std::string_view("not a PFX at all"));
        CertificateImportRequest request { file, c.file == PFX::wrongPassword ? "other" : password,
            c.otherToken ? "NOT-THIS-TOKEN" : serial(), c.requester, c.confirmation, c.check };
        CertificateImportUseCase useCase(
            ImportServices { auth.get(), importer.get(), &directory, nullptr, policy.get() });
        // Blocks until the coroutine has finished.
        const CertificateImportResult result = QCoro::waitFor(useCase.run(std::move(request)));

        EXPECT_EQ(result.kind, c.expected) << result.message;
        // For example, a trusted local request with PIN confirmation while logged in queues
        // nothing and must not ask.
        EXPECT_EQ(prompt.asked.size(), c.dialog ? 1u : 0u);
        // Every result but notLoggedIn reports this token's serial, wrongToken included.
        if (c.expected != ImportKind::notLoggedIn) {
            EXPECT_EQ(result.tokenSerial, serial());
        }
        EXPECT_EQ(result.importError ? std::optional(result.importError->kind()) : std::nullopt, c.importError);
        EXPECT_EQ(result.refusal.has_value(), c.expected == ImportKind::refused);
        // Only an import writes; a refusal leaves the token as it was.
        EXPECT_EQ(certificatesOnToken(), before + (c.expected == ImportKind::imported ? 1 : 0));
        // Each case ends logged out, as the next case's loggedIn flag and count assume.
        if (auth->isAuthenticated())
            logout();
    }
}

} // namespace
} // namespace orvo::test
