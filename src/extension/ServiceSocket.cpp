// The channel to the vendor token service over a private Unix-domain socket.
#include "extension/ServiceSocket.h"

#include "extension/CommandMessage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace tarvik
{
namespace
{

// Clamps the time left to between 0 and 60000 ms so that it fits poll's int timeout. With a
// deadline 90 s away the result is 60000, and waitFor loops again for the rest.
int remainingMilliseconds(Deadline deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    return static_cast<int>(std::min<long long>(left.count(), 60'000));
}

// Waits for events on fd; false on time-out or error.
bool waitFor(int fd, short events, Deadline deadline)
{
    // An interrupted poll is retried with a freshly computed timeout. Because of the clamp, poll
    // can also return 0 before the deadline, and in that case the loop waits again.
    for (;;) {
        pollfd entry { fd, events, 0 };
        int timeout = remainingMilliseconds(deadline);
        int ready = ::poll(&entry, 1, timeout);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready == 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// sun_path must hold the path plus its terminating NUL, which is why a path exactly as long as the
// field is refused.
bool fillAddress(const std::filesystem::path& path, sockaddr_un& address, std::string* why)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) {
        if (why)
            *why = "socket path too long: " + text;
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// SO_PEERCRED reports the credentials of the process at the other end, taken when the connection
// was made. These are compared with this process's effective user.
bool peerIsSameUser(int fd)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    return credentials.uid == ::geteuid();
}

void fail(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
}

} // namespace

// An empty XDG_RUNTIME_DIR is treated the same as an unset one.
ServiceEndpoint ServiceEndpoint::vendorService()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base = runtime && *runtime ? std::filesystem::path(runtime)
                                                     : std::filesystem::path("/run/user") / std::to_string(::geteuid());
    return { base / vendorServiceFolder, vendorServiceName };
}

// lstat does not follow symbolic links, so a link pointing to a directory fails the directory
// test. Any group or other permission bit fails the last test; for example, 0750 is rejected.
bool folderIsPrivate(const std::filesystem::path& folder, std::string* why)
{
    struct stat status {
    };
    if (::lstat(folder.c_str(), &status) != 0) {
        fail(why, "no folder " + folder.native());
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        fail(why, folder.native() + " is not a directory");
        return false;
    }
    if (status.st_uid != ::geteuid()) {
        fail(why, folder.native() + " belongs to another user");
        return false;
    }
    if ((status.st_mode & 077) != 0) {
        fail(why, folder.native() + " is open to other users");
        return false;
    }
    return true;
}

// The folder is checked before connecting. Once the descriptor is wrapped in a ServiceConnection,
// every failing return after that closes it.
std::optional<ServiceConnection> ServiceConnection::connect(const ServiceEndpoint& endpoint, std::string* why)
{
    if (!folderIsPrivate(endpoint.folder, why))
        return std::nullopt;
    sockaddr_un address;
    if (!fillAddress(endpoint.socketPath(), address, why))
        return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail(why, std::string("socket: ") + std::strerror(errno));
        return std::nullopt;
    }
    ServiceConnection connection(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail(why, "connect " + endpoint.socketPath().native() + ": " + std::strerror(errno));
        return std::nullopt;
    }
    if (!peerIsSameUser(fd)) {
        fail(why, "the service runs as another user");
        return std::nullopt;
    }
    return connection;
}

OwnedDescriptor::OwnedDescriptor(OwnedDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
{
}

// Closes this descriptor before taking the other one. The source is left at -1, so only one object
// ever closes it.
OwnedDescriptor& OwnedDescriptor::operator=(OwnedDescriptor&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OwnedDescriptor::~OwnedDescriptor()
{
    close();
}

void OwnedDescriptor::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

ServiceConnection::ServiceConnection(int fd)
    : fd_(fd)
{
}

// After the swaps, taken holds this object's old socket and buffer, and its destructor closes and
// wipes them.
ServiceConnection& ServiceConnection::operator=(ServiceConnection&& other) noexcept
{
    // What this held goes with `taken`, closed and wiped as it leaves.
    ServiceConnection taken(std::move(other));
    std::swap(fd_, taken.fd_);
    std::swap(buffer_, taken.buffer_);
    return *this;
}

ServiceConnection::~ServiceConnection()
{
    close();
}

void ServiceConnection::close()
{
    fd_.close();
    // An empty buffer has no storage: explicit_bzero must not get its null pointer.
    if (!buffer_.empty())
        explicit_bzero(buffer_.data(), buffer_.size());
    buffer_.clear();
}

// Accepts a body of 1 to maxMessageSize bytes and prefixes its length big-endian. For example, a
// 300-byte body is sent as 00 00 01 2C followed by the body.
bool ServiceConnection::sendFrame(std::span<const std::uint8_t> body, Deadline deadline)
{
    if (!fd_.isOpen() || body.empty() || body.size() > maxMessageSize)
        return false;
    Bytes frame;
    frame.reserve(4 + body.size());
    auto length = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<std::uint8_t>(length >> shift));
    frame.insert(frame.end(), body.begin(), body.end());

    std::size_t sent = 0;
    bool ok = true;
    // Loops over partial sends. EAGAIN waits for the socket to become writable, EINTR retries, and
    // any other error or a zero-byte send stops. MSG_NOSIGNAL makes a closed peer give an error
    // instead of raising SIGPIPE.
    while (ok && sent < frame.size()) {
        ssize_t written = ::send(fd_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (written > 0)
            sent += static_cast<std::size_t>(written);
        else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            ok = waitFor(fd_.get(), POLLOUT, deadline);
        else if (!(written < 0 && errno == EINTR))
            ok = false;
    }
    // Commands can carry a PIN block.
    explicit_bzero(frame.data(), frame.size());
    // After a partial frame the stream is out of step, so the connection is closed.
    if (!ok)
        close();
    return ok;
}

// buffer_ keeps any bytes received past the frame being returned, so the next call can start from
// them before reading the socket again.
ServiceConnection::Receive ServiceConnection::receiveFrame(Bytes& body, Deadline deadline)
{
    for (;;) {
        if (!fd_.isOpen())
            return Receive::closed;
        if (buffer_.size() >= 4) {
            std::uint32_t length = (std::uint32_t(buffer_[0]) << 24) | (std::uint32_t(buffer_[1]) << 16)
                | (std::uint32_t(buffer_[2]) << 8) | buffer_[3];
            // A length of 0 or above maxMessageSize means the stream is no longer framed, so the
            // connection is dropped.
            if (length == 0 || length > maxMessageSize) {
                close();
                return Receive::closed;
            }
            if (buffer_.size() >= 4 + std::size_t(length)) {
                body.assign(buffer_.begin() + 4, buffer_.begin() + 4 + length);
                // The consumed header and body are wiped before they are erased, so no copy of
                // them stays in the buffer's spare storage.
                explicit_bzero(buffer_.data(), 4 + std::size_t(length));
                buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + length);
                return Receive::frame;
            }
        }
        std::uint8_t chunk[16384];
        ssize_t received = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (received > 0) {
            buffer_.insert(buffer_.end(), chunk, chunk + received);
            explicit_bzero(chunk, static_cast<std::size_t>(received));
            continue;
        }
        // recv returning 0 means the peer shut down the connection.
        if (received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            close();
            return Receive::closed;
        }
        // Reports timeout only when the deadline has actually passed; any other failure of the
        // wait is reported as closed.
        if (errno != EINTR && !waitFor(fd_.get(), POLLIN, deadline))
            return std::chrono::steady_clock::now() >= deadline ? Receive::timeout : Receive::closed;
    }
}

// mkdir sets the mode to 0700 (the umask can only narrow it). An existing folder is accepted here
// and then has to pass folderIsPrivate like a new one.
std::optional<ServiceListener> ServiceListener::listen(const ServiceEndpoint& endpoint, std::string* why)
{
    if (::mkdir(endpoint.folder.c_str(), 0700) != 0 && errno != EEXIST) {
        fail(why, "mkdir " + endpoint.folder.native() + ": " + std::strerror(errno));
        return std::nullopt;
    }
    if (!folderIsPrivate(endpoint.folder, why))
        return std::nullopt;
    sockaddr_un address;
    const auto path = endpoint.socketPath();
    if (!fillAddress(path, address, why))
        return std::nullopt;
    struct stat status {
    };
    // Only an existing socket file is removed. Any other file at that path is left in place, and
    // bind then fails on it.
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
        ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail(why, std::string("socket: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        fail(why, "listen " + path.native() + ": " + std::strerror(errno));
        ::close(fd);
        return std::nullopt;
    }
    return ServiceListener(fd, path);
}

ServiceListener::ServiceListener(int fd, std::filesystem::path path)
    : fd_(fd)
    , path_(std::move(path))
{
}

ServiceListener& ServiceListener::operator=(ServiceListener&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
    }
    return *this;
}

ServiceListener::~ServiceListener()
{
    reset();
}

// The socket file is removed only while a descriptor is held, so a moved-from listener, whose
// descriptor is -1, does not delete the file that its new owner is serving.
void ServiceListener::reset()
{
    if (fd_.isOpen())
        ::unlink(path_.c_str());
    fd_.close();
}

// The listening socket is non-blocking. Each time accept has nothing to give, the loop waits for a
// new client until the deadline, and a client running as another user is closed and then waited
// past.
std::optional<ServiceConnection> ServiceListener::accept(Deadline deadline)
{
    while (fd_.isOpen()) {
        int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            if (peerIsSameUser(fd))
                return ServiceConnection(fd);
            ::close(fd);
            continue;
        }
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(fd_.get(), POLLIN, deadline))
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace tarvik
