/*
 * Runs every bulk receive and send on one thread that waits on an epoll set. add() gives each job
 * a fresh id, registers its descriptor under that id and stores the job in jobs_, all under
 * mutex_. run() takes each ready id, does one turn of receiveSome() or sendSome() under the same
 * lock, and when the turn reports an end it unregisters and erases the job, then calls its
 * callback. An eventfd registered under id 0 wakes the thread so the destructor can stop it, and
 * cancel() takes a job out under the lock so no later turn finds it.
 */
#include "server/common/BulkTransfers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvo
{

namespace
{

// Bytes one transfer moves per wake-up before the others get their turn.
constexpr std::size_t turnBytes = 4 * 1024 * 1024;
// Bytes received per call: the buffer grows by this much at most ahead of what arrived.
constexpr std::size_t receiveChunk = 256 * 1024;
// A send reports progress at most once per interval, and only after a turn that sent bytes.
constexpr std::chrono::milliseconds progressInterval { 500 };

} // namespace

// One transfer. `receiving` decides which group of fields below is used.
struct BulkTransfers::Job {
    Id id = 0;
    int fd = -1;
    bool receiving = false;
    // Set by receiveSome() or sendSome() when they return true; read when the callback is called.
    Outcome outcome = Outcome::done;
    // Receiving.
    std::string buffer;
    std::size_t size = 0;
    Received received;
    Filter filter;
    // Sending.
    Parts parts;
    // Bytes of the front part already sent, carried across turns; it goes back to 0 when that part
    // is popped.
    std::size_t offset = 0;
    int flags = 0;
    Sent sent;
    Progress progress;
    // Set at creation, so the first progress call comes at least one interval after the send was
    // added.
    std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
};

BulkTransfers::BulkTransfers()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC))
    , wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (epoll_ < 0 || wake_ < 0)
        throw std::runtime_error(std::string("Cannot make the transfer thread's descriptors: ") + std::strerror(errno));
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = 0; // no transfer has id 0
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    // Started only after the wake descriptor is registered, so the destructor's write always
    // reaches the wait.
    thread_ = std::thread([this] { run(); });
}

BulkTransfers::~BulkTransfers()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
    // After join() no other thread touches jobs_, so it is cleared without the lock and no
    // callback is called.
    jobs_.clear();
    ::close(wake_);
    ::close(epoll_);
}

BulkTransfers::Id BulkTransfers::add(std::unique_ptr<Job> job, std::uint32_t events)
{
    std::lock_guard lock(mutex_);
    // Ids start at 1 and only grow, so 0 stays the wake marker.
    const Id id = next_++;
    job->id = id;
    epoll_event event {};
    event.events = events;
    event.data.u64 = id;
    // On failure the callback is called here, on the calling thread, before add() returns, and the
    // job is destroyed.
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, job->fd, &event) != 0) {
        // Told as a failure, the same way as one met later.
        job->outcome = Outcome::failed;
        if (job->receiving)
            job->received(id, std::move(job->buffer), Outcome::failed);
        else
            job->sent(id, Outcome::failed);
        return id;
    }
    jobs_.emplace(id, std::move(job));
    return id;
}

BulkTransfers::Id BulkTransfers::receive(int fd, std::string buffer, std::size_t size, Received received, Filter filter)
{
    auto job = std::make_unique<Job>();
    job->fd = fd;
    job->receiving = true;
    job->buffer = std::move(buffer);
    job->size = size;
    job->received = std::move(received);
    job->filter = std::move(filter);
    return add(std::move(job), EPOLLIN | EPOLLRDHUP);
}

BulkTransfers::Id BulkTransfers::send(int fd, Parts parts, std::size_t offset, int flags, Sent sent, Progress progress)
{
    auto job = std::make_unique<Job>();
    job->fd = fd;
    job->parts = std::move(parts);
    job->offset = offset;
    job->flags = flags;
    job->sent = std::move(sent);
    job->progress = std::move(progress);
    return add(std::move(job), EPOLLOUT);
}

void BulkTransfers::cancel(Id id)
{
    // The job is moved out so it is destroyed after the lock is released; holding the lock means
    // run() is not in a turn of it.
    std::unique_ptr<Job> job;
    {
        std::lock_guard lock(mutex_);
        const auto found = jobs_.find(id);
        if (found == jobs_.end())
            return;
        job = std::move(found->second);
        jobs_.erase(found);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, job->fd, nullptr);
    }
}

bool BulkTransfers::receiveSome(Job& job)
{
    std::size_t taken = 0;
    while (job.buffer.size() < job.size) {
        // Level-triggered epoll reports the descriptor again, so stopping after 4 MiB only defers
        // the rest.
        if (taken >= turnBytes)
            return false;
        const std::size_t at = job.buffer.size();
        // Only what is waiting is asked for: the buffer is cleared before it is read into, and
        // clearing a whole chunk for each short read cost more than the reads. With nothing
        // waiting, one byte learns the peer's end or the wait.
        int waiting = 0;
        if (::ioctl(job.fd, FIONREAD, &waiting) != 0)
            waiting = int(receiveChunk);
        // For example, with size 1,000,000, at 900,000 and 300,000 waiting, wanted is min(100,000,
        // 262,144, 300,000) = 100,000. With 0 waiting it is 1.
        const std::size_t wanted
            = std::min({ job.size - at, receiveChunk, std::max<std::size_t>(std::size_t(std::max(waiting, 0)), 1) });
        // Within the capacity reserved for the whole request: no reallocation.
        job.buffer.resize(at + wanted);
        const ssize_t n = ::recv(job.fd, job.buffer.data() + at, wanted, 0);
        // Shrinks back to what actually arrived. On an error n is negative and the size returns to
        // `at`.
        job.buffer.resize(at + std::size_t(std::max<ssize_t>(n, 0)));
        if (n > 0) {
            if (job.filter)
                job.filter(job.buffer.data() + at, std::size_t(n), at);
            taken += std::size_t(n);
            continue;
        }
        // The peer ended before `size` bytes arrived.
        if (n == 0) {
            job.outcome = Outcome::ended;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        job.outcome = Outcome::failed;
        return true;
    }
    job.outcome = Outcome::done;
    return true;
}

bool BulkTransfers::sendSome(Job& job)
{
    std::size_t given = 0;
    bool progressed = false;
    while (!job.parts.empty()) {
        if (given >= turnBytes)
            break;
        const std::string& front = *job.parts.front();
        const ssize_t n
            = ::send(job.fd, front.data() + job.offset, front.size() - job.offset, MSG_NOSIGNAL | job.flags);
        if (n > 0) {
            given += std::size_t(n);
            progressed = true;
            job.offset += std::size_t(n);
            if (job.offset == front.size()) {
                job.parts.pop_front();
                job.offset = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // A zero-byte send or any other error.
        job.outcome = Outcome::failed;
        return true;
    }
    if (job.parts.empty()) {
        job.outcome = Outcome::done;
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (progressed && job.progress && now - job.lastProgress >= progressInterval) {
        job.lastProgress = now;
        job.progress(job.id);
    }
    return false;
}

void BulkTransfers::run()
{
    epoll_event events[32];
    while (true) {
        const int count = ::epoll_wait(epoll_, events, 32, -1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            // Any other wait error ends the thread, and registered jobs are left as they are.
            return;
        }
        for (int i = 0; i < count; ++i) {
            const Id id = events[i].data.u64;
            if (id == 0)
                return; // the object is going
            // The lock is held for each event, so cancel() waits until a turn in progress is over.
            std::lock_guard lock(mutex_);
            const auto found = jobs_.find(id);
            // Cancelled after the wait returned.
            if (found == jobs_.end())
                continue;
            Job& job = *found->second;
            // False means unfinished; the job stays registered for the next wake-up.
            if (!(job.receiving ? receiveSome(job) : sendSome(job)))
                continue;
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, job.fd, nullptr);
            // Erased before the callback, which runs with the lock held and must not call this
            // object.
            std::unique_ptr<Job> ended = std::move(found->second);
            jobs_.erase(found);
            if (ended->receiving)
                ended->received(id, std::move(ended->buffer), ended->outcome);
            else
                ended->sent(id, ended->outcome);
        }
    }
}

} // namespace orvo
