// One client of the WebSocket server over one byte stream: the opening handshake, client frames
// in, server frames out, and the end of the connection. A large frame's payload is read and
// unmasked, and a large reply sent, by the stream's transfer thread where it has one.
#pragma once

#include "server/common/RequestTrust.h"
#include "server/ws/WebSocketFrame.h"
#include "server/ws/WebSocketHandshake.h"
#include "server/ws/WebSocketMessages.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvo
{

// The transport column of the endpoint log for WebSocket lines.
inline constexpr std::string_view webSocketTransport = "WS";

class ByteStream;
class EndpointFileLogger;
class RequestPeer;

class WebSocketConnection : public QObject
{
    Q_OBJECT
public:
    struct Options {
        // Any Host header is accepted when remote clients are allowed.
        bool allowRemote = false;
        // A handshake still incomplete after this long is refused.
        std::chrono::milliseconds handshakeTimeout { 30'000 };
        // Reading pauses while the replies not yet taken by the peer pass this many bytes, or
        // while this many of its messages are still being answered: a client that sends without
        // reading gets its own sends held up by TCP, not the agent's memory.
        qint64 maxUnsentBytes = 4 * 1024 * 1024;
        int maxMessagesInFlight = 4;
        // A large frame's payload, and a message that comes in fragments, must arrive at this rate
        // at least, after a grace: a peer that trickles it does not keep its place in the budget.
        std::chrono::milliseconds frameGrace { 10'000 };
        std::size_t frameBytesPerSecond = 1024 * 1024;
    };

    // Takes the connected stream over. Reads nothing before start().
    WebSocketConnection(std::unique_ptr<ByteStream> stream, EndpointFileLogger& endpointLog, Options options,
        QObject* parent = nullptr);
    ~WebSocketConnection() override;

    void start();
    // Where a large message takes its place in the budget before its bytes are read; a message
    // that finds none is refused (busy) and the connection closed.
    void reserveWith(WebSocketFrameReader::Reserve reserve) { frames_.setReserve(std::move(reserve)); }
    // Ends the connection after what was written has gone out (aborting if it cannot within a
    // few seconds). Sends no close frame itself. closed() follows once.
    void close();
    // A text message found not to be UTF-8 once read (a large one is checked off the main
    // thread): closed with 1007 (RFC 6455 8.1), nothing answered.
    void closeForInvalidText();

    // The reply as JSON in one text frame.
    void send(const WebSocketResponse& response);
    // One text frame. Nothing is sent before the handshake is complete or after the end.
    void sendRaw(std::string_view payload);
    // The same for a text shared with its caller (a large reply the log still reads): it is sent
    // from where it lies, never copied.
    void sendShared(std::shared_ptr<const std::string> payload);

    bool isHandshakeComplete() const { return handshakeComplete_; }
    bool isClosed() const { return closed_; }
    // "host:port" of the peer, e.g. "127.0.0.1:50211" or "[::1]:50211".
    const std::optional<std::string>& clientDescription() const { return clientDescription_; }
    // The peer's address alone, for request trust.
    const std::string& peerAddress() const { return peerAddress_; }
    // Whose program is at the other end, as the listener learned it.
    PeerOwner peerOwner() const { return peerOwner_; }
    // The handshake's Origin header; nothing until a handshake is accepted.
    const std::optional<std::string>& origin() const { return origin_; }
    // What the requests of this connection carry to their dialogs: it leaves when the connection ends.
    const std::shared_ptr<RequestPeer>& peer() const { return peer_; }

    // Every messageReceived is answered by one call of this once its handling ended (replied or
    // not); reading resumes when the count falls below the cap.
    void messageHandled();
    int messagesInFlight() const { return messagesInFlight_; }
    // True while reading waits for the peer to take replies or for messages to be answered.
    bool isReadingPaused() const;
    // When the peer last sent bytes or a message was answered; the oldest idle goes first.
    std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }

signals:
    void handshakeCompleted();
    // A complete text or binary message, handed over whole: the receiver may take its bytes, and
    // the place a large one took in the budget (empty for a small one).
    void messageReceived(std::shared_ptr<std::string> payload, bool isText, std::shared_ptr<PageWorkBudget::Hold> hold);
    // Emitted once, whatever ended the connection.
    void closed();

private:
    void readAvailable();
    void resumeReadingLater();
    // Lets the stream take more from the peer only while nothing read waits to be handled.
    void updateReading();
    // Hands the rest of a large frame to the stream's transfer thread, when it has one.
    void receiveLargeFrame();
    void largeFrameReceived(std::string payload);
    // The stream reading a large frame's payload in place.
    std::span<char> frameRoom(std::size_t wanted);
    void frameBytesReceived(std::size_t count);
    // The peer ended its side or the stream failed.
    void onStreamEnded();
    void deliver(WebSocketReadEvent& event);
    // Refuses a message the agent will not serve (too large, or no room for it): the reply, the
    // endpoint log's line, and a close with 1009.
    void refuseMessage(const std::string& reply, std::string_view logged);
    void readHandshake(const QByteArray& bytes);
    void readFrames(std::string_view bytes);
    void armFrameDeadline();
    // A message in fragments keeps the pace from its first fragment on, while the agent reads.
    void armMessageDeadline();
    void refuseHandshake(const WebSocketHandshakeRejection& rejection, std::string_view logLine);
    void writeFrame(std::uint8_t opcode, std::string_view payload);
    void write(std::string_view bytes);
    void finish();

    class BulkInbox;
    std::unique_ptr<ByteStream> stream_;
    std::unique_ptr<BulkInbox> bulkInbox_;
    // A large frame's payload is on the transfer thread.
    bool receivingLarge_ = false;
    EndpointFileLogger& endpointLog_;
    Options options_;
    QTimer handshakeTimer_;
    QTimer closeTimer_;
    QTimer frameDeadline_;
    QTimer messageDeadline_;
    // When the message in fragments began, moved on by the time reading was paused since.
    std::optional<std::chrono::steady_clock::time_point> messageStarted_;
    std::optional<std::chrono::steady_clock::time_point> pausedSince_;
    WebSocketHandshakeReader handshake_;
    WebSocketFrameReader frames_;
    // Events of the chunk read last that wait for reading to resume; at most one chunk's worth.
    std::deque<WebSocketReadEvent> pending_;
    int messagesInFlight_ = 0;
    bool resumeQueued_ = false;
    bool readingPaused_ = false;
    std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
    bool handshakeComplete_ = false;
    bool closing_ = false;
    bool closed_ = false;
    std::optional<std::string> clientDescription_;
    std::string peerAddress_;
    PeerOwner peerOwner_ = PeerOwner::unknown;
    std::optional<std::string> origin_;
    std::shared_ptr<RequestPeer> peer_;
};

} // namespace orvo
