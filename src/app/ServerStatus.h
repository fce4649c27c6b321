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

    void setPort(std::uint16_t port);
    void setRunning(bool running);

signals:
    void changed();

private:
    std::uint16_t port_;
    bool running_ = false;
};

} // namespace orvo
