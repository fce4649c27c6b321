// The composition root's command protocol with its real PIN dialog: a python3-websockets client asks
// for an import while nobody is logged in, the test answers the dialog through its widgets, and the
// file lands on the SoftHSM2 token next to what was there.
#include "core/Conversions.h"
#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"
#include "root/Application.h"
#include "server/ws/WebSocketService.h"
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/EventLoop.h"
#include "support/FreePort.h"
#include "support/PrivateSettings.h"
#include "support/SoftHSMToken.h"
#include "support/TestMain.h"
#include "support/TestPKI.h"
#include "support/TestTime.h"
#include "ui/shell/DialogInputGuard.h"
#include "ui/shell/SignaturePINDialogController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvo::test
{
namespace
{

// Counts occurrences of "Certificate Object" in a token listing, resuming each search one
// character past the previous hit; a listing without it gives 0.
std::size_t certificateObjects(const std::string& listing)
{
    std::size_t count = 0;
    for (auto at = listing.find("Certificate Object"); at != std::string::npos;
         at = listing.find("Certificate Object", at + 1))
        ++count;
    return count;
}

TEST(ApplicationCommandProtocol, ImportCertAsksThroughTheDialogAndWritesToTheToken)
{
    // The shared SoftHSM2 token, which TestMain fills with the "Signer" key pair before the tests
    // run.
    SoftHSMToken& token = SoftHSMEnvironment::token();
    TestPKI pki;
    // A PKCS#12 file for a newly issued certificate, protected with the password the request sends
    // below.
    const Bytes pfx = pki.pkcs12(pki.issue("Orvo Imported"), "page-password");
    AppConfig::registerDefaults();
    // Each server gets a free port, so listening does not collide with another process.
    for (const char* key : { "wsPort", "wsAdditionalPort", "httpPort", "httpsPort" })
        SettingsStore::shared().setValue(key, freePort());

    Application application;
    QString subtitle;
    // Answers the PIN dialog as a user would: keeps its subtitle for the check below, types the
    // token's user PIN, and presses confirm once the input guard is listening.
    QObject::connect(&application.pinDialog(), &SignaturePINDialogController::dialogShown, [&](QWidget* window) {
        subtitle = window->findChild<QLabel*>("subtitleLabel")->text();
        window->findChild<QLineEdit*>("pinField")->setText(QString::fromStdString(token.userPin()));
        // Its buttons take a press once the window has been on screen for a moment.
        auto* confirm = window->findChild<QPushButton*>("confirmButton");
        // Queued, so the click runs from the event loop after the guard's signal, not inside it.
        QObject::connect(window->findChild<DialogInputGuard*>(), &DialogInputGuard::listening, confirm,
            &QPushButton::click, Qt::QueuedConnection);
    });
    application.start();
    ASSERT_TRUE(waitUntil([&] { return application.webSocketServer().isRunning(); }, 20000));
    // Count taken before the import, so the check below expects exactly one certificate more.
    const std::size_t before = certificateObjects(token.listObjects(token.label()));

    const nlohmann::json request { { "function", "importCert" }, { "obj", base64String(pfx) },
        { "password", "page-password" } };
    TempDir clientOutput("orvo-ws-client");
    // The Python client sends the JSON request to the first listening WebSocket port and writes
    // the reply to out.log in a temporary folder.
    BackgroundProcess client(
        { "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_client.py",
            "ws://127.0.0.1:" + std::to_string(application.webSocketServer().listeningPorts().front()),
            request.dump() },
        { .logFile = clientOutput / "out.log", .errorFile = clientOutput / "err.log" });
    ASSERT_TRUE(waitUntil([&] { return !client.isRunning(); }, 20000));
    const std::string output = client.log();
    // Parsing with exceptions off yields a discarded value on bad output, which fails the
    // is_object check and prints both logs.
    const auto reply = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << output << client.errors();
    EXPECT_EQ(reply["errorCode"], 0) << output;
    EXPECT_EQ(reply["comments"], "Certificate imported successfully");
    EXPECT_FALSE(reply["var1"].get<std::string>().empty());
    // Confirms that the dialog answered above was the one asking for the write to the token.
    EXPECT_EQ(subtitle.toStdString(), "Enter PIN to write the certificate to the token");

    const std::string after = token.listObjects(token.label());
    EXPECT_EQ(certificateObjects(after), before + 1) << after;
    // The key pair placed at start-up must still be listed after the import.
    EXPECT_NE(after.find("label:      Signer"), std::string::npos) << "the token's own key pair stays";
    application.stop();
}

} // namespace

// Runs the widgets application offscreen unless a platform is given, with private settings and a
// SoftHSM2 token holding the "Signer" key pair.
const TestMain testMain({
    .application = TestMainOptions::Application::widgets,
    .platform = TestMainOptions::Platform::offscreenUnlessGiven,
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {
        .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Signer", "Orvo Signer"); },
    },
    // The application's stores and logs go to folders of this process alone.
    .home = "orvo-app-command",
});

} // namespace orvo::test
