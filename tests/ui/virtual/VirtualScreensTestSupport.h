// The virtual-token screens over the real virtual-token service: stores in a private folder, a
// stub bank on loopback that issues certificates from a test CA, a PIN-age clock that moves only
// when told, and the view hosted in a window styled like the main one.
#pragma once

#include "StubBank.h"
#include "TestCA.h"
#include "app/VirtualTokenViewModel.h"
#include "core/Conversions.h"
#include "l10n/LanguageService.h"
#include "platform/AppConfig.h"
#include "platform/BackgroundCall.h"
#include "platform/SettingsStore.h"
#include "signing/SigningService.h"
#include "store/ActiveSignCertStore.h"
#include "store/LocalPFXStorage.h"
#include "store/PINVerifier.h"
#include "store/SecretSealer.h"
#include "store/VirtualBlockStore.h"
#include "store/VirtualPinExpiryService.h"
#include "support/TempDir.h"
#include "support/TestTime.h"
#include "ui/main/ClassicStyle.h"
#include "ui/main/WindowTestSupport.h"
#include "ui/virtual/VirtualTokenView.h"
#include "virtual/KMSClient.h"
#include "virtual/VirtualTokenService.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvo::test
{

inline constexpr const char* stubBankName = "Stub Bank";
inline constexpr const char* goodPIN = "Secret-1A";
inline constexpr const char* otherPIN = "Other+2B";

// Runs the event loop until `done` holds; false when it never does.
template <typename Predicate> bool waitUntil(Predicate done, int milliseconds = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > orvo::test::scaledMs(milliseconds))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

// Queued work (the store's revision, deferred deletions) gets its turn.
inline void drain()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

inline SecretSealer sealer()
{
    std::array<unsigned char, 32> key {};
    key.fill(0x5A);
    return SecretSealer(key);
}

// Everything below the screens, real, with the bank on loopback.
struct VirtualStack {
    explicit VirtualStack(ActiveSignCertStore& active)
        : activeStore(active)
    {
        auto& settings = SettingsStore::shared();
        settings.setValue(Settings::kmsExtraBanks.key,
            QStringList { QString::fromStdString(std::string(stubBankName) + "=" + bank.url("/")) });
        settings.setValue(Settings::kmsToken.key, "T-1");
        settings.remove(Settings::kmsBankName.key);
        settings.remove(Settings::kmsBankURL.key);
        bank.on("/api/get_otp_sms", [this](const StubRequest&) {
            if (!otpFailure.empty())
                return StubAnswer { 200, nlohmann::json { { "status", "error" }, { "message", otpFailure } }.dump() };
            return StubAnswer { 200, R"({"status":"success"})" };
        });
        bank.on("/api/check_user", [this](const StubRequest&) {
            if (!checkFailure.empty())
                return StubAnswer { 200, nlohmann::json { { "status", "error" }, { "message", checkFailure } }.dump() };
            nlohmann::json reply { { "status", "success" },
                { "user", { { "user_id", 4242 }, { "subject", subject } } } };
            return StubAnswer { 200, reply.dump() };
        });
        bank.on("/api/get_certificate_ibank", [this](const StubRequest& request) {
            if (!issueFailure.empty())
                return StubAnswer { 200, nlohmann::json { { "status", "error" }, { "message", issueFailure } }.dump() };
            nlohmann::json reply { { "status", "success" }, { "mode", mode }, { "request_id", 55 } };
            if (mode == "auto") {
                const Bytes csr = *base64Data(request.formFields().at("csr"));
                reply["certificate_base64"] = base64String(ca.issue(csr, serialHex));
                reply["serialnumber"] = serialHex;
            }
            return StubAnswer { 200, reply.dump() };
        });
        bank.on("/api/set_cert_status", [](const StubRequest&) { return StubAnswer { 200, "" }; });
    }

    ~VirtualStack()
    {
        auto& settings = SettingsStore::shared();
        settings.remove(Settings::kmsExtraBanks.key);
        settings.remove(Settings::kmsToken.key);
        settings.remove(Settings::kmsBankName.key);
        settings.remove(Settings::kmsBankURL.key);
    }

    // The stub's row of the bank table.
    KMSBank stubBank() const { return { stubBankName, bank.url("/") }; }

    // The form fields of the requests the bank received at `path`, in order.
    std::vector<std::map<std::string, std::string>> received(const std::string& path) const
    {
        std::vector<std::map<std::string, std::string>> fields;
        for (const auto& request : bank.requests())
            if (request.path == path)
                fields.push_back(request.formFields());
        return fields;
    }

    // Rows made directly in the store: a pending one, and one bound to a certificate whose PIN
    // is `pin` (its PIN date now, when `pinSetDaysAgo` is given that many days ago).
    VirtualTokenRecord addPending(const std::string& cn, const std::string& date = "2024-05-01 10:15:00")
    {
        const std::string container = VirtualTokenService::newContainerName();
        store.insertPending(container, cn, "", "", {}, date, "manual");
        return *store.findByContainer(container);
    }
    VirtualTokenRecord addActive(const std::string& cn, const std::string& serial, const std::string& thumb = "",
        const std::string& pin = goodPIN, const std::string& inn = "")
    {
        const std::string container = VirtualTokenService::newContainerName();
        store.insertPending(container, cn, inn, "", {}, "2024-05-02 09:00:00", "manual");
        store.bindCert(container, "MIIB", serial, thumb, PINVerifier::make(pin, 1000));
        return *store.findByContainer(container);
    }
    void setPinAge(const std::string& serial, int daysAgo)
    {
        const auto saved = now.load();
        now = saved - std::chrono::hours(24 * daysAgo);
        pinAge.recordPinChanged(serial);
        now = saved;
    }

    ActiveSignCertStore& activeStore;
    TempDir folder { "orvo-vtscreens" };
    StubBank bank;
    TestCA ca;
    std::string otpFailure;
    std::string checkFailure;
    std::string issueFailure;
    std::string mode = "auto";
    std::string serialHex = "7A01B2C3";
    nlohmann::json subject { { "commonName", "ALIYEV VALI" }, { "locality", "Toshkent" }, { "country", "UZ" },
        { "uzINN", "306512345" }, { "uzPINFL", "31234567890123" } };
    std::atomic<std::chrono::system_clock::time_point> now { std::chrono::system_clock::now() };
    KMSClient kms;
    VirtualTokenStore store { folder / "request.db", sealer() };
    VirtualBlockStore blocks { folder / "virtual_block.db",
        [this](const std::string& sn, const std::string& action) { kms.notifyCertStatusFireAndForget(sn, action); } };
    VirtualPinExpiryService pinAge { SettingsStore::shared(), [this] { return now.load(); } };
    LocalPFXStorage pfx { folder / "pfx_storage.dat", sealer(), "Lq7vR2pXe" };
    SigningService signer { pfx };
    VirtualTokenService service { { store, blocks, pinAge, activeStore, pfx, signer, kms } };
};

// The view in a window styled like the main one, 420 wide.
class ViewHost
{
public:
    ViewHost(VirtualStack& stack, LanguageService& language, ClassicStyle::Theme theme = ClassicStyle::Theme::light)
    {
        window_.setFixedWidth(ClassicStyle::panelWidth);
        ClassicStyle::apply(&window_, theme);
        auto* column = new QVBoxLayout(&window_);
        column->setContentsMargins(0, 0, 0, 0);
        view = new VirtualTokenView(
            QString::fromStdString(language.translate("Virtual token")), [this] { ++closes; },
            { stack.service, stack.kms, stack.pinAge, language, &stack.activeStore }, &window_);
        column->addWidget(view);
        window_.show();
        fit();
    }
    // Follows the screen's size, as the panel does.
    void fit()
    {
        drain();
        window_.adjustSize();
        drain();
    }
    QWidget& window() { return window_; }
    void shoot(const QString& name)
    {
        fit();
        screenshot(window_, name);
    }
    // The view goes, as when the panel leaves the route.
    void closeView()
    {
        delete view;
        view = nullptr;
    }

    VirtualTokenView* view = nullptr;
    int closes = 0;

private:
    QWidget window_;
};

class VirtualScreensTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        activeStore.clear();
        drain();
    }
    void TearDown() override
    {
        // A task the closed view left (a PIN's hash, a key) ends before the stack it uses goes, and
        // before the process's exit tears OpenSSL down under it, as the agent's own shutdown does.
        settleBackgroundCalls();
        activeStore.clear();
        drain();
    }

    VirtualTokenViewModel::Services modelServices() { return { stack.service, stack.kms, stack.pinAge, language }; }

    ActiveSignCertStore activeStore { SettingsStore::shared() };
    VirtualStack stack { activeStore };
    LanguageService language { "en" };
};

} // namespace orvo::test
