// Large transfers on plain descriptors, carried out by a thread of their own: a request body of
// megabytes is received, and an answer of megabytes sent, without the main thread copying (or
// paging in) a byte of it. Plain C++; each transfer's end is told through a function called on
// that thread, which hands it on to the thread that asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace orvo
{

class BulkTransfers
{
public:
    using Id = std::uint64_t;
    enum class Outcome {
        done, // all of it received or sent
        ended, // the peer ended its stream before all of it was received
        failed, // the connection failed (reset, broken pipe)
    };
    // These are called on the transfers' thread with its lock held: they may only hand the
    // result on (post it to the asking thread), never call this object.
    using Received = std::function<void(Id id, std::string buffer, Outcome outcome)>;
    using Sent = std::function<void(Id id, Outcome outcome)>;
    // Told now and then while a send makes headway, so that a slow reader is not taken for an idle one.
    using Progress = std::function<void(Id id)>;
    // Called on the transfers' thread on the bytes of each read as they land, `at` bytes into the
    // buffer: what must be done to every byte (a WebSocket payload's unmasking) is done there.
    using Filter = std::function<void(char* data, std::size_t size, std::size_t at)>;
    // What is sent: texts shared with the asking thread, which only reads them meanwhile.
    using Parts = std::deque<std::shared_ptr<const std::string>>;

    // Transfers a descriptor is handed over for from this size on; below it the main thread's own
    // reading and writing cost less than the hand-over.
    static constexpr std::size_t threshold = 256 * 1024;

    BulkTransfers();
    // Ends the thread; transfers still under way end without a word.
    ~BulkTransfers();
    BulkTransfers(const BulkTransfers&) = delete;
    BulkTransfers& operator=(const BulkTransfers&) = delete;

    // Receives into `buffer` (grown as bytes arrive, within the capacity it was given) until it
    // holds `size` bytes or the peer ends. The descriptor is non-blocking and not read by anyone
    // else meanwhile.
    Id receive(int fd, std::string buffer, std::size_t size, Received received, Filter filter = {});
    // Sends the parts in turn, from `offset` into the first, with `flags` added to each send.
    Id send(int fd, Parts parts, std::size_t offset, int flags, Sent sent, Progress progress);
    // Ends a transfer: once this returns its descriptor and buffers are not touched any more and
    // its functions are not called again. Ids that ended already are ignored.
    void cancel(Id id);

private:
    struct Job;
    void run();
    // One turn of a transfer's work; true once it ended.
    static bool receiveSome(Job& job);
    static bool sendSome(Job& job);
    Id add(std::unique_ptr<Job> job, std::uint32_t events);

    std::mutex mutex_;
    std::unordered_map<Id, std::unique_ptr<Job>> jobs_;
    Id next_ = 1;
    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

} // namespace orvo
