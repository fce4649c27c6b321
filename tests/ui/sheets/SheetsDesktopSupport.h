// The X display the desktop tests of the sheets run on, started by their main.
#pragma once

#include "support/BuildLocations.h"
#include "support/XvfbDisplay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

namespace orvo::test
{

struct SheetsDesktop {
    // Xvfb with a tray host; null when there is none, and the tests skip.
    static XvfbDisplay* display;
};

// Where the pictures go: ORVO_SCREENSHOT_DIR of the environment, else the build's folder.
inline QString outputFolder()
{
    const QString chosen = qEnvironmentVariable("ORVO_SCREENSHOT_DIR");
    return chosen.isEmpty() ? QString::fromUtf8(ORVO_SCREENSHOT_DIR) : chosen;
}

// Runs the event loop for a while, deleting what was left for deletion as a desktop's loop would.
inline void pump(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace orvo::test
