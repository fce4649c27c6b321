// The socket to the vendor service: who may be on the other end, and how frames are cut.
#include "extension/ServiceSocket.h"

#include "ExtensionFixture.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarvik::test
{
namespace
{

// The user and group id that the folder and the child process are handed to, so that something is
// owned by a user other than us; giving it away needs root.
constexpr uid_t nobody = 65534;

// Deadline for cases that expect no data: 200 ms from now, short enough that each expected timeout
// keeps the test quick.
Deadline soon()
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
}

// Builds one folder of each kind under a temporary base and checks folderIsPrivate against each. A
// refusal must also fill the reason, and an acceptance must leave it empty.
TEST(ServiceSocket, OnlyAPrivateFolderOfOursMayHoldTheSocket)
{
    TempFolder base;
    const auto root = base.path();
    std::filesystem::create_directory(root / "private");
    ::chmod((root / "private").c_str(), 0700);
    std::filesystem::create_directory(root / "open");
    ::chmod((root / "open").c_str(), 0755);
    std::filesystem::create_directory(root / "group");
    ::chmod((root / "group").c_str(), 0710);
    // The link points at the accepted private folder yet is refused, so the check looks at the
    // path itself and does not follow it to its target.
    std::filesystem::create_directory_symlink(root / "private", root / "link");
    {
        std::ofstream(root / "file") << "x";
    }
    std::filesystem::create_directory(root / "foreign");
    ::chmod((root / "foreign").c_str(), 0700);
    // Only root may chown to another user, so the "foreign" folder really changes owner only then;
    // otherwise that case is skipped in the loop.
    const bool root_user = ::geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(::chown((root / "foreign").c_str(), nobody, nobody), 0);
    }

    struct Case {
        const char* folder;
        bool accepted;
    } cases[] = {
        { "private", true },
        { "open", false },
        { "group", false },
        { "link", false },
        { "file", false },
        { "missing", false },
        { "foreign", false },
    };
    for (const auto& c : cases) {
        if (std::string(c.folder) == "foreign" && !root_user)
            continue; // only root can give a folder away
        SCOPED_TRACE(c.folder);
        std::string why;
        EXPECT_EQ(folderIsPrivate(root / c.folder, &why), c.accepted) << why;
        // The reason is the second output: empty exactly when the folder is accepted, so the
        // streamed text shows why a case was refused.
        EXPECT_EQ(why.empty(), c.accepted);
    }
}

TEST(ServiceSocket, AClientWillNotConnectThroughAFolderOthersCanEnter)
{
    TempFolder base;
    ServiceEndpoint endpoint { base.path() / "service", "vendor" };
    auto listener = ServiceListener::listen(endpoint);
    ASSERT_TRUE(listener);
    // The first connect succeeds, so the refusal after the chmod comes from the folder's mode
    // alone and not from a missing listener.
    ASSERT_TRUE(ServiceConnection::connect(endpoint));

    ::chmod(endpoint.folder.c_str(), 0755);
    std::string why;
    EXPECT_FALSE(ServiceConnection::connect(endpoint, &why));
    EXPECT_NE(why.find("open to other users"), std::string::npos) << why;
}

// A process of another user listens; its socket is then moved into our private folder, as if it had
// been put there. The peer check still turns it away.
TEST(ServiceSocket, AClientRefusesAServiceOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    TempFolder base;
    ServiceEndpoint endpoint { base.path() / "service", "vendor" };
    ASSERT_EQ(::mkdir(endpoint.folder.c_str(), 0700), 0);
    const auto foreignFolder = base.path() / "foreign";
    ASSERT_EQ(::mkdir(foreignFolder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreignFolder.c_str(), nobody, nobody), 0);
    ::chmod(base.path().c_str(), 0711);
    const auto foreignSocket = foreignFolder / "s.sock";

    // The pipe lets the parent wait until the child has bound and is listening before it moves the
    // socket away.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, since after setuid to a non-root user the process
        // may no longer change its group.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, foreignSocket.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            ::_exit(2);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1)
            ::_exit(3);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // One byte read means the child listens. A child that exits early closes the last write end,
    // so read returns 0 and listening is false.
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (listening) {
        // Renaming moves the child's bound socket into our private folder. The folder check then
        // passes, and only the peer check can refuse it.
        EXPECT_EQ(::rename(foreignSocket.c_str(), endpoint.socketPath().c_str()), 0);
    }

    std::string why;
    // The connect happens while the child still lives, and the assertions come after it is killed,
    // so a failed assertion never leaves the child running.
    auto connection = listening ? ServiceConnection::connect(endpoint, &why) : std::nullopt;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(listening);
    EXPECT_FALSE(connection);
    EXPECT_NE(why.find("another user"), std::string::npos) << why;
}

// A 4-byte big-endian length, then bodyBytes bytes of fill. The two sizes may differ to build
// short or oversized frames, e.g. frame(3, 'a', 3) gives 00 00 00 03 'a' 'a' 'a'.
Bytes frame(std::uint32_t length, std::uint8_t fill, std::size_t bodyBytes)
{
    Bytes out { std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
        std::uint8_t(length) };
    out.insert(out.end(), bodyBytes, fill);
    return out;
}

// Joins two byte runs, so that two frames can go out in one write.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case writes bytes on one end of a socket pair and expects receiveFrame on the other to
// return the listed results in order. "Over the limit" sends only 10 body bytes yet ends in
// closed, so the length prefix is judged before the body.
TEST(ServiceSocket, FramesAreCutByTheirLengthPrefix)
{
    using R = ServiceConnection::Receive;
    struct Expected {
        R result;
        std::size_t length = 0;
        std::uint8_t fill = 0;
    };
    struct Case {
        const char* name;
        Bytes written;
        bool closeAfter;
        std::vector<Expected> expected;
    } cases[] = {
        { "one frame", frame(3, 'a', 3), false, { { R::frame, 3, 'a' }, { R::timeout } } },
        { "two frames in one write", frame(2, 'a', 2) + frame(5, 'b', 5), false,
            { { R::frame, 2, 'a' }, { R::frame, 5, 'b' }, { R::timeout } } },
        { "a frame larger than one read", frame(300'000, 'c', 300'000), true,
            { { R::frame, 300'000, 'c' }, { R::closed } } },
        { "the largest frame allowed", frame(maxMessageSize, 'd', maxMessageSize), true,
            { { R::frame, maxMessageSize, 'd' }, { R::closed } } },
        { "zero length", frame(0, 0, 0), false, { { R::closed } } },
        { "over the limit", frame(maxMessageSize + 1, 'e', 10), false, { { R::closed } } },
        { "cut off by the peer", frame(10, 'f', 4), true, { { R::closed } } },
        { "nothing", {}, false, { { R::timeout } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        // Both ends start nonblocking. The writer makes its own end blocking, so its loop writes
        // everything rather than stopping at a full buffer.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        ServiceConnection connection(pair[0]);
        // The writer needs its own thread: a 300'000-byte or maxMessageSize frame may be more than
        // the socket buffers, and the write could only finish while the reader drains it.
        std::thread writer([&] {
            int flags = ::fcntl(pair[1], F_GETFL);
            ::fcntl(pair[1], F_SETFL, flags & ~O_NONBLOCK);
            std::size_t sent = 0;
            while (sent < c.written.size()) {
                ssize_t n = ::write(pair[1], c.written.data() + sent, c.written.size() - sent);
                if (n <= 0)
                    break;
                sent += std::size_t(n);
            }
            // Closing after writing makes the reader see end of stream, which turns a frame cut
            // short into closed.
            if (c.closeAfter)
                ::close(pair[1]);
        });
        for (const auto& expected : c.expected) {
            Bytes body;
            // Timeout cases get the short deadline; the others get 5 seconds, so a slow writer is
            // not taken for a timeout.
            auto deadline
                = expected.result == R::timeout ? soon() : std::chrono::steady_clock::now() + std::chrono::seconds(5);
            auto result = connection.receiveFrame(body, deadline);
            ASSERT_EQ(result, expected.result);
            if (result == R::frame) {
                EXPECT_EQ(body.size(), expected.length);
                EXPECT_EQ(body, Bytes(expected.length, expected.fill));
            }
        }
        writer.join();
        // Cases that keep the connection open close the writer's end here, after the thread is
        // joined.
        if (!c.closeAfter)
            ::close(pair[1]);
    }
}

} // namespace
} // namespace tarvik::test
