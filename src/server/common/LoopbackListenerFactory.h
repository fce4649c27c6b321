// Makes the listening sockets of one port for the loopback servers (HTTP, HTTPS and WebSocket).
#pragma once

#include "server/common/RequestTrust.h"

#include <QSslConfiguration>
#include <QTcpServer>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orvo
{

// A port that could not be bound; what() is the socket layer's own text ("The bound address is
// already in use", ...), which the servers wrap into their start errors.
class ListenerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// How one listener is made. Plain TCP unless a TLS configuration (local certificate and key) is
// given; then every accepted socket is a QSslSocket whose server handshake is already started.
struct ListenerParameters {
    std::optional<QSslConfiguration> tls;

    static ListenerParameters plainTCP() { return {}; }
    static ListenerParameters withTLS(QSslConfiguration configuration) { return { std::move(configuration) }; }
};

// A TCP listener bound to one address. Accepted connections are queued at once (TLS ones before
// their handshake ends), so a server's idle timer also covers a peer that never finishes the
// handshake; take them with nextPendingConnection() on newConnection(), and what is known of
// their owner with peerOwnerOf(). A connection from a program of another account is closed as
// it is accepted, before a byte is read from it (and logged once per account).
class LoopbackListener : public QTcpServer
{
    Q_OBJECT
public:
    explicit LoopbackListener(ListenerParameters parameters = {}, QObject* parent = nullptr);

    bool isTLS() const { return parameters_.tls.has_value(); }
    const ListenerParameters& parameters() const { return parameters_; }

    // Hands each accepted descriptor to this function, which then owns it, instead of queueing a
    // socket (a TLS listener's handshake is then the function's to start). QTcpSocket closes both
    // directions when the peer ends its side, and the HTTP server still answers a peer that
    // half-closed after its request; a TLS socket is made on the thread that serves it.
    void setDescriptorHandler(std::function<void(qintptr, PeerOwner)> handler)
    {
        descriptorHandler_ = std::move(handler);
    }

    // Connections accepted in one turn before the event loop runs again.
    static constexpr int acceptsPerTurn = 16;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void countAccepted();

    ListenerParameters parameters_;
    std::function<void(qintptr, PeerOwner)> descriptorHandler_;
    int acceptedInTurn_ = 0;
    int pendingLimit_ = 0;
};

// What the listener learned of the owner of a socket it queued; unknown for any other socket.
PeerOwner peerOwnerOf(const QObject& socket);

namespace LoopbackListenerFactory
{

using MakeParameters = std::function<ListenerParameters()>;

// One listening socket per address: 127.0.0.1 then ::1, or a single one on every interface (IPv4
// and IPv6) when allowRemote. makeParameters is called once per listener (empty: plain TCP).
// Both loopback addresses are bound or none: when 127.0.0.1, or ::1 on a system that has it,
// cannot be bound, throws ListenerError with the socket layer's text and listens on nothing. Port 0 binds the first
// address to a free port and the others to that same port. The listeners already listen; the caller connects
// newConnection() before control returns to the event loop, so no connection is missed.
std::vector<std::unique_ptr<LoopbackListener>> make(
    quint16 port, bool allowRemote, const MakeParameters& makeParameters = {});

} // namespace LoopbackListenerFactory

} // namespace orvo
