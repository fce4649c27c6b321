// Whether a server listens and whether its last start or a listener failed: the one place both
// servers keep these, so that the status bar reads them the same way.
#pragma once

#include <QObject>

namespace orvo
{

class ServerRunState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
public:
    using QObject::QObject;

    bool isRunning() const { return isRunning_; }
    // The last start failed, or a listener failed since; cleared by the next start or a stop.
    bool hasFailed() const { return failed_; }

signals:
    void isRunningChanged(bool isRunning);
    void failedChanged(bool failed);

protected:
    // Running clears a failure: a start that succeeds ends what the last one reported.
    void setRunning(bool running);
    void setFailed(bool failed);
    // A start that did not bind, or a listener that broke: stopped and failed.
    void markFailed()
    {
        setRunning(false);
        setFailed(true);
    }
    // Stopped on purpose: nothing to report.
    void markStopped()
    {
        setRunning(false);
        setFailed(false);
    }

private:
    bool isRunning_ = false;
    bool failed_ = false;
};

} // namespace orvo
