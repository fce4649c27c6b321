// Access to the desktop's Secret Service (through QtKeychain) for small secrets.
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

// QtKeychain jobs finish through an event loop, and a locked keyring may take as long as the user
// does to unlock it. Every job runs on one private worker thread with its own loop; callers on the
// main thread await the result, so dialogs and timers go on meanwhile. Work that already runs on a
// worker thread may wait with the blocking forms, and work done for a request waits only until its
// deadline: past it the answer is "not answered", and a job that had not started by then never
// starts (it might show a prompt nobody waits for).
class SecretService
{
public:
    // Status of one operation: 0 on success, else a QtKeychain error code.
    struct Result {
        int status = 0;
        std::string data;
        std::string message;
        bool ok() const { return status == 0; }
    };
    // QtKeychain's codes that matter here, and the deadline's.
    enum Status {
        ok = 0,
        entryNotFound = 1,
        accessDeniedByUser = 3,
        accessDenied = 4,
        noBackendAvailable = 5,
        notAnswered = 1000, // no answer before the caller's deadline
    };
    using Deadline = std::chrono::steady_clock::time_point;

    static SecretService& shared();

    // Resume the awaiting coroutine on its own thread, which must run an event loop.
    QCoro::Task<Result> read(std::string service, std::string account);
    QCoro::Task<Result> write(std::string service, std::string account, std::string data);
    QCoro::Task<Result> remove(std::string service, std::string account);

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

    // What the Secret Service itself says of an item, asked over D-Bus without unlocking or
    // prompting. QtKeychain reads an item of a locked collection as "not found" (the unlock prompt
    // failed or was dismissed) or waits on the prompt; this tells that apart beforehand, so that
    // QtKeychain is asked only what it answers without a prompt. Blocking: worker threads only;
    // each call waits until the deadline at most (else ten seconds).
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
