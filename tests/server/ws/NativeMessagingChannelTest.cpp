// The extension's channel in the agent, over its real local socket: a page's messages past its
// origin's rate are answered busy under their own identifiers, while a trusted page's on the same
// host are served, and the page is served again once its bucket refills; a message over the
// WebSocket's cap is refused as the WebSocket refuses it.
#include "server/ws/NativeMessagingChannel.h"

#include "core/NativeMessaging.h"
#include "platform/EndpointFileLogger.h"
#include "platform/EndpointLogReader.h"
#include "platform/Settings.h"
#include "platform/SettingsStore.h"
#include "server/common/PageWorkBudget.h"
#include "server/common/RequestRates.h"
#include "server/ws/NativeActionHandler.h"
#include "support/EventLoop.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "support/TestTime.h"

#include <QLocalSocket>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

namespace orvo::test
{
namespace
{

namespace nm = nativemessaging;

// The host's side of the socket: frames out, replies in by identifier.
class HostSide
{
public:
    explicit HostSide(const std::filesystem::path& socket)
    {
        QObject::connect(&socket_, &QLocalSocket::readyRead, [this] { read(); });
        socket_.connectToServer(QString::fromStdString(socket.string()));
        waitUntil([this] { return socket_.state() != QLocalSocket::ConnectingState; });
    }
    bool connected() const { return socket_.state() == QLocalSocket::ConnectedState; }

    void send(std::uint32_t id, const std::string& origin, const std::string& message)
    {
        sendBytes(nm::frame(nm::encodeAgentRequest(id, origin, message)));
    }
    void sendBytes(std::string_view bytes)
    {
        socket_.write(bytes.data(), qint64(bytes.size()));
        socket_.flush();
    }
    // The replies by identifier, once `count` have come.
    bool waitForReplies(std::size_t count)
    {
        return waitUntil([&] { return replies.size() >= count; });
    }
    // Whether the agent closes the connection.
    bool waitForClose()
    {
        return waitUntil([&] { return closed(); });
    }
    bool closed() const { return socket_.state() == QLocalSocket::UnconnectedState; }

    std::map<std::uint32_t, std::string> replies;

private:
    void read()
    {
        buffer_ += socket_.readAll().toStdString();
        while (buffer_.size() >= 4) {
            const std::uint32_t length = nm::readLength(reinterpret_cast<const unsigned char*>(buffer_.data()));
            if (buffer_.size() < 4 + length)
                return;
            if (const auto reply = nm::decodeAgentReply(std::string_view(buffer_).substr(4, length)))
                replies[reply->id] = reply->text;
            buffer_.erase(0, 4 + length);
        }
    }

    QLocalSocket socket_;
    std::string buffer_;
};

bool refusedBusy(const std::string& reply)
{
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    return json.is_object() && json.value("errorCode", 0) == -1
        && json.value("comments", "") == PageWorkBudget::refusedMessage;
}

bool pong(const std::string& reply)
{
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    return json.is_object() && json.value("type", "") == "pong";
}

TEST(NativeMessagingChannelTest, APagePastItsRateIsAnsweredBusyWhileTrustedPagesAreServed)
{
    TempDir dir("orvo-channel");
    SettingsStore::shared().useFile((dir / "settings.ini").string());
    SettingsStore::shared().setValue(Settings::trustedOrigins.key, QString("https://bank.example"));
    EndpointFileLogger::Options options;
    options.baseDir = dir / "logs";
    options.ownerPublicKey = [] { return std::optional<LogCrypto::Key32>(); };
    EndpointFileLogger endpointLog(options);
    NativeActionHandler native({});
    NativeMessagingChannel channel(endpointLog, native, nullptr);
    constexpr double perSecond = 0.5;
    constexpr int burst = 4;
    channel.setRates(std::make_shared<RequestRates>(RequestRates::Limits {
        .originPerSecond = perSecond, .originBurst = burst, .pagesPerSecond = 1000, .pagesBurst = 1000 }));
    ASSERT_TRUE(channel.start(dir / "channel.sock"));
    HostSide host(dir / "channel.sock");
    ASSERT_TRUE(host.connected());

    // One host carries the messages of every page of the browser, each with its origin.
    const struct {
        std::string origin;
        int messages;
        int served; // at least; a page's refilled tokens may add to it
        bool page;
    } cases[] = {
        { "https://shop.example", 30, burst, true },
        { "https://bank.example", 30, 30, false },
        { "https://other.example", burst, burst, true },
    };
    std::uint32_t id = 0;
    std::map<std::uint32_t, std::string> originOf;
    for (const auto& c : cases) {
        for (int i = 0; i < c.messages; ++i) {
            originOf[++id] = c.origin;
            host.send(id, c.origin, R"({"action":"ping","requestID":")" + std::to_string(id) + "\"}");
        }
    }
    ASSERT_TRUE(host.waitForReplies(id)) << host.replies.size() << " of " << id << " answered";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        int served = 0;
        int refused = 0;
        for (const auto& [replyID, text] : host.replies) {
            if (originOf[replyID] != c.origin)
                continue;
            EXPECT_TRUE(pong(text) || refusedBusy(text)) << text;
            ++(pong(text) ? served : refused);
        }
        EXPECT_EQ(served + refused, c.messages);
        EXPECT_GE(served, c.served);
        if (c.page) {
            EXPECT_LE(served, c.served + 2) << "what refilled while the test ran, at most";
        }
    }

    // The page's bucket refills: its next message is served.
    pumpFor(int(1000 / perSecond) + 200);
    host.send(++id, "https://shop.example", R"({"action":"ping","requestID":"again"})");
    ASSERT_TRUE(host.waitForReplies(id));
    EXPECT_TRUE(pong(host.replies[id])) << host.replies[id];
}

// Messages that find no room in the budget are each answered busy, and logged as rarely as those
// past their rate: a flood writes a few endpoint-log entries, which count the refusals they stand for.
TEST(NativeMessagingChannelTest, RefusalsForWantOfRoomAreLoggedRarelyAndCounted)
{
    TempDir dir("orvo-channel");
    SettingsStore::shared().useFile((dir / "settings.ini").string());
    const OwnerKeys owner = OwnerKeys::generate();
    EndpointFileLogger::Options options;
    options.baseDir = dir / "logs";
    options.ownerPublicKey = [key = owner.publicKey] { return std::optional(key); };
    EndpointFileLogger endpointLog(options);
    NativeActionHandler native({});
    NativeMessagingChannel channel(endpointLog, native, nullptr);
    channel.setRates(std::make_shared<RequestRates>(RequestRates::Limits {
        .originPerSecond = 1000, .originBurst = 1000, .pagesPerSecond = 1000, .pagesBurst = 1000 }));
    channel.setBudget(PageWorkBudget::make({ .pageRequests = 0,
        .pageBytes = 0,
        .newcomerRequests = 0,
        .newcomerBytes = 0,
        .spareRequests = 0,
        .spareBytes = 0 }));
    ASSERT_TRUE(channel.start(dir / "channel.sock"));
    HostSide host(dir / "channel.sock");
    ASSERT_TRUE(host.connected());

    constexpr std::uint32_t flood = 30;
    for (std::uint32_t id = 1; id <= flood; ++id)
        host.send(id, "https://shop.example", R"({"action":"ping","requestID":"x"})");
    ASSERT_TRUE(host.waitForReplies(flood));
    // Past the second a line stands for, the next refusal is written with the count of the rest.
    pumpFor(1200);
    host.send(flood + 1, "https://shop.example", R"({"action":"ping","requestID":"x"})");
    ASSERT_TRUE(host.waitForReplies(flood + 1));
    for (const auto& [id, text] : host.replies)
        EXPECT_TRUE(refusedBusy(text)) << id << " " << text;

    endpointLog.waitUntilIdle();
    std::size_t entries = 0;
    std::size_t counted = 0;
    for (const std::string& entry : readChannel(endpointLog.currentSessionDirectory(), "http", owner.privateKey)) {
        if (entry.find("  EXT BUSY /") == std::string::npos)
            continue;
        ++entries;
        ++counted;
        const auto more = entry.find("(and ");
        if (more != std::string::npos)
            counted += std::stoul(entry.substr(more + 5));
    }
    EXPECT_LT(entries, flood) << "an entry per refusal";
    EXPECT_EQ(counted, flood + 1);
}

// A page's message is at most what a WebSocket message may be, whatever room the frame leaves for
// the origin: one over it is refused as the WebSocket refuses it, by what its start names, and the
// host's connection closed.
TEST(NativeMessagingChannelTest, AMessageOverTheWebSocketsCapIsRefused)
{
    TempDir dir("orvo-channel");
    SettingsStore::shared().useFile((dir / "settings.ini").string());
    EndpointFileLogger::Options options;
    options.baseDir = dir / "logs";
    options.ownerPublicKey = [] { return std::optional<LogCrypto::Key32>(); };
    EndpointFileLogger endpointLog(options);
    NativeActionHandler native({});
    NativeMessagingChannel channel(endpointLog, native, nullptr);
    ASSERT_TRUE(channel.start(dir / "channel.sock"));
    HostSide host(dir / "channel.sock");
    ASSERT_TRUE(host.connected());

    constexpr std::size_t cap = 16 * 1024 * 1024;
    const auto ping = [](const std::string& id, std::size_t size) {
        const std::string start = R"({"action":"ping","requestID":")" + id + R"(","pad":")";
        return start + std::string(size - start.size() - 2, 'A') + "\"}";
    };
    host.send(1, "https://shop.example", ping("at the cap", cap));
    ASSERT_TRUE(host.waitForReplies(1));
    EXPECT_TRUE(pong(host.replies[1])) << host.replies[1].substr(0, 200);

    host.send(2, "https://shop.example", ping("over", cap + 1));
    ASSERT_TRUE(host.waitForReplies(2));
    EXPECT_EQ(host.replies[2],
        R"({"requestID":"over","type":"error","data":{"code":"MESSAGE_TOO_LARGE","message":"The message is over 16 MiB"}})");
    EXPECT_TRUE(host.waitForClose());
}

// A frame begun must come whole at the pace of the other doors: a host that stops partway through
// it, or trickles it, is cut; one that pauses for less than the grace is served.
TEST(NativeMessagingChannelTest, AHostThatSendsAFrameTooSlowlyIsCut)
{
    TempDir dir("orvo-channel");
    SettingsStore::shared().useFile((dir / "settings.ini").string());
    EndpointFileLogger::Options options;
    options.baseDir = dir / "logs";
    options.ownerPublicKey = [] { return std::optional<LogCrypto::Key32>(); };
    EndpointFileLogger endpointLog(options);
    NativeActionHandler native({});
    NativeMessagingChannel channel(endpointLog, native, nullptr);
    // The agent stretches it by the time factor itself.
    constexpr std::chrono::milliseconds grace { 300 };
    channel.setPace({ .grace = grace, .bytesPerSecond = 1024 * 1024 });
    const auto budget = PageWorkBudget::make();
    channel.setBudget(budget);
    ASSERT_TRUE(channel.start(dir / "channel.sock"));

    const std::string start = R"({"action":"ping","requestID":"slow","pad":")";
    const std::string message = start + std::string(200'000 - start.size() - 2, 'A') + "\"}";
    const std::string origin = "https://shop.example";
    const std::string frame = nm::frame(nm::encodeAgentRequest(7, origin, message));
    enum class Then { nothing, trickle, restAfterAPause };
    const struct {
        const char* name;
        std::size_t first; // bytes sent at once
        Then then;
    } cases[] = {
        { "stops inside the length", 2, Then::nothing },
        { "stops after the origin", 4 + 2 + origin.size(), Then::nothing },
        { "stops inside the message", frame.size() / 2, Then::nothing },
        { "trickles the message", 4 + 2 + origin.size() + 4, Then::trickle },
        { "pauses for less than the grace", frame.size() / 2, Then::restAfterAPause },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostSide host(dir / "channel.sock");
        ASSERT_TRUE(host.connected());
        host.sendBytes(std::string_view(frame).substr(0, c.first));
        switch (c.then) {
        case Then::nothing:
            EXPECT_TRUE(waitUntil([&] { return host.closed(); }, int(scaled(grace).count()) * 4 + 2000));
            break;
        case Then::trickle: {
            // 2 KB a second: far below the pace, and never done before the deadline.
            std::size_t at = c.first;
            const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
            while (!host.closed() && at < frame.size() && std::chrono::steady_clock::now() < until) {
                host.sendBytes(std::string_view(frame).substr(at, 100));
                at += 100;
                pumpFor(50);
            }
            EXPECT_TRUE(host.closed());
            EXPECT_LT(at, frame.size());
            break;
        }
        case Then::restAfterAPause:
            pumpFor(int(grace.count()) / 3);
            host.sendBytes(std::string_view(frame).substr(c.first));
            ASSERT_TRUE(host.waitForReplies(1));
            EXPECT_TRUE(pong(host.replies[7])) << host.replies[7].substr(0, 200);
            EXPECT_FALSE(host.closed());
            break;
        }
        if (c.then != Then::restAfterAPause) {
            EXPECT_TRUE(host.replies.empty());
        }
        EXPECT_TRUE(waitUntil([&] { return budget->pageBytes() == 0; })) << "the place is given back";
    }
}

} // namespace

const TestMain testMain({
    .application = TestMainOptions::Application::core,
});

} // namespace orvo::test
