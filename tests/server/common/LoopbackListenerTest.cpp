// The listeners of one port: loopback addresses or every interface, a taken port, TLS sockets.
#include "server/common/LoopbackListenerFactory.h"
#include "server/common/TLSIdentity.h"
#include "support/EventLoop.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/TestTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

using namespace orvo;
using orvo::test::freePort;
using orvo::test::waitUntil;

namespace
{

// A socket of our own holding the port on one address.
std::unique_ptr<QTcpServer> hold(const QHostAddress& address, quint16 port)
{
    // Returns null when the address and port cannot be bound; the port stays held until the
    // returned server is reset or destroyed, which is how the tests below release it.
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(address, port))
        return nullptr;
    return server;
}

// True once the TCP handshake completes, which the kernel finishes against the listener's backlog
// before anything is accepted, so it shows only that something listens there.
bool connects(const QHostAddress& address, quint16 port)
{
    QTcpSocket client;
    client.connectToHost(address, port);
    return client.waitForConnected(orvo::test::scaledMs(2000));
}

} // namespace

TEST(LoopbackListeners, OnePerLoopbackAddressSharingAFreePort)
{
    int made = 0;
    // The factory calls this once per listener, so a count of two shows each listener got
    // parameters of its own rather than one shared set.
    const auto listeners = LoopbackListenerFactory::make(0, false, [&] {
        ++made;
        return ListenerParameters::plainTCP();
    });
    // Port 0 without remote access gives exactly two listeners, IPv4 loopback first and IPv6
    // loopback second; later tests index them in this order.
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(made, 2); // fresh parameters for each listener
    EXPECT_EQ(listeners[0]->serverAddress(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(listeners[1]->serverAddress(), QHostAddress(QHostAddress::LocalHostIPv6));
    const quint16 port = listeners[0]->serverPort();
    EXPECT_NE(port, 0);
    // The IPv6 listener is bound to the port the system picked for the IPv4 one, so both addresses
    // share one port number.
    EXPECT_EQ(listeners[1]->serverPort(), port);
    for (const auto& listener : listeners) {
        EXPECT_FALSE(listener->isTLS());
        EXPECT_TRUE(connects(listener->serverAddress(), port));
        EXPECT_TRUE(listener->waitForNewConnection(orvo::test::scaledMs(2000)));
        ASSERT_TRUE(listener->hasPendingConnections());
        delete listener->nextPendingConnection();
    }
}

TEST(LoopbackListeners, TakenAddressesFailTheWholePort)
{
    // The same port serves every round below, so each round must leave it free again before the
    // next starts.
    const quint16 port = freePort();
    // Either loopback address held by another program: nothing listens, the socket layer's text
    // comes out, and the free address is left unbound (a page on it must not reach half a server).
    for (const auto& taken : { QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6) }) {
        SCOPED_TRACE(taken.toString().toStdString());
        auto squatter = hold(taken, port);
        ASSERT_TRUE(squatter);
        try {
            LoopbackListenerFactory::make(port, false);
            FAIL() << "one loopback address is taken";
        } catch (const ListenerError& error) {
            // The text is compared exactly, so the socket layer's message must reach the caller
            // unchanged.
            EXPECT_STREQ(error.what(), "The bound address is already in use");
        }
        const QHostAddress other = taken == QHostAddress(QHostAddress::LocalHost)
            ? QHostAddress(QHostAddress::LocalHostIPv6)
            : QHostAddress(QHostAddress::LocalHost);
        // This holder is a temporary freed at the end of the statement, and the squatter dies at
        // the end of the iteration, so the next round starts on a free port.
        EXPECT_TRUE(hold(other, port)) << "the free address was left bound";
    }
    // Every interface on a taken port fails as well.
    auto v4 = hold(QHostAddress::LocalHost, port);
    // Only IPv4 loopback is held, yet the listener on every interface must still fail on the same
    // port.
    ASSERT_TRUE(v4);
    EXPECT_THROW(LoopbackListenerFactory::make(port, true), ListenerError);

    // Closing the squatter frees the port.
    v4.reset();
    // Once the holder is gone the same port binds on both loopback addresses, so the failures
    // above left nothing bound behind them.
    EXPECT_EQ(LoopbackListenerFactory::make(port, false).size(), 2u);
}

TEST(LoopbackListeners, EveryInterfaceWhenRemoteAllowed)
{
    const auto listeners = LoopbackListenerFactory::make(0, true);
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0]->serverAddress(), QHostAddress(QHostAddress::Any));
    const quint16 port = listeners[0]->serverPort();
    EXPECT_TRUE(connects(QHostAddress::LocalHost, port));
    EXPECT_TRUE(connects(QHostAddress::LocalHostIPv6, port));
}

TEST(LoopbackListeners, DescriptorHandlerTakesPlainConnections)
{
    auto listeners = LoopbackListenerFactory::make(0, false);
    std::vector<std::pair<qintptr, PeerOwner>> descriptors;
    // With a descriptor handler set, accepted connections go to it as raw descriptors with their
    // owner instead of into the pending queue, so the test owns each descriptor and closes it
    // itself.
    listeners[0]->setDescriptorHandler(
        [&](qintptr descriptor, PeerOwner owner) { descriptors.emplace_back(descriptor, owner); });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listeners[0]->serverPort());
    ASSERT_TRUE(waitUntil([&] { return !descriptors.empty(); }));
    EXPECT_FALSE(listeners[0]->hasPendingConnections());
    EXPECT_EQ(descriptors[0].second, PeerOwner::thisUser);
    ::close(int(descriptors[0].first));
}

// A flood of connections waiting to be accepted does not hold the event loop: what was queued
// after the first accept runs after a bounded turn, and every connection is still accepted.
TEST(LoopbackListeners, AcceptsInBoundedTurnsAndTakesEveryConnection)
{
    auto listeners = LoopbackListenerFactory::make(0, false);
    constexpr int flood = 100;
    int accepted = 0;
    std::optional<int> acceptedWhenQueuedRan;
    std::vector<qintptr> descriptors;
    // On the first accept a call is queued behind the accept loop; the count it records shows how
    // many accepts ran in that turn before queued work got in.
    listeners[0]->setDescriptorHandler([&](qintptr descriptor, PeerOwner) {
        descriptors.push_back(descriptor);
        if (++accepted == 1)
            QMetaObject::invokeMethod(
                listeners[0].get(), [&] { acceptedWhenQueuedRan = accepted; }, Qt::QueuedConnection);
    });
    // All are in the system's queue before the loop runs: one notification finds them all.
    std::vector<int> clients;
    // Plain blocking sockets connect before the event loop runs, so all 100 handshakes are waiting
    // in the listen queue when the listener first sees readiness.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(listeners[0]->serverPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < flood; ++i) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(clients.back(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    EXPECT_TRUE(waitUntil([&] { return accepted == flood; })) << accepted << " accepted";
    ASSERT_TRUE(acceptedWhenQueuedRan);
    // With 100 waiting and the queued call seeing at most acceptsPerTurn, the listener stopped
    // after that many and resumed in a later turn, which still reached all 100 above.
    EXPECT_LE(*acceptedWhenQueuedRan, LoopbackListener::acceptsPerTurn);
    // Neither the handed descriptors nor the raw client sockets belong to an owning object, so
    // both are closed by hand.
    for (const qintptr descriptor : descriptors)
        ::close(int(descriptor));
    for (const int client : clients)
        ::close(client);
}

TEST(LoopbackListeners, QueuedSocketsCarryTheirOwner)
{
    const auto listeners = LoopbackListenerFactory::make(0, false);
    for (const auto& listener : listeners) {
        SCOPED_TRACE(listener->serverAddress().toString().toStdString());
        QTcpSocket client;
        client.connectToHost(listener->serverAddress(), listener->serverPort());
        ASSERT_TRUE(listener->waitForNewConnection(orvo::test::scaledMs(2000)));
        std::unique_ptr<QTcpSocket> accepted(listener->nextPendingConnection());
        ASSERT_TRUE(accepted);
        EXPECT_EQ(peerOwnerOf(*accepted), PeerOwner::thisUser);
    }
    // A socket no listener vouched for is nobody known.
    QTcpSocket stray;
    EXPECT_EQ(peerOwnerOf(stray), PeerOwner::unknown);
}

TEST(LoopbackListeners, ClosesAnotherAccountsConnectionUnread)
{
    // Switching the child process to another account needs root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another account (uid 65534)";
    test::TempDir folder;
    const TLSIdentity identity = TLSIdentity::loadOrCreate(folder.path());
    const QSslConfiguration configuration = identity.serverConfiguration();
    std::vector<std::unique_ptr<LoopbackListener>> listeners;
    // Two plain listeners, then two TLS ones on a port of their own: indices 0 and 1 are plain
    // IPv4 and IPv6, 2 and 3 the TLS pair.
    for (auto& made : LoopbackListenerFactory::make(0, false))
        listeners.push_back(std::move(made));
    for (auto& made :
        LoopbackListenerFactory::make(0, false, [&] { return ListenerParameters::withTLS(configuration); }))
        listeners.push_back(std::move(made));
    std::vector<qintptr> handed;
    // Only the plain IPv6 listener hands descriptors, so both the descriptor path and the pending
    // queue are covered; nothing may reach either.
    listeners[1]->setDescriptorHandler([&](qintptr descriptor, PeerOwner) { handed.push_back(descriptor); });
    for (const auto& listener : listeners) {
        const std::string address = listener->serverAddress().toString().toStdString();
        SCOPED_TRACE(address + (listener->isTLS() ? " TLS" : " plain"));
        // As nobody: connect, send a request, and see the end before any answer.
        const std::string port = std::to_string(listener->serverPort());
        // The script exits 0 only when the connection ends or is reset before any byte of an
        // answer; a byte read gives 1, and a timeout raises out of the script with a nonzero code.
        const std::string script = "import socket,sys\n"
                                   "s=socket.create_connection(('"
            + address + "'," + port + "),timeout=" + orvo::test::scaledSeconds(10)
            + ")\n"
              "s.sendall(b'GET /crypto/getVersion HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n')\n"
              "try:\n  data=s.recv(100)\nexcept ConnectionResetError:\n  data=b''\n"
              "sys.exit(0 if data==b'' else 1)\n";
        QProcess nobody;
        // setpriv drops to uid and gid 65534 with no supplementary groups before starting the
        // interpreter, so the connection's peer belongs to another account.
        nobody.start("setpriv",
            { "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                QString::fromStdString(script) });
        ASSERT_TRUE(waitUntil([&] { return nobody.state() == QProcess::NotRunning; }, 15000));
        EXPECT_EQ(nobody.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(nobody.exitCode(), 0) << nobody.readAllStandardError().toStdString();
        EXPECT_FALSE(listener->hasPendingConnections());
    }
    EXPECT_TRUE(handed.empty());
}

TEST(LoopbackListeners, TLSConnectionsAreQueuedAndHandshake)
{
    test::TempDir folder;
    const TLSIdentity identity = TLSIdentity::loadOrCreate(folder.path());
    const QSslConfiguration configuration = identity.serverConfiguration();
    auto listeners
        = LoopbackListenerFactory::make(0, false, [&] { return ListenerParameters::withTLS(configuration); });
    ASSERT_EQ(listeners.size(), 2u);
    for (const auto& listener : listeners) {
        SCOPED_TRACE(listener->serverAddress().toString().toStdString());
        EXPECT_TRUE(listener->isTLS());
        QSslSocket client;
        // The client trusts only the identity's own anchor, so the handshake succeeds only with
        // the certificate the listener was configured with.
        QSslConfiguration trust = client.sslConfiguration();
        trust.setCaCertificates({ identity.trustAnchor() });
        client.setSslConfiguration(trust);
        // The name checked against the certificate's SAN is the address itself.
        client.connectToHostEncrypted(listener->serverAddress().toString(), listener->serverPort());
        QTcpSocket* accepted = nullptr;
        // The pending socket is taken once, and the wait goes on until the client's handshake has
        // also finished; the client's error text is printed on timeout.
        ASSERT_TRUE(waitUntil([&] {
            if (!accepted && listener->hasPendingConnections())
                accepted = listener->nextPendingConnection();
            return accepted && client.isEncrypted();
        })) << client.errorString().toStdString();
        EXPECT_NE(qobject_cast<QSslSocket*>(accepted), nullptr);
        client.write("ping");
        // The four bytes arriving decrypted on the accepted side show the server half of the
        // handshake completed as well.
        ASSERT_TRUE(waitUntil([&] { return accepted->bytesAvailable() >= 4; }));
        EXPECT_EQ(accepted->readAll(), "ping");
        delete accepted;
    }
}
