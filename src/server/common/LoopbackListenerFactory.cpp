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
    std::optional<ListenerError> lastError;
    for (const auto& host : { QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6) }) {
        // With port 0 both addresses share the port the first one was given.
        const quint16 wanted = port == 0 && !listeners.empty() ? listeners.front()->serverPort() : port;
        try {
            listeners.push_back(makeOne(host, wanted, makeParameters));
        } catch (const ListenerError& error) {
            lastError = error;
        }
    }
    if (listeners.empty())
        throw lastError.value_or(ListenerError("No loopback address could be bound"));
    return listeners;
}

} // namespace LoopbackListenerFactory

} // namespace orvo
