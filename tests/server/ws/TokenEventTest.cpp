// Token events reach every client at once: a SoftHSM2 token is initialised and deleted while two
// real clients (python3-websockets, one per port) listen to a server fed by the token monitor. A
// page the user has not allowed subscribes beside them and hears nothing of it.
#include "WebSocketTestSupport.h"
#include "platform/EndpointFileLogger.h"
#include "platform/SettingsStore.h"
#include "server/ws/NativeActionHandler.h"
#include "server/ws/WebSocketService.h"
#include "support/AgentProcess.h"
#include "support/BuildLocations.h"
#include "support/SoftHSMToken.h"
#include "support/TempDir.h"
#include "support/TestMain.h"
#include "token/PKCS11Manager.h"
#include "token/TokenMonitorService.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>

namespace orvo::test
{
namespace
{

// SoftHSM2 reads its token folder when initialised: a fresh load per poll sees tokens made and
// deleted by other processes, as a reader sees cards come and go.
// Held by the listing and by softhsm2-util's changes to the token folder: SoftHSM2 opens the
// token files of a listing, and a token deleted meanwhile keeps its folder ("Could not delete the
// directory").
std::mutex tokenFolder;

std::vector<SlotData> freshSlotList()
{
    const std::lock_guard lock(tokenFolder);
    PKCS11Manager manager(PKCS11Manager::ModuleSearch::standard());
    manager.initialize();
    auto listed = manager.getSlots();
    manager.finalize();
    return listed;
}

class Listeners
{
public:
    Listeners(quint16 first, quint16 second, const std::string& pageOrigin)
        : process({ "/usr/bin/python3", std::string(ORVO_WS_CLIENTS_DIR) + "/ws_event_listeners.py",
                      std::to_string(first), std::to_string(second), pageOrigin },
            { .logFile = dir / "out.log", .errorFile = dir / "err.log" })
    {
    }

    // The whole lines the clients have printed so far.
    const std::vector<std::string>& lines()
    {
        const std::string out = process.log();
        lines_.clear();
        for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = out.substr(at, end - at);
            const auto first = line.find_first_not_of(" \t\r");
            lines_.push_back(
                first == std::string::npos ? "" : line.substr(first, line.find_last_not_of(" \t\r") + 1 - first));
        }
        return lines_;
    }

    bool ready()
    {
        return pumpUntil(
            [&] {
                const auto& all = lines();
                return std::find(all.begin(), all.end(), "ready") != all.end();
            },
            15000);
    }

    // Waits until both clients have printed an event of this type after line `from`.
    bool bothReceived(const std::string& type, std::size_t from)
    {
        return pumpUntil(
            [&] {
                bool a = false, b = false;
                const auto& lines = this->lines();
                for (std::size_t i = from; i < lines.size(); ++i) {
                    const auto space = lines[i].find(' ');
                    if (space == std::string::npos || (lines[i][0] != 'A' && lines[i][0] != 'B'))
                        continue;
                    const auto event = nlohmann::json::parse(lines[i].substr(space + 1), nullptr, false);
                    if (event.is_discarded() || event["type"] != type)
                        continue;
                    EXPECT_EQ(event["data"],
                        nlohmann::json(
                            { { "message", type == "token_connected" ? "Token connected" : "Token disconnected" } }));
                    (lines[i][0] == 'A' ? a : b) = true;
                }
                return a && b;
            },
            20000);
    }

    TempDir dir { "orvo-ws-listeners" };
    BackgroundProcess process;

private:
    std::vector<std::string> lines_;
};

TEST(TokenEventTest, TokenPluggedInAndPulledOutReachesTwoClientsAtOnceAndNoPageUnallowed)
{
    TempDir dir("orvo-ws-events");
    SettingsStore::shared().useFile((dir / "settings.ini").string());
    EndpointFileLogger::Options options;
    options.baseDir = dir / "logs";
    options.ownerPublicKey = [] { return std::optional<LogCrypto::Key32>(); };
    EndpointFileLogger endpointLog(options);
    NativeActionHandler native({});
    WebSocketService service(endpointLog, native, nullptr);
    service.setPort(0);
    service.setAdditionalPort(0);
    service.start();
    const auto ports = service.listeningPorts();
    ASSERT_EQ(ports.size(), 2u);

    TokenMonitorService monitor(freshSlotList, std::chrono::milliseconds(200));
    service.observeTokenEvents(monitor);
    monitor.startMonitoring();
    ASSERT_TRUE(pumpUntil([&] { return monitor.hasConnectedTokens(); }));

    Listeners listeners(ports[0], ports[1], "https://shop.example");
    ASSERT_TRUE(listeners.ready()) << listeners.process.errors();
    ASSERT_TRUE(pumpUntil([&] { return service.connectedClients() == 3; }));

    SoftHSMToken& token = SoftHSMEnvironment::token();
    std::string output;
    const auto changeTokens = [&](const std::vector<std::string>& command) {
        const std::lock_guard lock(tokenFolder);
        return token.run(command, &output);
    };
    ASSERT_EQ(changeTokens({ "/usr/bin/softhsm2-util", "--init-token", "--free", "--label", "Plugged", "--so-pin",
                  "87654321", "--pin", "123456" }),
        0)
        << output;
    EXPECT_TRUE(listeners.bothReceived("token_connected", 0));

    // SoftHSM2 moves its free slot when a token is made; let that settle before pulling one out.
    pumpFor(200 * (TokenMonitorService::disconnectThreshold + 2));
    const std::size_t mark = listeners.lines().size();
    ASSERT_EQ(changeTokens({ "/usr/bin/softhsm2-util", "--delete-token", "--token", "Plugged" }), 0) << output;
    EXPECT_TRUE(listeners.bothReceived("token_disconnected", mark));
    monitor.stopMonitoring();

    // The page was told it subscribed, and nothing since.
    pumpFor(200);
    std::vector<std::string> page;
    for (const std::string& line : listeners.lines()) {
        if (line.starts_with("C "))
            page.push_back(line.substr(2));
    }
    ASSERT_EQ(page.size(), 1u) << listeners.process.log();
    EXPECT_EQ(nlohmann::json::parse(page[0], nullptr, false)["type"], "subscribed") << page[0];
}

} // namespace

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .softHSM = TestMainOptions::Token {},
});

} // namespace orvo::test
