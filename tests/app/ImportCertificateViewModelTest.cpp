// The certificate-import form: what a chosen file does to it, what reaches the import, real PEM,
// DER and PFX imports onto SoftHSM2, and the reset 2 s after a success on a hand-moved clock.
#include "app/ImportCertificateViewModel.h"

#include "signing/CertificateImportService.h"
#include "signing/SigningService.h"
#include "store/LocalPFXStorage.h"
#include "store/SecretSealer.h"
#include "support/OpenSSLTool.h"
#include "token/SessionActivity.h"
#include "ui/shell/ShellTestSupport.h"

#include <QThread>
#include <fstream>

namespace orvo::test
{
namespace
{

// Answers the file dialog from the test.
class ScriptedChooser : public FileOpenChooser
{
public:
    // Calls `done` before returning, so `selectCertificateFile` sees the chosen path at once; an
    // empty `answer` stands for a cancelled dialog, which the form ignores.
    void chooseFile(const Request& request, Chosen done) override
    {
        asked.push_back(request);
        done(answer);
    }
    std::optional<std::filesystem::path> answer;
    // Every request made, kept so a test can check the dialog's message and the extensions it
    // offers.
    std::vector<Request> asked;
};

// One call to the recording importer, with its arguments; `thread` is the thread it ran on, so a
// test can tell that the token work left the main thread.
struct Imported {
    std::filesystem::path file;
    std::uint64_t session;
    std::optional<std::string> label;
    std::optional<std::string> password;
    QThread* thread;
};

// SetUp builds a model on the real import service; a test that must see what the import is given
// replaces it with `makeModel(true)`.
class ImportTest : public LoginFixture
{
protected:
    void SetUp() override
    {
        LoginFixture::SetUp();
        model = makeModel(/*recording=*/false);
    }

    std::unique_ptr<ImportCertificateViewModel> makeModel(bool recording)
    {
        ImportCertificateViewModel::Services services {
            .importService = importService, .auth = *auth, .chooser = chooser, .clock = clock, .activity = &activity
        };
        if (recording) {
            services.importer = [this](const std::filesystem::path& file, std::uint64_t session,
                                    const std::optional<std::string>& label,
                                    const std::optional<std::string>& password) -> std::uint64_t {
                // The importer runs off the main thread, so the shared records are written under
                // the lock.
                std::lock_guard lock(mutex);
                imports.push_back({ file, session, label, password, QThread::currentThread() });
                // Read inside the call because the busy mark only needs to hold while the import
                // runs; after it the session may be idle again.
                busyDuringImport = activity.isBusy(session);
                if (importFailure)
                    throw std::runtime_error(*importFailure);
                return 4242;
            };
        }
        return std::make_unique<ImportCertificateViewModel>(std::move(services));
    }

    // A self-signed RSA certificate as PEM, DER and a PKCS#12 file under `password`.
    void makeFiles(const std::string& name, const std::string& password)
    {
        // An unencrypted key (-nodes) and a certificate with CN set to `name`; the DER and PKCS#12
        // files below are made from these two.
        runOpenSSL({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
                       "-subj", "/CN=" + name, "-days", "30" },
            folder.path());
        runOpenSSL({ "x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der" }, folder.path());
        // openssl reads the export password from the environment variable named in
        // `env:PFX_PASSWORD`, which the third argument sets.
        runOpenSSL({ "pkcs12", "-export", "-inkey", name + ".key", "-in", name + ".pem", "-passout", "env:PFX_PASSWORD",
                       "-out", name + ".pfx" },
            folder.path(), { { "PFX_PASSWORD", password } });
    }

    // The file holds one byte, not a certificate: it only has to exist for the form's checks, and
    // only the recording importer ever sees it.
    std::filesystem::path touch(const std::string& name)
    {
        std::ofstream(folder / name) << "x";
        return folder / name;
    }

    // Waits for the task to finish, so every check after it sees the form's final state.
    void import() { QCoro::waitFor(model->importCertificate()); }

    TempDir folder { "orvo-import" };
    TempDir storeFolder { "orvo-import-store" };
    LocalPFXStorage storage { storeFolder / "pfx_storage.dat", SecretSealer(std::array<unsigned char, 32> {}), "key" };
    SigningService software { storage };
    CertificateImportService importService { manager, software, storage };
    ScriptedChooser chooser;
    SessionActivity activity;
    std::mutex mutex;
    std::vector<Imported> imports;
    bool busyDuringImport = false;
    std::optional<std::string> importFailure;
    std::unique_ptr<ImportCertificateViewModel> model;
};

// The label is the file name without its last extension, and the password field shows for .pfx and
// .p12 in any letter case.
TEST_F(ImportTest, AChosenFileFillsTheForm)
{
    struct Case {
        std::string path;
        std::string label;
        bool password;
    };
    const Case cases[] = {
        { "/certs/bank.PFX", "bank", true },
        { "/certs/Bank.p12", "Bank", true },
        { "/certs/my.cert.2024.crt", "my.cert.2024", false }, // only the last extension goes
        { "/certs/user.pem", "user", false },
        { "/certs/plain", "plain", false },
    };
    // Typed before any file is chosen, so each case shows that choosing a file leaves the password
    // alone.
    model->setPasswordInput("typed");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        chooser.answer = c.path;
        model->selectCertificateFile();
        EXPECT_EQ(model->selectedFilePath(), c.path);
        EXPECT_EQ(model->certificateLabel(), c.label);
        EXPECT_EQ(model->showPasswordField(), c.password);
        EXPECT_EQ(model->passwordInput(), "typed") << "the password is kept";
        EXPECT_TRUE(model->isFormValid());
    }
    ASSERT_FALSE(chooser.asked.empty());
    EXPECT_EQ(chooser.asked.front().message, "Select a certificate file to import");
    EXPECT_EQ(
        chooser.asked.front().extensions, (std::vector<std::string> { "pem", "der", "cer", "crt", "p12", "pfx" }));

    // A cancelled dialog: the path stays "/certs/plain", the last case above.
    chooser.answer = std::nullopt;
    model->selectCertificateFile();
    EXPECT_EQ(model->selectedFilePath(), "/certs/plain") << "a cancelled dialog changes nothing";
    // A chosen file alone is not enough: an empty label makes the form invalid.
    model->setCertificateLabel("");
    EXPECT_FALSE(model->isFormValid());
}

TEST_F(ImportTest, WhatReachesTheImport)
{
    // The recording model, and a login, because without a session the form stops before the
    // importer.
    model = makeModel(/*recording=*/true);
    login();
    struct Case {
        std::string file;
        std::string password;
        std::optional<std::string> passed;
    };
    const Case cases[] = {
        { "typed.pem", "secret", std::nullopt }, // a password with a PEM file is not passed
        { "empty.pfx", "", std::nullopt }, // an empty field passes none
        { "kept.p12", "secret", "secret" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A real file each time, since a path that no longer exists is refused before the import.
        chooser.answer = touch(c.file);
        model->selectCertificateFile();
        model->setPasswordInput(c.password);
        import();
        ASSERT_FALSE(imports.empty());
        EXPECT_EQ(imports.back().password, c.passed);
        EXPECT_EQ(imports.back().file, folder / c.file);
        EXPECT_EQ(imports.back().label, std::filesystem::path(c.file).stem().string());
        EXPECT_EQ(imports.back().session, *auth->currentSessionID());
        EXPECT_NE(imports.back().thread, QThread::currentThread()) << "the token work runs off the main thread";
        EXPECT_TRUE(busyDuringImport) << "the session is marked busy while the import runs";
        EXPECT_EQ(model->successMessage(),
            "Certificate '" + std::filesystem::path(c.file).stem().string()
                + "' imported successfully!\nObject handle: 4242");
    }
}

// The cases share one model and run in order, each building on the state the one before left: no
// file, then a file but no login, then a login with the file removed, then a failure from the
// importer itself. Only that last one reaches the importer.
TEST_F(ImportTest, Failures)
{
    model = makeModel(/*recording=*/true);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
        bool reachesImport;
    };
    const std::filesystem::path gone = folder / "deleted.pem";
    const Case cases[] = {
        { "no file", [] {}, "Please select a certificate file", false },
        { "no login",
            [&] {
                chooser.answer = touch("cert.pem");
                model->selectCertificateFile();
            },
            "No active session. Please login first.", false },
        { "deleted after choosing",
            [&] {
                login();
                chooser.answer = touch("deleted.pem");
                model->selectCertificateFile();
                std::filesystem::remove(gone);
            },
            "The file was not found.", false },
        { "other error",
            [&] {
                chooser.answer = touch("cert.pem");
                model->selectCertificateFile();
                importFailure = "the token is full";
            },
            // A lower layer's own words go to the debug log only.
            "The operation failed. The debug log has the details.", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted per case, so each checks only whether its own attempt reached the importer.
        const std::size_t before = imports.size();
        c.arrange();
        import();
        EXPECT_EQ(model->errorMessage(), c.error);
        EXPECT_EQ(model->successMessage(), std::nullopt);
        EXPECT_FALSE(model->isLoading());
        EXPECT_EQ(imports.size(), before + (c.reachesImport ? 1 : 0));
    }
    // After the last case the form still holds cert.pem.
    EXPECT_FALSE(model->selectedFilePath().empty()) << "the form keeps its values";
    // The 2 s reset a success schedules would fall within this span of the clock; no timer due
    // there means no reset was set up.
    EXPECT_EQ(clock.pendingBetween(
                  AuthenticationService::sessionWatchInterval, AuthenticationService::sessionRecheckInterval),
        0u)
        << "no reset after a failure";
}

// Real imports through the model built in SetUp, onto the SoftHSM2 token. The last check shows
// that of the three, only the PFX adds an entry to `storage`.
TEST_F(ImportTest, PEMDERAndPFXLandOnTheToken)
{
    makeFiles("Shell Import", "pfx password");
    login();
    struct Case {
        std::string file;
        std::string label;
        std::string password;
    };
    const Case cases[] = {
        { "Shell Import.pem", "Imported PEM", "" },
        { "Shell Import.der", "Imported DER", "" },
        { "Shell Import.pfx", "Imported PFX", "pfx password" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Counts the posts made during this case only: each successful import posts exactly one.
        PostedNotifications posted({ Notifications::certificatesUpdated });
        chooser.answer = folder / c.file;
        model->selectCertificateFile();
        model->setCertificateLabel(c.label);
        model->setPasswordInput(c.password);
        import();
        ASSERT_EQ(model->errorMessage(), std::nullopt);
        ASSERT_TRUE(model->successMessage());
        const std::string prefix = "Certificate '" + c.label + "' imported successfully!\nObject handle: ";
        ASSERT_TRUE(model->successMessage()->starts_with(prefix)) << *model->successMessage();
        // The real handle is not known beforehand as 4242 is, so only its form is checked: digits,
        // at least one.
        const std::string handle = model->successMessage()->substr(prefix.size());
        EXPECT_FALSE(handle.empty());
        EXPECT_EQ(handle.find_first_not_of("0123456789"), std::string::npos) << "the handle in decimal";
        EXPECT_EQ(posted.count(Notifications::certificatesUpdated), 1u);
        // The label chosen above names an object in the token's listing.
        EXPECT_NE(token().listObjects(token().label()).find(c.label), std::string::npos)
            << "the certificate object is on the token";
    }
    EXPECT_EQ(storage.thumbprints().size(), 1u) << "the PFX is kept for signing";
}

// Each case runs one import on the same model; a change made after the success keeps the form from
// being emptied.
TEST_F(ImportTest, TheFormEmptiesTwoSecondsLaterUnlessItChanged)
{
    model = makeModel(/*recording=*/true);
    login();
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        bool emptied;
    };
    const Case cases[] = {
        { "untouched", [] {}, true },
        { "label edited", [&] { model->setCertificateLabel("my own label"); }, false },
        { "another file chosen",
            [&] {
                chooser.answer = touch("next.crt");
                model->selectCertificateFile();
            },
            false },
        { "password typed", [&] { model->setPasswordInput("x"); }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chooser.answer = touch("cert.pfx");
        model->selectCertificateFile();
        import();
        ASSERT_TRUE(model->successMessage());
        c.meanwhile();
        // Taken after `meanwhile`, so in the "another file chosen" case it is the next.crt path.
        const std::string path = model->selectedFilePath();
        // At 1999 ms the form is still as it was; the 1 ms after reaches the 2000 ms reset.
        clock.advance(std::chrono::milliseconds(1999));
        EXPECT_EQ(model->selectedFilePath(), path);
        clock.advance(std::chrono::milliseconds(1));
        if (c.emptied) {
            EXPECT_EQ(model->selectedFilePath(), "");
            EXPECT_EQ(model->certificateLabel(), "");
            EXPECT_EQ(model->passwordInput(), "");
            EXPECT_EQ(model->successMessage(), std::nullopt);
            // The reset empties the values but leaves the field as the last chosen file set it.
            EXPECT_TRUE(model->showPasswordField()) << "the password field stays as it was";
        } else {
            EXPECT_EQ(model->selectedFilePath(), path) << "the user's new form is left alone";
        }
    }
}

} // namespace
} // namespace orvo::test
