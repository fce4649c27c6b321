// The sheets over the SoftHSM2 token: the screens' services with the change-PIN and import
// forms, a scripted file chooser, and the real virtual-token manager over stores in a private
// folder.
#pragma once

#include "app/ChangePINViewModel.h"
#include "app/ImportCertificateViewModel.h"
#include "platform/EndpointFileLogger.h"
#include "platform/FileOpenChooser.h"
#include "platform/SettingsStore.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/WebSocketService.h"
#include "signing/CertificateImportService.h"
#include "store/VirtualBlockStore.h"
#include "store/VirtualPinExpiryService.h"
#include "store/VirtualTokenStore.h"
#include "support/SoftHSMToken.h"
#include "ui/main/ScreensTestSupport.h"
#include "ui/sheets/SheetWindow.h"
#include "ui/virtual/VirtualTokenView.h"
#include "virtual/KMSClient.h"
#include "virtual/VirtualTokenService.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

namespace orvo::test
{

// The tokens of every sheet test process: the first with two signing certificates, whose long
// issuer names the list rows must elide; a second for the login view's token menu.
inline void addSheetTokens(SoftHSMToken& token)
{
    token.addRSAKeyPair("01", "Signer One", "Alisher Navoiy/O=Orvo Bank/C=UZ");
    token.addRSAKeyPair("02", "Signer Two", "Zahiriddin Muhammad Bobur/O=Samarqand Savdo Banki/C=UZ");
    token.addToken("Orvo Second");
}

class ScriptedChooser : public FileOpenChooser
{
public:
    void chooseFile(const Request&, Chosen done) override { done(answer); }
    std::optional<std::filesystem::path> answer;
};

// Types as a keyboard would, letters outside ASCII included.
inline void type(QLineEdit* field, const QString& text)
{
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(field, &release);
    }
}

// The virtual-token service over stores in a folder of its own; the bank is never reached.
struct VirtualTokens {
    VirtualTokens(const TempDir& folder, ActiveSignCertStore& active, LocalPFXStorage& pfx, SigningService& signer)
        : store(folder / "request.db", SecretSealer(key()))
        , blocks(folder / "virtual_block.db", [](const std::string&, const std::string&) {})
        , service({ store, blocks, pinAge, active, pfx, signer, kms })
    {
    }
    static std::array<unsigned char, 32> key()
    {
        std::array<unsigned char, 32> k;
        k.fill(0x5A);
        return k;
    }

    KMSClient kms;
    VirtualTokenStore store;
    VirtualBlockStore blocks;
    VirtualPinExpiryService pinAge { SettingsStore::shared() };
    VirtualTokenService service;
};

class SheetsTest : public ScreensTest
{
protected:
    void SetUp() override
    {
        ScreensTest::SetUp();
        importer = std::make_unique<CertificateImportService>(manager, *software, *storage);
        virtualTokens = std::make_unique<VirtualTokens>(folder, *activeStore, *storage, *software);
    }
    void TearDown() override
    {
        for (auto* widget : QApplication::topLevelWidgets())
            if (qobject_cast<SheetWindow*>(widget))
                delete widget;
        ScreensTest::TearDown();
    }

    // What the composition root hands the sheets, with the real virtual-token manager.
    MainWindowServices sheetServices()
    {
        MainWindowServices built = screenServices();
        addForms(built, *importer, chooser);
        built.virtualTokenScreen
            = [this](const QString& title, std::function<void()> onClose, QWidget* parent) -> QWidget* {
            return new VirtualTokenView(title, std::move(onClose),
                { virtualTokens->service, virtualTokens->kms, virtualTokens->pinAge, language, activeStore.get() },
                parent);
        };
        return built;
    }

    QPointer<SheetWindow> open(MenuSheetType sheet)
    {
        QPointer<SheetWindow> window = showSheet(sheet, sheetServices());
        settle();
        return window;
    }

    template <typename T> static T* visible(QWidget& root, const char* name)
    {
        for (auto* child : root.findChildren<T*>(QString::fromLatin1(name)))
            if (child->isVisible())
                return child;
        return nullptr;
    }

    ScriptedChooser chooser;
    std::unique_ptr<CertificateImportService> importer;
    std::unique_ptr<VirtualTokens> virtualTokens;
};

// The API servers the settings sheet drives, made after the settings they read are reset: HTTP
// without HTTPS, WebSocket without its second port, the endpoint log in `logs` of the folder.
struct SheetServers {
    void makeServers(const std::filesystem::path& folder)
    {
        EndpointFileLogger::Options logOptions;
        logOptions.baseDir = folder / "logs";
        logOptions.ownerPublicKey = [] { return std::optional<LogCrypto::Key32>(); };
        endpointLog = std::make_unique<EndpointFileLogger>(logOptions);
        HTTPServerService::Options options;
        options.httpsPort = 0;
        http = std::make_unique<HTTPServerService>(options);
        webSocket = std::make_unique<WebSocketService>(*endpointLog, native, nullptr);
        webSocket->setAdditionalPort(0);
    }
    void stopServers()
    {
        if (http)
            http->stop();
        if (webSocket)
            webSocket->stop();
    }
    // The sheets' services with these servers.
    MainWindowServices withServers(MainWindowServices services) const
    {
        services.httpService = http.get();
        services.webSocketService = webSocket.get();
        return services;
    }

    std::unique_ptr<EndpointFileLogger> endpointLog;
    NativeActionHandler native { {} };
    std::unique_ptr<HTTPServerService> http;
    std::unique_ptr<WebSocketService> webSocket;
};

} // namespace orvo::test
