#include "token/PCSCService.h"

#include <cstdlib>
#include <sys/stat.h>

namespace orvo::PCSCService
{

std::filesystem::path socketPath()
{
    const char* named = std::getenv("PCSCLITE_CSOCK_NAME");
    return named && *named ? std::filesystem::path(named) : std::filesystem::path("/run/pcscd/pcscd.comm");
}

bool reachable()
{
    struct stat info {
    };
    return ::stat(socketPath().c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

} // namespace orvo::PCSCService
