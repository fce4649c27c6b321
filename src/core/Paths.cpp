#include "core/Paths.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvo::Paths
{

namespace
{

std::string systemError(const std::string& what, const std::filesystem::path& path)
{
    return what + " " + path.string() + ": " + std::strerror(errno);
}

std::filesystem::path passwdHome()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    return found->pw_dir;
}

std::filesystem::path absoluteVariable(const char* name)
{
    const char* value = std::getenv(name);
    if (value && value[0] == '/')
        return value;
    return {};
}

std::filesystem::path xdgBase(const char* variable, const char* belowHome)
{
    if (auto value = absoluteVariable(variable); !value.empty())
        return value;
    return home() / belowHome;
}

// Named after the installation, as its lock is: agents of other installations run beside it.
std::string extensionSocketName(const std::filesystem::path& applicationSupport)
{
    return instanceName(applicationSupport) + ".extension.sock";
}

} // namespace

std::filesystem::path privateHome(const std::vector<std::filesystem::path>& candidates)
{
    std::string reasons;
    for (const auto& candidate : candidates) {
        struct stat info = {};
        std::string reason;
        if (candidate.empty() || !candidate.is_absolute())
            continue;
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            reason = "is not a folder";
        else if (info.st_uid != ::geteuid())
            reason = "belongs to another user";
        else if (info.st_mode & (S_IWGRP | S_IWOTH))
            reason = "may be written by other users";
        else
            return candidate;
        reasons += (reasons.empty() ? "" : "; ") + candidate.string() + " " + reason;
    }
    throw PathsError("No private home folder for the settings and logs"
        + (reasons.empty() ? std::string(" (HOME is not set and the user has no home)") : " (" + reasons + ")"));
}

std::filesystem::path home()
{
    return privateHome({ absoluteVariable("HOME"), passwdHome() });
}

std::filesystem::path configHome()
{
    return xdgBase("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path dataHome()
{
    return xdgBase("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path stateHome()
{
    return xdgBase("XDG_STATE_HOME", ".local/state");
}

void createFolders(const std::filesystem::path& dir)
{
    std::filesystem::path partial;
    for (const auto& part : dir.lexically_normal()) {
        if (part.empty())
            continue;
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throw PathsError(systemError("Cannot create the folder", partial));
    }
}

namespace
{

// A folder of the user's own, made private (0700) when it is not; `read` is stat, or lstat where a
// link in its place must not be followed.
void makePrivate(const std::filesystem::path& dir, int (*read)(const char*, struct stat*))
{
    struct stat info = {};
    if (read(dir.c_str(), &info) != 0)
        throw PathsError(systemError("Cannot read the folder", dir));
    if (!S_ISDIR(info.st_mode))
        throw PathsError(dir.string() + " is not a folder");
    if (info.st_uid != ::geteuid())
        throw PathsError(dir.string() + " belongs to another user");
    if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        throw PathsError(systemError("Cannot make the folder private:", dir));
}

} // namespace

void ensurePrivateDirectory(const std::filesystem::path& dir)
{
    createFolders(dir);
    makePrivate(dir, ::stat);
}

std::filesystem::path configuration()
{
    return configHome() / "OrvoTokenManager";
}

std::filesystem::path applicationSupport()
{
    auto dir = dataHome() / "OrvoTokenManager";
    ensurePrivateDirectory(dir);
    return dir;
}

std::size_t longestSocketPath()
{
    return sizeof(sockaddr_un::sun_path) - 1;
}

std::filesystem::path privateTemporaryFolder(const std::filesystem::path& shared)
{
    const auto dir = shared / ("OrvoTokenManager-" + std::to_string(::geteuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw PathsError(systemError("Cannot create the folder", dir));
    // A shared folder: anyone may have put something there first. Its sticky bit keeps what is
    // checked here from being swapped afterwards.
    makePrivate(dir, ::lstat);
    return dir;
}

std::filesystem::path runtime()
{
    // The session's runtime folder is made by the login (0700, the user's own); one that is not
    // private could let another user take the lock or answer on the socket.
    const auto base = absoluteVariable("XDG_RUNTIME_DIR");
    struct stat info = {};
    const bool session = !base.empty() && ::stat(base.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
    const auto support = applicationSupport();
    const auto preferred = session ? base / "OrvoTokenManager" : support;
    // The extension's socket has the longer of the two names. A path that does not fit could not be
    // listened on, and later starts and the extension could not reach the agent.
    const std::size_t longestName = extensionSocketName(support).size();
    if (preferred.string().size() + 1 + longestName > longestSocketPath())
        return privateTemporaryFolder("/tmp");
    if (session)
        ensurePrivateDirectory(preferred);
    return preferred;
}

std::string instanceName(const std::filesystem::path& applicationSupport)
{
    // FNV-1a: the same name from every build of the agent, so that two versions see each other.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char byte : applicationSupport.lexically_normal().string()) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    char text[17] = {};
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("agent-") + text;
}

std::filesystem::path nativeMessagingSocket()
{
    return runtime() / extensionSocketName(applicationSupport());
}

std::filesystem::path logs()
{
    const auto parent = stateHome() / "OrvoTokenManager";
    ensurePrivateDirectory(parent);
    auto dir = parent / "Logs";
    ensurePrivateDirectory(dir);
    return dir;
}

} // namespace orvo::Paths
