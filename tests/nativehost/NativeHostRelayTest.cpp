// The host relays any reply the agent can make, a batch's of tens of megabytes included, in parts
// the browser accepts, and tells the page when a reply cannot come whole: a stub agent on the host's
// socket answers with replies of chosen sizes.
#include "core/NativeMessaging.h"
#include "nativehost/NativeHost.h"
#include "support/TempDir.h"
#include "support/TestTime.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace nm = nativemessaging;

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0)
            return false;
        bytes.remove_prefix(std::size_t(written));
    }
    return true;
}

bool readExactly(int fd, char* into, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::read(fd, into, size);
        if (got <= 0)
            return false;
        into += got;
        size -= std::size_t(got);
    }
    return true;
}

// The reply of a signMSG batch as the agent writes it: `count` signatures of `base64Bytes` each.
std::string batchReply(std::size_t count, std::size_t base64Bytes)
{
    std::string reply = R"({"errorCode":0,"signatures":[)";
    reply.reserve(count * (base64Bytes + 3) + 64);
    for (std::size_t i = 0; i < count; ++i) {
        std::string signature(base64Bytes, 'A' + char(i % 26));
        reply += (i ? ",\"" : "\"") + signature + '"';
    }
    return reply + "]}";
}

// How the stub agent answers the one request it reads.
struct Answer {
    std::string text; // the reply's text
    std::size_t announced; // the text's length its frame announces
    std::size_t sent; // how much of the text goes before the agent closes
};

// Listens on a socket in `folder`, takes one host, reads one request and answers it as `answer`
// says, then waits for the host to go.
class StubAgent
{
public:
    StubAgent(const std::filesystem::path& socket, Answer answer)
        : answer_(std::move(answer))
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener_, 1) != 0)
            throw std::runtime_error("cannot listen on " + socket.string());
        serving_ = std::thread([this] { serve(); });
    }
    ~StubAgent()
    {
        ::shutdown(listener_, SHUT_RDWR);
        serving_.join();
        ::close(listener_);
    }

private:
    void serve()
    {
        const int host = ::accept(listener_, nullptr, nullptr);
        if (host < 0)
            return;
        std::uint32_t length = 0;
        std::string body;
        if (readExactly(host, reinterpret_cast<char*>(&length), 4)) {
            body.resize(length);
            readExactly(host, body.data(), length);
        }
        if (const auto request = nm::decodeAgentRequest(body)) {
            std::string head = nm::frame(nm::encodeAgentReply(request->id, {}));
            const auto frameLength = static_cast<std::uint32_t>(4 + answer_.announced);
            std::memcpy(head.data(), &frameLength, 4);
            if (writeAll(host, head))
                writeAll(host, std::string_view(answer_.text).substr(0, answer_.sent));
        }
        // An agent cut short closes; one that answered waits for the host to end the link.
        if (answer_.sent < answer_.announced)
            ::shutdown(host, SHUT_RDWR);
        char byte = 0;
        while (::read(host, &byte, 1) > 0) { }
        ::close(host);
    }

    Answer answer_;
    int listener_ = -1;
    std::thread serving_;
};

// What the page's extension hears for request 1: the reply's parts joined, or the host's error.
struct Heard {
    std::string joined;
    std::size_t parts = 0;
    std::optional<std::string> error;
};

Heard relayThroughHost(Answer answer)
{
    TempDir folder("orvo-host-relay");
    const auto socket = folder.path() / "agent.sock";
    StubAgent agent(socket, std::move(answer));
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    NativeHost host(NativeHost::Options { .socket = socket, .agentProgram = {} });
    std::thread running([&] {
        host.run(in[0], out[1]);
        ::close(out[1]);
    });
    writeAll(in[1], nm::frame(json { { "id", 1 }, { "origin", "https://bank.example" }, { "message", "{}" } }.dump()));

    Heard heard;
    nm::FrameReader reader(nm::maxHostMessage);
    std::string buffer(256 * 1024, '\0');
    bool whole = false;
    while (!whole && !heard.error) {
        pollfd wait { out[0], POLLIN, 0 };
        if (::poll(&wait, 1, scaledMs(30000)) != 1)
            break;
        const ssize_t got = ::read(out[0], buffer.data(), buffer.size());
        if (got <= 0)
            break;
        std::string_view bytes(buffer.data(), std::size_t(got));
        while (!bytes.empty() && !reader.failed()) {
            bytes.remove_prefix(reader.feed(bytes));
            if (!reader.complete())
                continue;
            const json message = json::parse(reader.take());
            EXPECT_EQ(message["id"], 1) << message.dump();
            if (message.contains("error")) {
                heard.error = message["error"]["code"].get<std::string>();
                continue;
            }
            EXPECT_EQ(message["part"], heard.parts);
            heard.joined += message["data"].get<std::string>();
            whole = ++heard.parts == message["parts"].get<std::size_t>();
        }
        EXPECT_FALSE(reader.failed()) << "a message over the browser's cap";
    }
    ::close(in[1]);
    running.join();
    ::close(in[0]);
    ::close(out[0]);
    return heard;
}

TEST(NativeHostRelayTest, AnyReplyTheAgentMakesReachesThePageInPartsOrItsRequestHearsWhyNot)
{
    // 8,300 orders of 800 bytes: each CMS (the order, a certificate, a signature) some 2.3 KB,
    // over 3 KB as Base64: more than the 22 MiB a reply used to be refused beyond.
    const std::string batch = batchReply(8300, 3072);
    ASSERT_GT(batch.size(), nm::maxBrowserMessage / 3 * 4 + 1024 * 1024);
    struct Case {
        const char* name;
        Answer answer;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        { "a batch of 8,300 signatures", { batch, batch.size(), batch.size() }, std::nullopt },
        { "an empty reply", { "", 0, 0 }, std::nullopt },
        { "a reply cut short by the agent", { batch, batch.size(), batch.size() / 2 }, "AGENT_UNAVAILABLE" },
        { "a reply announced over the longest the agent makes", { "", nm::maxAgentReplyFrame - 3, 0 },
            "INVALID_REPLY" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Heard heard = relayThroughHost(c.answer);
        EXPECT_EQ(heard.error, c.error);
        if (!c.error) {
            EXPECT_EQ(heard.joined, c.answer.text);
            EXPECT_EQ(heard.parts,
                std::max<std::size_t>(1, (c.answer.text.size() + nm::replyPartBytes - 1) / nm::replyPartBytes));
        }
    }
}

} // namespace
} // namespace orvo::test
