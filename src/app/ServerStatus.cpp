#include "app/ServerStatus.h"

namespace orvo
{

ServerStatus::ServerStatus(std::uint16_t port, QObject* parent)
    : QObject(parent)
    , port_(port)
{
}

void ServerStatus::setPort(std::uint16_t port)
{
    if (port == port_)
        return;
    port_ = port;
    emit changed();
}

void ServerStatus::setRunning(bool running)
{
    if (running == running_)
        return;
    running_ = running;
    emit changed();
}

void ServerStatus::setFailed(bool failed)
{
    if (failed == failed_)
        return;
    failed_ = failed;
    emit changed();
}

} // namespace orvo

#include "moc_ServerStatus.cpp"
