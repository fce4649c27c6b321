#include "platform/InstanceLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orvo
{

namespace
{

// Close-on-exec: a child the agent starts (openssl) must not keep the lock past the agent's end.
int openLockFile(const std::filesystem::path& file)
{
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0)
        throw InstanceLockError("Cannot open the lock file " + file.string() + ": " + std::strerror(errno));
    return descriptor;
}

// True when the lock was taken, false when another process holds it.
bool lockWithoutWaiting(int descriptor, const std::filesystem::path& file)
{
    int result = 0;
    do
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return true;
    if (errno == EWOULDBLOCK)
        return false;
    const std::string why = std::strerror(errno);
    ::close(descriptor);
    throw InstanceLockError("Cannot lock " + file.string() + ": " + why);
}

} // namespace

std::unique_ptr<InstanceLock> InstanceLock::tryAcquire(const std::filesystem::path& file, std::string_view note)
{
    const int descriptor = openLockFile(file);
    if (!lockWithoutWaiting(descriptor, file)) {
        ::close(descriptor);
        return nullptr;
    }
    // The holder's process id, for a person looking at the folder; the lock alone decides.
    std::string content = std::to_string(::getpid()) + "\n";
    if (!note.empty() && note.find('\n') == std::string_view::npos)
        content.append(note).append("\n");
    if (::ftruncate(descriptor, 0) == 0 && ::pwrite(descriptor, content.data(), content.size(), 0) < 0) {
        // A later start without the note looks where its own session would.
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(descriptor));
}

std::string InstanceLock::holderNote(const std::filesystem::path& file)
{
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0)
        return {};
    // A process id and one path: a file longer than this is not a holder's.
    char buffer[4096];
    ssize_t got = 0;
    do
        got = ::read(descriptor, buffer, sizeof buffer);
    while (got < 0 && errno == EINTR);
    ::close(descriptor);
    if (got <= 0)
        return {};
    const std::string_view content(buffer, std::size_t(got));
    const auto first = content.find('\n');
    if (first == std::string_view::npos)
        return {};
    const auto second = content.find('\n', first + 1);
    if (second == std::string_view::npos)
        return {};
    return std::string(content.substr(first + 1, second - first - 1));
}

InstanceLock::~InstanceLock()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

} // namespace orvo
