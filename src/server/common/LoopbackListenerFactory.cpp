#include "server/common/LoopbackListenerFactory.h"

#include "core/Log.h"
#include "server/common/LoopbackPeerOwner.h"

#include <QHostAddress>
#include <QSslSocket>
#include <mutex>
#include <set>
#include <unistd.h>

namespace orvo
{

namespace
{

constexpr const char* peerOwnerProperty = "orvoPeerOwner";

// One line per account, however often its programs knock; a bounded number of accounts.
void logRefusedAccount(uid_t uid)
{
    static std::mutex guard;
    static std::set<uid_t> logged;
    const std::lock_guard lock(guard);
    if (logged.size() >= 64 || !logged.insert(uid).second)
        return;
    AppLogger::shared().warning("Closed a connection from a program of another account (uid " + std::to_string(uid)
        + "): only this user's programs are served; later ones of that account are closed silently");
}

// Whose program the connection comes from; nothing for another account's, which must not be served.
std::optional<PeerOwner> admittedOwner(int descriptor)
{
    const std::optional<uid_t> owner = peerOwner(descriptor);
    if (!owner)
        return PeerOwner::unknown;
    if (*owner == ::geteuid())
        return PeerOwner::thisUser;
    logRefusedAccount(*owner);
    return std::nullopt;
}

} // namespace

PeerOwner peerOwnerOf(const QObject& socket)
{
    const QVariant owner = socket.property(peerOwnerProperty);
    return owner.isValid() && owner.toInt() == int(PeerOwner::thisUser) ? PeerOwner::thisUser : PeerOwner::unknown;
}

LoopbackListener::LoopbackListener(ListenerParameters parameters, QObject* parent)
    : QTcpServer(parent)
    , parameters_(std::move(parameters))
{
    // A flood of connections fills a short queue of connections not yet accepted, and a newcomer
    // then waits a second or more for the system to try its handshake again: the user's own
    // request behind a page's flood among them.
    setListenBacklogSize(1024);
    pendingLimit_ = maxPendingConnections();
}

// QTcpServer accepts until the queue is empty, and a flood of connections keeps it from ever
// being empty: the event loop (the other sockets, timers, deferred deletions) would never run
// meanwhile. A turn is bounded: no room for pending connections stops the accepts until a queued
// call, which runs after what waited, gives the room back.
void LoopbackListener::countAccepted()
{
    if (++acceptedInTurn_ == 1) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                acceptedInTurn_ = 0;
                setMaxPendingConnections(pendingLimit_);
                resumeAccepting();
            },
            Qt::QueuedConnection);
    }
    if (acceptedInTurn_ == acceptsPerTurn)
        setMaxPendingConnections(0);
}

void LoopbackListener::incomingConnection(qintptr socketDescriptor)
{
    countAccepted();
    const std::optional<PeerOwner> owner = admittedOwner(int(socketDescriptor));
    if (!owner) {
        ::close(int(socketDescriptor));
        return;
    }
    if (descriptorHandler_) {
        descriptorHandler_(socketDescriptor, *owner);
        return;
    }
    QTcpSocket* socket = parameters_.tls ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    socket->setProperty(peerOwnerProperty, int(*owner));
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
        tls->setSslConfiguration(*parameters_.tls);
        tls->startServerEncryption();
    }
    addPendingConnection(socket);
}

namespace LoopbackListenerFactory
{

namespace
{

std::unique_ptr<LoopbackListener> makeOne(
    const QHostAddress& address, quint16 port, const MakeParameters& makeParameters)
{
    auto listener = std::make_unique<LoopbackListener>(makeParameters ? makeParameters() : ListenerParameters {});
    if (!listener->listen(address, port))
        throw ListenerError(listener->errorString().toStdString());
    return listener;
}

// A system without IPv6 (or without its loopback address) answers these when ::1 is bound; a
// port taken by another program answers AddressInUse, which must not pass for that.
bool hasNoIPv6Loopback(QAbstractSocket::SocketError error)
{
    return error == QAbstractSocket::UnsupportedSocketOperationError
        || error == QAbstractSocket::SocketAddressNotAvailableError;
}

} // namespace

std::vector<std::unique_ptr<LoopbackListener>> make(
    quint16 port, bool allowRemote, const MakeParameters& makeParameters)
{
    std::vector<std::unique_ptr<LoopbackListener>> listeners;
    if (allowRemote) {
        // QHostAddress::Any is dual-stack: one socket takes IPv4 and IPv6 on every interface.
        listeners.push_back(makeOne(QHostAddress::Any, port, makeParameters));
        return listeners;
    }
    // 127.0.0.1 always, and ::1 unless the system has no IPv6 loopback. Serving one of them while
    // another program holds the other would hand the pages that use it to that program.
    listeners.push_back(makeOne(QHostAddress(QHostAddress::LocalHost), port, makeParameters));
    const quint16 shared = port == 0 ? listeners.front()->serverPort() : port;
    auto v6 = std::make_unique<LoopbackListener>(makeParameters ? makeParameters() : ListenerParameters {});
    if (v6->listen(QHostAddress(QHostAddress::LocalHostIPv6), shared))
        listeners.push_back(std::move(v6));
    else if (!hasNoIPv6Loopback(v6->serverError()))
        throw ListenerError(v6->errorString().toStdString());
    return listeners;
}

} // namespace LoopbackListenerFactory

} // namespace orvo

#include "moc_LoopbackListenerFactory.cpp"
