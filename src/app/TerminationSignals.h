// SIGTERM and SIGINT as a Qt signal on the main thread, so that a signal ends the agent through the
// same quit as the menu: the event loop returns and the servers are stopped in order.
#pragma once

#include <QObject>
#include <initializer_list>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace orvo
{

class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    // One instance per process; the handlers only write the signal's number into a pipe.
    explicit TerminationSignals(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
    ~TerminationSignals() override;

    static const char* name(int signalNumber);

signals:
    void received(int signalNumber);

private:
    void drain();

    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<int> handled_;
};

} // namespace orvo
