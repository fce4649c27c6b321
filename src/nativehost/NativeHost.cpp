#include "nativehost/NativeHost.h"

#include "core/NativeMessaging.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace orvo
{

namespace nm = nativemessaging;

namespace
{

void logLine(const std::string& text)
{
    // The browser keeps what a host writes on standard error in its own log.
    std::fprintf(stderr, "orvo-native-host: %s\n", text.c_str());
    std::fflush(stderr);
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(std::size_t(written));
    }
    return true;
}

// Starts the agent detached from the browser, as the login starts it (in the tray, no window: a
// page must not open one): its own session, no standard streams of ours (the host's standard
// output belongs to the browser), and no child left for us to reap. Answers the errno of a start
// that failed, 0 once the agent's program runs: a failed exec reports through a pipe that a
// successful one closes.
int startDetached(const std::filesystem::path& program)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        if (const pid_t agent = ::fork(); agent != 0) {
            if (agent < 0) {
                const int error = errno;
                (void)!::write(report[1], &error, sizeof error);
            }
            ::_exit(0);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // The report pipe alone stays, as descriptor 3, until the exec closes it.
        if (report[1] != 3 && ::dup3(report[1], 3, O_CLOEXEC) < 0)
            ::_exit(127);
        ::closefrom(4);
        ::execl(program.c_str(), program.c_str(), "--background", static_cast<char*>(nullptr));
        const int error = errno;
        (void)!::write(3, &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    ::waitpid(child, nullptr, 0);
    int error = 0;
    ssize_t got = 0;
    do
        got = ::read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    return got == sizeof error ? error : 0;
}

} // namespace

NativeHost::NativeHost(Options options)
    : options_(std::move(options))
    , linkError_ { "AGENT_UNAVAILABLE", "The agent is not running" }
{
}

NativeHost::~NativeHost()
{
    closeLink();
}

int NativeHost::connectAgent()
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = options_.socket.string();
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Only the user's own agent hears the pages' requests.
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
        logLine("the agent's socket belongs to another user: not used");
        ::close(fd);
        return -1;
    }
    return fd;
}

int NativeHost::startAndConnectAgent()
{
    if (const int fd = connectAgent(); fd >= 0)
        return fd;
    if (options_.agentProgram.empty())
        return -1;
    logLine("no agent answers on " + options_.socket.string() + ": starting " + options_.agentProgram.string());
    if (const int error = startDetached(options_.agentProgram); error != 0) {
        logLine("cannot start the agent " + options_.agentProgram.string() + ": " + std::strerror(error));
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.agentStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (const int fd = connectAgent(); fd >= 0)
            return fd;
    }
    logLine("the agent did not start in time");
    return -1;
}

void NativeHost::send(int output, std::string_view message)
{
    const std::lock_guard lock(outputLock_);
    writeAll(output, nm::frame(message));
}

void NativeHost::endLink(int output, Error error)
{
    std::set<std::uint32_t> pending;
    {
        const std::lock_guard lock(pendingLock_);
        linkEnded_ = true;
        linkError_ = error;
        pending.swap(pending_);
    }
    for (const std::uint32_t id : pending)
        send(output, nm::errorMessage(id, error.code, error.text));
}

void NativeHost::openLink(int agent, int output)
{
    agent_ = agent;
    {
        const std::lock_guard lock(pendingLock_);
        linkEnded_ = false;
    }
    replies_ = std::thread([this, agent, output] { relayReplies(agent, output); });
}

void NativeHost::closeLink()
{
    if (agent_ < 0)
        return;
    // The agent sees the page leave: its dialogs for it close.
    ::shutdown(agent_, SHUT_RDWR);
    replies_.join();
    ::close(agent_);
    agent_ = -1;
}

void NativeHost::reconnectIfEnded(int output)
{
    {
        const std::lock_guard lock(pendingLock_);
        if (!linkEnded_)
            return;
    }
    // The agent may have come up, or room for this host been made, since the link ended.
    closeLink();
    if (const int agent = connectAgent(); agent >= 0)
        openLink(agent, output);
}

void NativeHost::relayReplies(int agent, int output)
{
    nm::ReplyRelay relay;
    // A request the page withdrew: nobody reads its answer.
    const auto awaited = [this](std::uint32_t id) {
        const std::lock_guard lock(pendingLock_);
        return pending_.erase(id) > 0;
    };
    const auto relayed = [this, output](const std::string& message) { send(output, message); };
    // A reply cut short: its request waits no longer on the link, but its page still does.
    const auto endRelay = [&relay, this, output](Error error) {
        if (const auto id = relay.relaying())
            send(output, nm::errorMessage(*id, error.code, error.text));
        endLink(output, error);
    };
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        const ssize_t got = ::read(agent, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        switch (relay.feed(std::string_view(buffer.data(), std::size_t(got)), awaited, relayed)) {
        case nm::ReplyRelay::Status::reading:
            continue;
        case nm::ReplyRelay::Status::overCap:
            logLine("the agent sent a frame over the cap: closing");
            ::shutdown(agent, SHUT_RDWR);
            endRelay({ "INVALID_REPLY", "The agent's answer could not be read" });
            return;
        case nm::ReplyRelay::Status::turnedAway:
            logLine("the agent serves as many pages as it can: turned away");
            endLink(output, { "BUSY", "The agent serves too many pages at once; try again later" });
            return;
        }
    }
    endRelay({ "AGENT_UNAVAILABLE", "The agent closed the connection" });
}

void NativeHost::forward(int output, std::uint32_t id, std::string_view origin, std::string_view message)
{
    reconnectIfEnded(output);
    std::optional<Error> refused;
    {
        const std::lock_guard lock(pendingLock_);
        if (linkEnded_)
            refused = linkError_;
        else
            pending_.insert(id);
    }
    if (refused) {
        send(output, nm::errorMessage(id, refused->code, refused->text));
        return;
    }
    // The frame's head, then the message as it is: megabytes are not copied into a frame first. A
    // write to an agent that has gone fails; the link's reader then reads the end and answers what
    // waits on it.
    std::string head = nm::frame(nm::encodeAgentRequest(id, origin, {}));
    const auto length = static_cast<std::uint32_t>(head.size() - 4 + message.size());
    std::memcpy(head.data(), &length, sizeof length);
    if (writeAll(agent_, head))
        writeAll(agent_, message);
}

void NativeHost::cancel(std::uint32_t id)
{
    if (assembly_ && assembly_->head.id == id) {
        assembly_.reset();
        return;
    }
    {
        const std::lock_guard lock(pendingLock_);
        if (linkEnded_ || pending_.erase(id) == 0)
            return;
    }
    writeAll(agent_, nm::frame(nm::encodeAgentCancel(id)));
}

std::optional<NativeHost::Refusal> NativeHost::takePiece(int output, nm::BrowserRequest piece)
{
    const auto malformed = [](const std::string& why) {
        return Refusal { "INVALID_MESSAGE", why, "malformed message from the browser (" + why + "): closing" };
    };
    if (piece.kind == nm::BrowserRequest::Kind::firstPiece) {
        if (assembly_)
            return malformed("a message began while another was in pieces");
        // Counted as announced, before the pieces are read, as a whole message's length is.
        if (piece.bytes > nm::maxBrowserMessage)
            return Refusal { "MESSAGE_TOO_LARGE", "The message is too large",
                "refused a message of " + std::to_string(piece.bytes) + " bytes in pieces (at most "
                    + std::to_string(nm::maxBrowserMessage) + "): closing" };
        // The head keeps the piece's fields; its text is taken below, as every piece's is.
        assembly_ = Assembly {};
        std::swap(assembly_->head, piece);
        std::swap(assembly_->head.message, piece.message);
        assembly_->head.message.reserve(assembly_->head.bytes);
    } else if (!assembly_ || assembly_->head.id != piece.id || assembly_->next != piece.part) {
        // A piece of a message withdrawn meanwhile is dropped; any other out of its turn is a fault.
        if (!assembly_ && piece.part > 0)
            return std::nullopt;
        return malformed("a piece out of its turn");
    }
    nm::BrowserRequest& whole = assembly_->head;
    if (whole.message.size() + piece.message.size() > whole.bytes)
        return malformed("a message longer than it was announced");
    whole.message += piece.message;
    send(output, nm::receivedMessage(whole.id, assembly_->next));
    if (++assembly_->next < whole.parts)
        return std::nullopt;
    if (whole.message.size() != whole.bytes)
        return malformed("a message shorter than it was announced");
    const nm::BrowserRequest taken = std::move(whole);
    assembly_.reset();
    forward(output, taken.id, taken.origin, taken.message);
    return std::nullopt;
}

std::optional<NativeHost::Refusal> NativeHost::take(int output, std::string body)
{
    nm::BrowserRequestParse parsed = nm::parseBrowserRequest(body);
    body = {};
    if (!parsed.request)
        return Refusal { "INVALID_MESSAGE", parsed.error,
            "malformed message from the browser (" + parsed.error + "): closing" };
    nm::BrowserRequest& request = *parsed.request;
    switch (request.kind) {
    case nm::BrowserRequest::Kind::whole:
        forward(output, request.id, request.origin, request.message);
        return std::nullopt;
    case nm::BrowserRequest::Kind::cancel:
        cancel(request.id);
        return std::nullopt;
    case nm::BrowserRequest::Kind::firstPiece:
    case nm::BrowserRequest::Kind::piece:
        break;
    }
    return takePiece(output, std::move(request));
}

int NativeHost::run(int input, int output)
{
    // A browser or an agent that goes away must not kill the host in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);
    if (const int agent = startAndConnectAgent(); agent >= 0)
        openLink(agent, output);

    int status = 0;
    nm::FrameReader reader(nm::maxBrowserMessage);
    std::string buffer(256 * 1024, '\0');
    for (bool open = true; open;) {
        const ssize_t got = ::read(input, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            logLine("the browser closed the connection");
            break;
        }
        std::string_view bytes(buffer.data(), std::size_t(got));
        while (open && !bytes.empty()) {
            bytes.remove_prefix(reader.feed(bytes));
            std::optional<Refusal> refusal;
            if (reader.failed())
                refusal = Refusal { "MESSAGE_TOO_LARGE", "The message is too large",
                    "refused a message of " + std::to_string(reader.announced()) + " bytes (at most "
                        + std::to_string(nm::maxBrowserMessage) + "): closing" };
            else if (reader.complete())
                refusal = take(output, reader.take());
            if (refusal) {
                logLine(refusal->logLine);
                send(output, nm::errorMessage(std::nullopt, refusal->code, refusal->text));
                status = 1;
                open = false;
            }
        }
    }
    closeLink();
    return status;
}

} // namespace orvo
