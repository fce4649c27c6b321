#include "server/common/LoopbackListenerFactory.h"

#include <QHostAddress>
#include <QSslSocket>

namespace orvo
{

LoopbackListener::LoopbackListener(ListenerParameters parameters, QObject* parent)
    : QTcpServer(parent)
    , parameters_(std::move(parameters))
{
}

void LoopbackListener::incomingConnection(qintptr socketDescriptor)
{
    if (!parameters_.tls) {
        if (descriptorHandler_)
            descriptorHandler_(socketDescriptor);
        else
            QTcpServer::incomingConnection(socketDescriptor);
        return;
    }
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(*parameters_.tls);
    socket->startServerEncryption();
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
