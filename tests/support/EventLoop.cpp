/*
 * Each round checks the condition first, then runs events for up to 20 ms and sleeps 0.2 ms, until
 * the scaled deadline passes.
 */
#include "support/EventLoop.h"

#include "support/TestTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace orvo::test
{

bool waitUntil(const std::function<bool()>& done, int milliseconds)
{
    const int deadline = scaledMs(milliseconds);
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // A condition that already holds returns true even with a zero deadline.
        if (timer.elapsed() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::usleep(200);
    }
    return true;
}

void pumpFor(int milliseconds)
{
    waitUntil([] { return false; }, milliseconds);
}

} // namespace orvo::test
