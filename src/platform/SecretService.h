// Synchronous access to the desktop's Secret Service (through QtKeychain) for small secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

// QtKeychain jobs finish through an event loop. Callers here are synchronous and may sit on the
// main thread, so every job runs on one private worker thread with its own loop while the caller
// waits; no loop is nested in the caller's.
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
    enum Status { ok = 0, entryNotFound = 1 };

    static SecretService& shared();

    Result read(std::string_view service, std::string_view account);
    Result write(std::string_view service, std::string_view account, std::string_view data);
    Result remove(std::string_view service, std::string_view account);

    // True when a Secret Service answers on the session bus.
    bool available();

private:
    SecretService();
    class Worker;
    Worker* worker_;
};

} // namespace orvo
