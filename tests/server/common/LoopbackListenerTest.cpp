// The listeners of one port: loopback addresses or every interface, a taken port, TLS sockets.
#include "server/common/LoopbackListenerFactory.h"
#include "server/common/TLSIdentity.h"
#include "support/EventLoop.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/TestTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace orvo;
using orvo::test::freePort;
using orvo::test::waitUntil;

namespace
{

// A socket of our own holding the port on one address.
std::unique_ptr<QTcpServer> hold(const QHostAddress& address, quint16 port)
{
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(address, port))
        return nullptr;
    return server;
}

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
    const auto listeners = LoopbackListenerFactory::make(0, false, [&] {
        ++made;
        return ListenerParameters::plainTCP();
    });
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(made, 2); // fresh parameters for each listener
    EXPECT_EQ(listeners[0]->serverAddress(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(listeners[1]->serverAddress(), QHostAddress(QHostAddress::LocalHostIPv6));
    const quint16 port = listeners[0]->serverPort();
    EXPECT_NE(port, 0);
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
            EXPECT_STREQ(error.what(), "The bound address is already in use");
        }
        const QHostAddress other = taken == QHostAddress(QHostAddress::LocalHost)
            ? QHostAddress(QHostAddress::LocalHostIPv6)
            : QHostAddress(QHostAddress::LocalHost);
        EXPECT_TRUE(hold(other, port)) << "the free address was left bound";
    }
    // Every interface on a taken port fails as well.
    auto v4 = hold(QHostAddress::LocalHost, port);
    ASSERT_TRUE(v4);
    EXPECT_THROW(LoopbackListenerFactory::make(port, true), ListenerError);

    // Closing the squatter frees the port.
    v4.reset();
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
    std::vector<qintptr> descriptors;
    listeners[0]->setDescriptorHandler([&](qintptr descriptor) { descriptors.push_back(descriptor); });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listeners[0]->serverPort());
    ASSERT_TRUE(waitUntil([&] { return !descriptors.empty(); }));
    EXPECT_FALSE(listeners[0]->hasPendingConnections());
    ::close(int(descriptors[0]));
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
        QSslConfiguration trust = client.sslConfiguration();
        trust.setCaCertificates({ identity.trustAnchor() });
        client.setSslConfiguration(trust);
        // The name checked against the certificate's SAN is the address itself.
        client.connectToHostEncrypted(listener->serverAddress().toString(), listener->serverPort());
        QTcpSocket* accepted = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            if (!accepted && listener->hasPendingConnections())
                accepted = listener->nextPendingConnection();
            return accepted && client.isEncrypted();
        })) << client.errorString().toStdString();
        EXPECT_NE(qobject_cast<QSslSocket*>(accepted), nullptr);
        client.write("ping");
        ASSERT_TRUE(waitUntil([&] { return accepted->bytesAvailable() >= 4; }));
        EXPECT_EQ(accepted->readAll(), "ping");
        delete accepted;
    }
}
