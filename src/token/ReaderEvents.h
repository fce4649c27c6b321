// What pcscd says of its readers as it happens: a card put in or taken out, a reader added or
// removed, and the service itself coming or going. A worker thread waits in SCardGetStatusChange
// (stop() cancels it with SCardCancel); while pcscd's socket is away it waits for the socket's
// folder to change (inotify), so that an idle agent is woken by nothing. libpcsclite is loaded at
// run time: without it nothing is watched and callers keep polling.
#pragma once

#include <QObject>
#include <memory>

namespace orvo
{

class ReaderEvents : public QObject
{
    Q_OBJECT
public:
    explicit ReaderEvents(QObject* parent = nullptr);
    // Stops the worker.
    ~ReaderEvents() override;
    ReaderEvents(const ReaderEvents&) = delete;
    ReaderEvents& operator=(const ReaderEvents&) = delete;

    // Starts the worker; false without libpcsclite. Starting twice keeps one worker.
    bool start();
    // Cancels the wait and joins the worker; no signal is sent after it returns.
    void stop();
    bool isActive() const;

signals:
    // A card or a reader came or went (or was reset where pcscd counts it), or pcscd itself came
    // or went: whatever was listed from the readers may have changed.
    void readersChanged();
    void serviceChanged(bool reachable);

private:
    struct Worker;
    std::shared_ptr<Worker> worker_;
};

} // namespace orvo
