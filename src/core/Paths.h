// The agent's folders: settings, application support (private data), logs and the running
// agent's runtime folder; plain C++, so that the native messaging host finds the agent's socket
// without Qt.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo::Paths
{

// No private folder for what the agent keeps: the agent does not start.
class PathsError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The user's home: $HOME, else the home of the user's password entry, whichever is first a folder
// owned by the user that nobody else may write. Never a shared folder such as /tmp: another user
// could plant settings there. Throws PathsError when there is none. Creates nothing.
std::filesystem::path home();
// The first private folder among the candidates; throws PathsError when none is.
std::filesystem::path privateHome(const std::vector<std::filesystem::path>& candidates);

// $XDG_CONFIG_HOME, $XDG_DATA_HOME and $XDG_STATE_HOME when they hold absolute paths, else
// ~/.config, ~/.local/share and ~/.local/state below home(). Create nothing.
std::filesystem::path configHome();
std::filesystem::path dataHome();
std::filesystem::path stateHome();

// configHome()/OrvoTokenManager, where the settings file lives. Creates nothing.
std::filesystem::path configuration();
// dataHome()/OrvoTokenManager, created 0700.
std::filesystem::path applicationSupport();
// stateHome()/OrvoTokenManager/Logs, created 0700.
std::filesystem::path logs();
// Where the running agent's local sockets live, the one place the agent and the native host learn
// it: $XDG_RUNTIME_DIR/OrvoTokenManager, created 0700, when $XDG_RUNTIME_DIR is an absolute path
// to a private folder; else applicationSupport(), which is private and belongs to this
// installation alone. When a socket's path there would not fit a local socket address (a long
// home), privateTemporaryFolder("/tmp") instead.
std::filesystem::path runtime();
// The user's own folder `shared`/OrvoTokenManager-<uid>, made 0700 when missing; it must be a
// folder, not a link, and belong to the user. Throws PathsError otherwise.
std::filesystem::path privateTemporaryFolder(const std::filesystem::path& shared);
// The longest path a local socket may have (the address's bytes less the closing zero).
std::size_t longestSocketPath();
// The name the lock and the socket of the installation whose application support folder is
// `applicationSupport` share in the runtime folder: "agent-" and 16 hexadecimal digits. Two
// installations of one user share the runtime folder; the name keeps them apart.
std::string instanceName(const std::filesystem::path& applicationSupport);
// The running agent's socket for the browser extension's native messaging host, in runtime(),
// named after the installation like the instance lock.
std::filesystem::path nativeMessagingSocket();

// Creates the missing folders of the path, each 0700; existing ones keep their mode.
// Throws PathsError.
void createFolders(const std::filesystem::path& dir);
// Creates the folder as above; it must belong to the user and gets mode 0700.
// Throws PathsError when it cannot be made so.
void ensurePrivateDirectory(const std::filesystem::path& dir);

} // namespace orvo::Paths
