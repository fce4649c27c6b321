// The settings screen's hold on the two loopback servers: the API switch kept in the settings,
// starting (HTTP first, the WebSocket server only after it) and stopping both, and the text of
// the last failed start. Lives as long as the screen; the servers are the application's.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <optional>
#include <string>

namespace orvo
{

class HTTPServerService;
class WebSocketService;

// Starts the HTTP server and then, once it listens, the WebSocket server; a failed HTTP start
// leaves the WebSocket server as it was. The text of the failure, if any. The servers outlive the
// screens that ask, so a start once asked for ends whole.
QCoro::Task<std::optional<std::string>> startBothServers(HTTPServerService& http, WebSocketService& webSocket);

class APIServerControl : public QObject
{
    Q_OBJECT
public:
    APIServerControl(HTTPServerService& http, WebSocketService& webSocket, QObject* parent = nullptr);

    // "apiServerEnabled": true unless stored false. Turning it on starts both servers; turning
    // it off stops both, wherever they were started, and clears the message.
    bool apiEnabled() const;
    void setAPIEnabled(bool enabled);
    // "autoStartAPI", stored only.
    bool autoStart() const;
    void setAutoStart(bool autoStart);

    bool isStarting() const { return isStarting_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    // Stop is offered while either server runs, Start while neither does.
    bool anyRunning() const;

    // HTTP, then WebSocket; a failed HTTP start leaves the WebSocket server as it was. A server
    // already running returns at once, so a second start does no harm.
    void start();
    void stop();

signals:
    // Any of the above, or a server's running state, changed.
    void changed();

private:
    QCoro::Task<> startBoth();

    HTTPServerService& http_;
    WebSocketService& webSocket_;
    bool isStarting_ = false;
    std::optional<std::string> errorMessage_;
};

} // namespace orvo
