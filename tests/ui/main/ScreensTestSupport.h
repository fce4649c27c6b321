// The main window with everything its panel screens use: the certificate listing over the
// SoftHSM2 token, virtual-token certificates, the active-certificate store and a clock that moves
// only when told.
#pragma once

#include "app/ChangePINViewModel.h"
#include "app/ClassicPanelState.h"
#include "app/ImportCertificateViewModel.h"
#include "platform/FileOpenChooser.h"
#include "platform/SettingsStore.h"
#include "signing/CertificateImportService.h"
#include "signing/CertificateService.h"
#include "signing/SigningService.h"
#include "signing/X509CertificateParser.h"
#include "store/ActiveSignCertStore.h"
#include "store/LocalPFXStorage.h"
#include "store/SecretSealer.h"
#include "support/OpenSSLTool.h"
#include "ui/main/ClassicPanelView.h"
#include "ui/main/WindowTestSupport.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QLabel>
#include <QThread>

namespace orvo::test
{

template <typename T> T* part(QWidget* root, const char* name)
{
    T* found = root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_TRUE(found) << name;
    return found;
}

// Lets queued work run: the store's revision, deferred deletions, finished loads.
inline void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
}

class ScreensTest : public WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        std::array<unsigned char, 32> key;
        key.fill(0x42);
        storage = std::make_unique<LocalPFXStorage>(folder / "pfx_storage.dat", SecretSealer(key), "Lq7vR2pXe");
        software = std::make_unique<SigningService>(*storage);
        listing = std::make_unique<CertificateService>(manager, *software, *storage);
        activeStore = std::make_unique<ActiveSignCertStore>(SettingsStore::shared());
        activeStore->clear();
        settle();
    }

    void TearDown() override
    {
        WindowTest::TearDown();
        activeStore->clear();
    }

    MainWindowServices screenServices()
    {
        MainWindowServices built = services();
        built.tokenCertificates
            = [this](std::uint64_t session, std::string tokenID) -> QCoro::Task<std::vector<CertificateInfo>> {
            ++listings;
            // A listing may end before it is awaited; held, the screen's loading state can be seen.
            while (holdListings) {
                auto pause = QCoro::sleepFor(std::chrono::milliseconds(2));
                co_await std::move(pause);
            }
            auto listed = listing->getCertificates(session, std::move(tokenID));
            co_return co_await std::move(listed);
        };
        built.virtualCertificates = [this] { return virtualCertificates; };
        built.activeCertificate = activeStore.get();
        built.clock = &clock;
        return built;
    }

    // The change-PIN and import forms, built as the composition root builds them.
    void addForms(MainWindowServices& built, CertificateImportService& importer, FileOpenChooser& chooser)
    {
        built.makeChangePINViewModel = [this](QObject* parent) {
            return std::make_unique<ChangePINViewModel>(
                ChangePINViewModel::Services {
                    .auth = *auth,
                    .pkcs11 = manager,
                    .clock = clock,
                    .notifications = notifications,
                },
                parent);
        };
        built.makeImportViewModel = [this, &importer, &chooser](QObject* parent) {
            return std::make_unique<ImportCertificateViewModel>(
                ImportCertificateViewModel::Services {
                    .importService = importer,
                    .auth = *auth,
                    .chooser = chooser,
                    .clock = clock,
                    .notifications = notifications,
                },
                parent);
        };
    }

    ClassicMainWindow& openScreens()
    {
        window = std::make_unique<ClassicMainWindow>(screenServices());
        window->activate();
        return *window;
    }

    ClassicPanelView* panel() { return window ? qobject_cast<ClassicPanelView*>(window->faceWidget()) : nullptr; }
    template <typename Screen> Screen* screen() { return panel() ? qobject_cast<Screen*>(panel()->screen()) : nullptr; }
    void go(const ClassicRoute& route)
    {
        panel()->state().setRoute(route);
        settle();
    }

    CK_SLOT_ID tokenSlot()
    {
        for (const auto& candidate : manager.getSlots()) {
            if (candidate.isTokenPresent && manager.getTokenInfo(candidate.slotID).label == token().label())
                return candidate.slotID;
        }
        throw std::runtime_error("the SoftHSM2 token is not listed");
    }

    // Logs in as the login screen does, with the classic ten-minute time-out.
    void login()
    {
        QCoro::waitFor(auth->authenticate(tokenSlot(), token().userPin()));
        ASSERT_TRUE(auth->isAuthenticated());
        auth->startSessionTimeout(10);
    }

    // A certificate of a virtual token: made by openssl, read as the virtual-token service does.
    CertificateInfo virtualCertificate(const std::string& subject)
    {
        runOpenSSL({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "virtual.key", "-subj", subject,
                       "-days", "730", "-outform", "DER", "-out", "virtual.der" },
            folder.path());
        return X509CertificateParser::parse(folder.read("virtual.der"), "virtual");
    }

    // A self-signed RSA certificate with its key, as a PKCS#12 file in the folder under "pfx-secret".
    void writePFX(const std::string& subject, const std::string& fileName)
    {
        runOpenSSL({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "kept.key", "-subj", subject, "-days",
                       "365", "-out", "kept.crt" },
            folder.path());
        runOpenSSL({ "pkcs12", "-export", "-inkey", "kept.key", "-in", "kept.crt", "-passout", "pass:pfx-secret",
                       "-out", fileName },
            folder.path());
    }

    // The screen's picture under the build folder, in the light theme unless asked.
    void shoot(const QString& name, AppearancePreference preference = AppearancePreference::light)
    {
        appearance.setPreference(preference);
        settle();
        screenshot(*window, name);
        appearance.setPreference(AppearancePreference::light);
        settle();
    }

    TempDir folder { "orvo-screens" };
    std::unique_ptr<LocalPFXStorage> storage;
    std::unique_ptr<SigningService> software;
    std::unique_ptr<CertificateService> listing;
    std::unique_ptr<ActiveSignCertStore> activeStore;
    std::vector<CertificateInfo> virtualCertificates;
    int listings = 0;
    bool holdListings = false;
};

} // namespace orvo::test
