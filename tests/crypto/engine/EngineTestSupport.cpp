/*
 * Reports why the openssl GOST engine cannot be used, or nullopt when it works. The answer is
 * found once per process by checking for the binary and hashing a small fixed file, then cached
 * for later calls.
 */
#include "EngineTestSupport.h"

#include <unistd.h>

namespace orvo::test
{

std::optional<std::string> gostEngineUnavailable()
{
    // The static lambda runs on the first call only, so later calls reuse the cached reason
    // without starting openssl again.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (access("/usr/bin/openssl", X_OK) != 0)
            return "the openssl command is not installed";
        TempDir dir("orvo-engine");
        const auto file = dir.write("m", fromHex("616263"));
        const ProcessResult r
            = runProcess({ "/usr/bin/openssl", "dgst", "-engine", "gost", "-md_gost94", file.string() });
        // A nonzero exit or output lacking the expected digest prefix both count as unavailable;
        // stderr is appended to the reason.
        if (r.exitCode != 0 || r.out.find("b285056dbf18d739") == std::string::npos)
            return "the openssl gost engine does not load (libengine-gost-openssl): " + r.err;
        return std::nullopt;
    }();
    return reason;
}

} // namespace orvo::test
