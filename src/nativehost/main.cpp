// Entry point of the native messaging host the browsers start for the extension.
#include "nativehost/NativeHost.h"
#include "platform/Paths.h"

#include <cstdio>
#include <filesystem>
#include <unistd.h>

int main()
{
    using namespace orvo;
    NativeHost::Options options;
    try {
        options.socket = Paths::nativeMessagingSocket();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvo-native-host: no private runtime folder: %s\n", error.what());
        return 1;
    }
    // The agent is installed beside the host.
    std::error_code failed;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (!failed)
        options.agentProgram = self.parent_path() / "OrvoTokenManager";
    NativeHost host(std::move(options));
    return host.run(STDIN_FILENO, STDOUT_FILENO);
}
