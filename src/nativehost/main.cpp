// Entry point of the native messaging host the browsers start for the extension.
#include "core/Paths.h"
#include "nativehost/NativeHost.h"

#include <cstdio>
#include <filesystem>
#include <malloc.h>
#include <unistd.h>

int main()
{
    using namespace orvo;
    // A request or reply of a few MiB passes through several buffers. With glibc's defaults each is
    // mapped afresh and handed back when freed, and its pages are faulted in again for every
    // message: that took four times the CPU for a 1 MiB signature. Buffers up to 8 MiB come from
    // the heap and are reused; what lies unused above 32 MiB still goes back to the system.
    ::mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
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
