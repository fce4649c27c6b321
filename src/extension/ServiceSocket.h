// The channel to the vendor token service: a Unix-domain socket in a private folder under
// $XDG_RUNTIME_DIR, carrying length-prefixed frames, open only to processes of the same user.
#pragma once

#include "extension/ExtensionExport.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tarvik
{

inline constexpr const char* vendorServiceFolder = "TarvikSmartToken";
inline constexpr const char* vendorServiceName = "TarvikSmartTokenService";

using Deadline = std::chrono::steady_clock::time_point;

struct TARVIK_EXPORT ServiceEndpoint {
    std::filesystem::path folder; // must be a directory of ours with mode 0700
    std::string serviceName;

    std::filesystem::path socketPath() const { return folder / (serviceName + ".sock"); }

    // $XDG_RUNTIME_DIR/TarvikSmartToken/TarvikSmartTokenService.sock (/run/user/<uid> without the variable).
    static ServiceEndpoint vendorService();
};

// Whether a folder may hold the socket: a real directory owned by this user that no one else can
// enter. Otherwise another user could put a socket of theirs in our place.
TARVIK_EXPORT bool folderIsPrivate(const std::filesystem::path& folder, std::string* why = nullptr);

// A descriptor this object closes. Moved, the source gives it up; the socket classes below keep
// their descriptors in one, so that none is closed twice or left open.
class TARVIK_EXPORT OwnedDescriptor
{
public:
    OwnedDescriptor() = default;
    explicit OwnedDescriptor(int fd)
        : fd_(fd)
    {
    }
    OwnedDescriptor(OwnedDescriptor&& other) noexcept;
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept;
    ~OwnedDescriptor();

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

class TARVIK_EXPORT ServiceConnection
{
public:
    enum class Receive { frame, timeout, closed };

    // Refused when the folder is not private, or when the peer runs as another user.
    static std::optional<ServiceConnection> connect(const ServiceEndpoint& endpoint, std::string* why = nullptr);
    // Adopts a connected socket.
    explicit ServiceConnection(int fd);
    ServiceConnection(ServiceConnection&& other) noexcept = default;
    ServiceConnection& operator=(ServiceConnection&& other) noexcept;
    ~ServiceConnection();

    bool sendFrame(std::span<const std::uint8_t> body, Deadline deadline);
    // closed also covers a broken frame and a frame over the size limit: the stream cannot be
    // trusted after either.
    Receive receiveFrame(Bytes& body, Deadline deadline);

private:
    // Closes the socket and wipes what was received and not taken: a frame may carry a PIN.
    void close();

    OwnedDescriptor fd_;
    Bytes buffer_;
};

class TARVIK_EXPORT ServiceListener
{
public:
    // Creates the folder (0700) when it is missing, and replaces a stale socket.
    static std::optional<ServiceListener> listen(const ServiceEndpoint& endpoint, std::string* why = nullptr);
    ServiceListener(ServiceListener&& other) noexcept = default;
    ServiceListener& operator=(ServiceListener&& other) noexcept;
    ~ServiceListener();

    // Nothing on time-out; a client of another user is turned away and waited past.
    std::optional<ServiceConnection> accept(Deadline deadline);

private:
    ServiceListener(int fd, std::filesystem::path path);
    // Closes the socket and removes its file.
    void reset();

    OwnedDescriptor fd_;
    std::filesystem::path path_;
};

} // namespace tarvik
