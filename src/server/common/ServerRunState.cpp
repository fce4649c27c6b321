/*
 * Holds the running and failed flags, emitting each change signal only when its value changes;
 * becoming running also clears a failure.
 */
#include "server/common/ServerRunState.h"

namespace orvo
{

void ServerRunState::setRunning(bool running)
{
    if (isRunning_ == running)
        return;
    isRunning_ = running;
    if (running)
        setFailed(false);
    emit isRunningChanged(running);
}

void ServerRunState::setFailed(bool failed)
{
    if (failed_ == failed)
        return;
    failed_ = failed;
    emit failedChanged(failed);
}

} // namespace orvo

#include "moc_ServerRunState.cpp"
