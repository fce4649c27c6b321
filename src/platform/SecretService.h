// Access to the desktop's Secret Service (over D-Bus) for small secrets.
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

// A locked keyring may take as long as the user does to unlock it, its prompt answering through an
// event loop. Every job runs on one private worker thread with its own loop; callers on the
// main thread await the result, so dialogs and timers go on meanwhile. Work that already runs on a
// worker thread may wait with the blocking forms, and work done for a request waits only until its
// deadline: past it the answer is "not answered", and a job that had not started by then never
// starts (it might show a prompt nobody waits for).
class SecretService
{
public:
    // Status of one operation: 0 on success, else one of Status (the codes QtKeychain answered
    // with, which earlier versions logged and kept).
    struct Result {
        int status = 0;
        std::string data;
        std::string message;
        bool ok() const { return status == 0; }
    };
    enum Status {
        ok = 0,
        entryNotFound = 1, // also a read whose unlock prompt was dismissed
        accessDeniedByUser = 3,
        accessDenied = 4, // the collection stayed locked (its prompt dismissed)
        noBackendAvailable = 5, // no Secret Service on the session bus
        otherError = 6, // anything else the service or the bus answered
        notAnswered = 1000, // no answer before the caller's deadline
    };
    using Deadline = std::chrono::steady_clock::time_point;

    static SecretService& shared();

    // Resume the awaiting coroutine on its own thread, which must run an event loop.
    QCoro::Task<Result> read(std::string service, std::string account);
    QCoro::Task<Result> write(std::string service, std::string account, std::string data);
    QCoro::Task<Result> remove(std::string service, std::string account);
    // Removes the items of `service` whose account begins with `accountPrefix`, from unlocked
    // collections only: no prompt is shown, and a locked keyring keeps them (for a later call).
    // Ends within `wait`. The result's data: how many went.
    QCoro::Task<Result> removeUnlockedByPrefix(
        std::string service, std::string accountPrefix, std::chrono::milliseconds wait);

    // The same, waiting: for worker threads, and for the main thread before its event loop runs.
    // Throws std::logic_error on the main thread while its event loop runs.
    Result readBlocking(std::string_view service, std::string_view account, std::optional<Deadline> deadline = {});
    Result writeBlocking(std::string_view service, std::string_view account, std::string_view data,
        std::optional<Deadline> deadline = {});
    Result removeBlocking(std::string_view service, std::string_view account, std::optional<Deadline> deadline = {});

    // Whether the session bus has a Secret Service: absent only when there is no session bus or
    // the bus says no such service is there or can be started; unknown when the bus does not
    // answer the question (busy, timed out).
    enum class Presence { absent, present, unknown };
    Presence presence();
    // True when a Secret Service is there.
    bool available() { return presence() == Presence::present; }

    // What the Secret Service itself says of an item, asked without unlocking or prompting. A read
    // of an item in a locked collection shows the unlock prompt and waits on it (a dismissed one
    // reads as "not found"); this tells that apart beforehand, so that a caller asks only what is
    // answered without a prompt. Blocking: worker threads only; each call waits until the deadline
    // at most (else ten seconds).
    struct Lookup {
        enum class Collection { missing, locked, unlocked };
        bool answered = false; // false: the service did not answer (then nothing else holds)
        bool lockedMatch = false; // an item with these attributes in a locked collection
        bool unlockedMatch = false;
        Collection defaultCollection = Collection::missing; // where a new item would go
        std::string message;
    };
    Lookup lookUpBlocking(std::string_view service, std::string_view account, std::optional<Deadline> deadline = {});

private:
    SecretService();
    class Worker;
    Worker* worker_;
};

} // namespace orvo
