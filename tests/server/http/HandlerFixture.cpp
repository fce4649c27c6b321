/*
 * Builds the handler tests' world: openssl helpers that make file identities and read CMS back
 * out, and a fixture that runs the real HTTP server on a free port with the real signing services
 * behind it. SetUp builds the stores, then the signers on top of them, gathers them into
 * `services`, and only then installs the routes and starts the server. Tests talk to it through
 * `ask`, one closing connection per request. TearDown stops the server first, waits for the
 * endpoint log to flush, then decrypts the log with the owner key and checks that no registered
 * secret appears in it.
 */
#include "HandlerFixture.h"

#include "platform/NotificationCenter.h"
#include "platform/SettingsStore.h"
#include "support/OpenSSLTool.h"
#include "support/Process.h"
#include "support/TestTime.h"

#include <QTcpSocket>
#include <fstream>
#include <sstream>

namespace orvo::test
{

void populateHandlerToken(SoftHSMToken& token)
{
    // Key pair 01's subject carries both an INN and a PINFL attribute; 02 carries only an INN, so
    // tests can exercise a PINFL mismatch against it.
    token.addRSAKeyPair("01", "First", std::string("Ali Valiyev/uzINN=") + innOfFirst + "/uzPINFL=" + pinflOfFirst);
    token.addRSAKeyPair("02", "Second", std::string("Vali Aliyev/uzINN=") + innOfSecond);
}

FileIdentity makeFileIdentity(const TempDir& folder, const std::string& subject, const std::string& password)
{
    // A process-wide counter gives each identity its own file names (identity1, identity2, …), so
    // several identities made in one folder do not overwrite each other.
    static int counter = 0;
    const std::string name = "identity" + std::to_string(++counter);
    FileIdentity identity;
    identity.keyPEM = (folder / (name + ".key")).string();
    identity.certificatePEM = (folder / (name + ".pem")).string();
    identity.password = password;
    const auto der = folder / (name + ".der");
    const auto pfx = folder / (name + ".pfx");
    runOpenSSL({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", identity.keyPEM, "-out",
                   identity.certificatePEM, "-subj", subject, "-days", "30" },
        folder.path());
    runOpenSSL({ "x509", "-in", identity.certificatePEM, "-outform", "DER", "-out", der.string() }, folder.path());
    // The PKCS#12 password reaches openssl through the environment rather than the argument list.
    runOpenSSL({ "pkcs12", "-export", "-inkey", identity.keyPEM, "-in", identity.certificatePEM, "-out", pfx.string(),
                   "-passout", "env:PFX_PASSWORD" },
        folder.path(), { { "PFX_PASSWORD", password } });
    identity.certificateDER = folder.read(name + ".der");
    identity.pfx = folder.read(name + ".pfx");
    const auto fingerprint
        = runOpenSSL({ "x509", "-in", identity.certificatePEM, "-noout", "-fingerprint", "-sha1" }, folder.path()).out;
    // openssl prints a line like "SHA1 Fingerprint=AB:CD:…"; keeping only the hex digits after '='
    // and upper-casing them turns it into "ABCD…", dropping the colons and the trailing newline.
    for (const char c : fingerprint.substr(fingerprint.find('=') + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            identity.thumbprint += char(std::toupper(static_cast<unsigned char>(c)));
    }
    return identity;
}

std::optional<Bytes> opensslCMSContent(const TempDir& folder, const Bytes& cms)
{
    const auto in = folder.write("verify.der", cms);
    // Removing the previous output first means a successful read can only come from this run.
    std::filesystem::remove(folder / "content.bin");
    // -noverify skips checking the signer's certificate chain, so only the signature over the
    // content decides the exit code; a nonzero exit becomes nullopt.
    const auto result = runProcess({ "/usr/bin/openssl", "cms", "-verify", "-inform", "DER", "-in", in.string(),
        "-noverify", "-out", (folder / "content.bin").string() });
    if (result.exitCode != 0)
        return std::nullopt;
    return folder.read("content.bin");
}

std::string opensslSignerSubject(const TempDir& folder, const Bytes& cms)
{
    const auto in = folder.write("signer.der", cms);
    // The signer certificate is written to signer.pem, and its subject is then read from there;
    // the result keeps openssl's "subject=" prefix and trailing newline.
    runOpenSSL({ "cms", "-verify", "-inform", "DER", "-in", in.string(), "-noverify", "-signer",
                   (folder / "signer.pem").string(), "-out", (folder / "ignored.bin").string() },
        folder.path());
    return runOpenSSL({ "x509", "-in", (folder / "signer.pem").string(), "-noout", "-subject" }, folder.path()).out;
}

void HandlerTest::SetUp()
{
    // The base SetUp must run first: the PIN policy and the server both use `auth`.
    AuthenticationTest::SetUp();
    policy = std::make_unique<SigningPINPolicy>(*auth);
    policy->setPINPrompt(&prompt);
    const std::array<unsigned char, 32> key { 0x5A };
    sealer = std::make_unique<SecretSealer>(key);
    storage = std::make_unique<LocalPFXStorage>(folder / "pfx_storage.dat", *sealer, "ScrambleK");
    virtualStore = std::make_unique<VirtualTokenStore>(folder / "request.db", *sealer);
    active = std::make_unique<ActiveSignCertStore>(SettingsStore::shared());
    // The active-certificate store sits on the shared settings, which outlive a single test, so it
    // is cleared to keep one test's choice from leaking into the next.
    active->clear();
    software = std::make_unique<SigningService>(*storage);
    signer = std::make_unique<TokenSigner>(manager, *software, *storage);
    certificates = std::make_unique<CertificateService>(manager, *software, *storage);
    importer = std::make_unique<CertificateImportService>(manager, *software, *storage);
    csr = std::make_unique<TokenCSRService>(manager, *signer);
    kms = std::make_unique<KMSClient>();
    // The lockout store's notification callback does nothing here.
    lockout = std::make_unique<VirtualBlockStore>(
        folder / "virtual_block.db", [](const std::string&, const std::string&) {});
    pinAge = std::make_unique<VirtualPinExpiryService>(SettingsStore::shared());
    virtualTokens = std::make_unique<VirtualTokenService>(
        VirtualTokenService::Collaborators { *virtualStore, *lockout, *pinAge, *active, *storage, *software, *kms });
    virtualTokens->setPINPrompt(&prompt);
    services.auth = auth.get();
    services.pinPolicy = policy.get();
    services.tokens = &directory;
    services.certificates = certificates.get();
    services.tokenSigner = signer.get();
    services.softwareSigner = software.get();
    services.importer = importer.get();
    services.csrService = csr.get();
    services.virtualStore = virtualStore.get();
    services.activeCertificate = active.get();
    services.virtualTokens = virtualTokens.get();
    services.activity = &activity;
    services.prompt = &prompt;
    // Routes that report MAC addresses always see this single fixed value.
    services.macAddresses = [] { return std::vector<std::string> { "0A1B2C3D4E5F" }; };

    EndpointFileLogger::Options logOptions;
    logOptions.baseDir = folder / "logs";
    // The logger encrypts to the owner's public key; TearDown decrypts with the matching private
    // key.
    logOptions.ownerPublicKey = [key = owner.publicKey] { return std::optional(key); };
    endpointLog = std::make_unique<EndpointFileLogger>(logOptions);

    HTTPServerService::Options options;
    // Port 0 lets the OS pick a free port; `ask` reads the actual port back from the server.
    options.port = 0;
    options.endpointLog = endpointLog.get();
    server = std::make_unique<HTTPServerService>(options);
    server->setup(auth.get());
    server->setPINPolicy(policy.get());
    installRouteHandlers(*server, services);
    QCoro::waitFor(server->start());
    ASSERT_TRUE(server->isRunning());
    // The fixture's own PINs are always registered, so every test checks that they stay out of the
    // log.
    usesSecret(userPIN);
    usesSecret(wrongPIN);
}

void HandlerTest::TearDown()
{
    // Destroying the server first ensures no further exchanges are logged; waitUntilIdle then
    // flushes pending records before the files are read.
    server.reset();
    endpointLog->waitUntilIdle();
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "logs")) {
        if (entry.path().extension() != ".enc")
            continue;
        for (const auto& record : readLogFile(entry.path(), owner.privateKey).records)
            all += record.value_or("") + "\n";
    }
    // At least one "/" must appear, meaning some request was logged; otherwise the secret check
    // below would pass vacuously on an empty log.
    EXPECT_NE(all.find("/"), std::string::npos) << "the endpoint log holds no exchange";
    for (const auto& secret : secrets_)
        EXPECT_EQ(all.find(secret), std::string::npos) << "\"" << secret << "\" is in the endpoint log:\n" << all;
    endpointLog.reset();
    if (auth && auth->isAuthenticated())
        QCoro::waitFor(auth->logout());
}

Answer HandlerTest::ask(const std::string& method, const std::string& path, const std::optional<std::string>& body,
    const std::optional<std::string>& origin, const std::string& contentType)
{
    // The answer is read until the server closes, which the request asks for.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (origin)
        request += originHeader + ": " + *origin + "\r\n";
    if (body)
        request += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    request += "\r\n" + body.value_or("");

    QTcpSocket socket;
    QByteArray bytes;
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { bytes += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { closed = true; });
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    socket.write(QByteArray::fromStdString(request));
    // Signing with RSA keys on SoftHSM2 and the openssl fallbacks take their time.
    QElapsedTimer timer;
    timer.start();
    // Events are pumped for at most 20 ms at a time until the server closes the connection or the
    // scaled 60 s limit runs out.
    while (!closed && timer.elapsed() < orvo::test::scaledMs(60000)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    EXPECT_TRUE(closed) << method << " " << path << " got no whole answer";
    Answer answer;
    const std::string text = bytes.toStdString();
    const auto split = text.find("\r\n\r\n");
    answer.head = text.substr(0, split);
    // "HTTP/1.1 " is 9 characters, so the next three give the status: "HTTP/1.1 200 OK" yields
    // 200. Without that prefix the status stays 0.
    if (answer.head.rfind("HTTP/1.1 ", 0) == 0)
        answer.status = std::stoi(answer.head.substr(9, 3));
    // Without a blank line the whole text is the head and the body stays null; a body that does
    // not parse becomes a discarded JSON value instead of throwing.
    if (split != std::string::npos)
        answer.body = nlohmann::ordered_json::parse(text.substr(split + 4), nullptr, false);
    return answer;
}

std::vector<CertificateInfo> HandlerTest::tokenCertificates()
{
    // Closed, not logged out: C_Logout would end the fixture's login too.
    const auto session = manager.openSession(slot);
    manager.login(session, userPIN);
    auto list = certificates->listCertificates(session, tokenID());
    manager.closeSession(session);
    return list;
}

} // namespace orvo::test
