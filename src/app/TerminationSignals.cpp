/*
 * Turns POSIX termination signals into a Qt signal on the main thread. The handler only writes the
 * signal's number as one byte into one end of a socket pair. A notifier on the other end wakes the
 * event loop, and drain emits each byte as received. The ends are process-wide, so one instance
 * may exist at a time.
 */
#include "app/TerminationSignals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace orvo
{

namespace
{

// [0] written by the handler, [1] read on the main thread.
int pipeEnds[2] = { -1, -1 };

extern "C" void onTerminationSignal(int signalNumber)
{
    // write may change errno, so the interrupted code's value is put back afterwards.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[0], &number, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(std::initializer_list<int> signalNumbers, QObject* parent)
    : QObject(parent)
{
    // A set end means another instance still holds the handlers and the pair.
    if (pipeEnds[0] >= 0)
        throw std::logic_error("Termination signals are already handled");
    // Non-blocking ends keep the handler from stalling on a full buffer and let drain's loop stop
    // once nothing is left.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds) != 0)
        throw std::runtime_error("Cannot make the signal pipe");
    notifier_ = std::make_unique<QSocketNotifier>(pipeEnds[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::drain);

    struct sigaction action {
    };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : signalNumbers) {
        ::sigaction(number, &action, nullptr);
        handled_.push_back(number);
    }
}

TerminationSignals::~TerminationSignals()
{
    for (const int number : handled_)
        ::signal(number, SIG_DFL);
    notifier_.reset();
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    // Back to -1 so that a later instance can be made.
    pipeEnds[0] = pipeEnds[1] = -1;
}

void TerminationSignals::drain()
{
    unsigned char number = 0;
    while (::read(pipeEnds[1], &number, 1) == 1)
        emit received(number);
}

const char* TerminationSignals::name(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal";
    }
}

} // namespace orvo

#include "moc_TerminationSignals.cpp"
