// One agent per installation. The first start holds the lock in the installation's folder (where
// every start of it looks, whatever its session's environment) and listens on a local socket in
// its runtime folder, whose path it writes into the lock file; a later start finds the lock taken,
// reads where the socket is, hands its request (show the window, quit) to the running agent
// through it, and exits. A show carries the activation token the desktop gave the later start,
// with which the running agent may bring its window to the front, and is answered with what came
// of it, which the later start tells its person.
#pragma once

#include "platform/InstanceLock.h"

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QLocalServer;
class QLocalSocket;

namespace orvo
{

class SingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class Request { show, quit };
    enum class Handover {
        done, // the running agent did it (for quit: and has ended)
        noAgent, // nothing answers on the socket
        noAnswer, // connected, but no answer in time
    };
    // What a show came to, as the running agent saw it; the later start tells its person.
    enum class Shown {
        broughtForward, // the window came forward (or, on X11, was asked to as a pager asks)
        dialogWaits, // a dialog waits for an answer, and the desktop kept it from coming forward
        notBroughtForward, // the desktop kept the agent's window from coming forward
    };
    // Called once with what a show came to.
    using ShowAnswer = std::function<void(Shown)>;

    // At most this many later starts are heard at once; each has this long to say what it wants.
    static constexpr int maxPendingRequests = 4;
    static constexpr std::chrono::milliseconds requestTimeout { 2000 };

    // Takes the installation's lock `lockFolder`/`name`.lock, naming `socketFolder`/`name`.socket
    // as the socket; null when another process holds it. Throws InstanceLockError.
    static std::unique_ptr<SingleInstance> claim(
        const std::filesystem::path& lockFolder, const std::filesystem::path& socketFolder, const std::string& name);
    ~SingleInstance() override;

    // Listens on `folder`/`name`.socket for later starts. False when the socket cannot be made
    // (the lock still keeps a second agent out; it only cannot hand over), with the reason in `why`.
    bool listen(std::string* why = nullptr);
    std::filesystem::path socketPath() const { return socket_; }

    // From a later start: the request to the agent that holds the lock, on the socket its lock
    // file names (`socketFolder`/`name`.socket while it names none), waiting for its answer, and
    // for quit also until it has ended (`timeout` each). Blocking: no agent runs in this process.
    // `activationToken`: the desktop's token for this start (XDG_ACTIVATION_TOKEN or
    // DESKTOP_STARTUP_ID), sent with a show when it is a plausible one. `shown`, when given, gets
    // what a show that was done came to.
    static Handover send(const std::filesystem::path& lockFolder, const std::filesystem::path& socketFolder,
        const std::string& name, Request request, std::chrono::milliseconds timeout,
        const std::string& activationToken = {}, Shown* shown = nullptr);
    // A token as desktops make them: printable ASCII without spaces, and not too long.
    static bool plausibleToken(std::string_view token);
    static constexpr std::size_t longestToken = 256;

signals:
    // `activationToken`: the later start's token, or empty. `answer` is to be called once (at
    // once or later, within requestTimeout) with what came of it; uncalled, the later start hears
    // nothing more than that the agent runs.
    void showRequested(const QString& activationToken, const orvo::SingleInstance::ShowAnswer& answer);
    void quitRequested();

private:
    SingleInstance(std::unique_ptr<InstanceLock> lock, std::filesystem::path socket);
    void accept();
    void read(QLocalSocket* client);

    std::unique_ptr<InstanceLock> lock_;
    std::filesystem::path socket_;
    QLocalServer* server_ = nullptr;
    int pending_ = 0;
};

} // namespace orvo
