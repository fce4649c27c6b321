/*
 * Holds a server's port and its running and failed flags for the window; each setter stores
 * through assignChanged and emits `changed` only when that call returns true.
 */
#include "app/ServerStatus.h"

#include "app/AssignChanged.h"

namespace orvo
{

ServerStatus::ServerStatus(std::uint16_t port, QObject* parent)
    : QObject(parent)
    , port_(port)
{
}

void ServerStatus::setPort(std::uint16_t port)
{
    if (assignChanged(port_, port))
        emit changed();
}

void ServerStatus::setRunning(bool running)
{
    if (assignChanged(running_, running))
        emit changed();
}

void ServerStatus::setFailed(bool failed)
{
    if (assignChanged(failed_, failed))
        emit changed();
}

} // namespace orvo

#include "moc_ServerStatus.cpp"
