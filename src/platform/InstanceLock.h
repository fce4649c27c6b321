// One agent per installation: an advisory lock on a file in the installation's own folder (the
// same whatever the session's environment says), which the system releases when the process ends,
// however it ends.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo
{

class InstanceLockError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class InstanceLock
{
public:
    // Takes the lock on `file` (created 0600) and holds it for the life of the object; null when
    // another process holds it. Throws InstanceLockError when the file cannot be opened or locked.
    // The file then says the holder's process id and, on the next line, `note` (one line).
    static std::unique_ptr<InstanceLock> tryAcquire(const std::filesystem::path& file, std::string_view note = {});

    // The note the holder of `file` wrote; empty when there is none (no holder yet, or one that
    // has not written it yet).
    static std::string holderNote(const std::filesystem::path& file);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int descriptor)
        : descriptor_(descriptor)
    {
    }
    int descriptor_ = -1;
};

} // namespace orvo
