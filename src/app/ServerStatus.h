// What the window shows of one loopback server: its port and whether it runs. The composition
// root keeps it in step with the server; the window only reads it.
#pragma once

#include <QObject>
#include <cstdint>

namespace orvo
{

class ServerStatus : public QObject
{
    Q_OBJECT
public:
    explicit ServerStatus(std::uint16_t port, QObject* parent = nullptr);

    std::uint16_t port() const { return port_; }
    bool isRunning() const { return running_; }
    // The server could not start (or its listener failed): shown in red, never as running.
    bool hasFailed() const { return failed_; }

    void setPort(std::uint16_t port);
    void setRunning(bool running);
    void setFailed(bool failed);

signals:
    void changed();

private:
    std::uint16_t port_;
    bool running_ = false;
    bool failed_ = false;
};

} // namespace orvo
