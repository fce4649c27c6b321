#include "app/SingleInstance.h"

#include "core/Log.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvo
{

namespace
{

// "show " and a token, or "quit".
constexpr qint64 longestRequest = 16 + qint64(SingleInstance::longestToken);

std::filesystem::path lockPath(const std::filesystem::path& folder, const std::string& name)
{
    return folder / (name + ".lock");
}

std::filesystem::path socketPathIn(const std::filesystem::path& folder, const std::string& name)
{
    return folder / (name + ".socket");
}

QByteArray requestLine(SingleInstance::Request request, const std::string& token)
{
    if (request == SingleInstance::Request::quit)
        return "quit\n";
    if (token.empty() || !SingleInstance::plausibleToken(token))
        return "show\n";
    return "show " + QByteArray::fromStdString(token) + '\n';
}

// The process at the other end of a connected local socket, when it runs as this user.
std::optional<pid_t> peerOfThisUser(qintptr descriptor)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    if (descriptor < 0 || ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0
        || peer.uid != ::geteuid())
        return std::nullopt;
    return peer.pid;
}

// "ok" and what a show came to; a bare "ok" answers a quit.
QByteArray answerLine(SingleInstance::Shown shown)
{
    switch (shown) {
    case SingleInstance::Shown::dialogWaits:
        return "ok dialog-waits\n";
    case SingleInstance::Shown::notBroughtForward:
        return "ok not-forward\n";
    case SingleInstance::Shown::broughtForward:
        break;
    }
    return "ok\n";
}

// A handle on the process that stays its own even once the number is reused; -1 when none.
int processHandle(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

// Whether the process has ended within `timeout`.
bool waitForEnd(int handle, std::chrono::milliseconds timeout)
{
    pollfd ended { handle, POLLIN, 0 };
    int ready = 0;
    do
        ready = ::poll(&ended, 1, int(timeout.count()));
    while (ready < 0 && errno == EINTR);
    return ready == 1;
}

} // namespace

SingleInstance::SingleInstance(std::unique_ptr<InstanceLock> lock, std::filesystem::path socket)
    : lock_(std::move(lock))
    , socket_(std::move(socket))
{
}

SingleInstance::~SingleInstance() = default;

std::unique_ptr<SingleInstance> SingleInstance::claim(
    const std::filesystem::path& lockFolder, const std::filesystem::path& socketFolder, const std::string& name)
{
    const std::filesystem::path socket = socketPathIn(socketFolder, name);
    auto lock = InstanceLock::tryAcquire(lockPath(lockFolder, name), socket.string());
    if (!lock)
        return nullptr;
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock), socket));
}

bool SingleInstance::listen(std::string* why)
{
    const QString path = QString::fromStdString(socket_.string());
    // A socket file left by an agent that died: the lock says nobody listens on it.
    QLocalServer::removeServer(path);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->setMaxPendingConnections(maxPendingRequests);
    if (!server_->listen(path)) {
        const std::string reason = socket_.string() + ": " + server_->errorString().toStdString();
        Log::debug("⚠️", "Later starts cannot reach this agent:", reason);
        if (why)
            *why = reason;
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept()
{
    while (QLocalSocket* client = server_->nextPendingConnection()) {
        // The folder's mode keeps other accounts out; the peer's user is checked all the same.
        if (!peerOfThisUser(client->socketDescriptor())) {
            Log::debug("⚠️", "Refused a request of another user on the instance socket");
            client->abort();
            client->deleteLater();
            continue;
        }
        if (pending_ >= maxPendingRequests) {
            client->abort();
            client->deleteLater();
            continue;
        }
        ++pending_;
        connect(client, &QObject::destroyed, this, [this] { --pending_; });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { read(client); });
        QTimer::singleShot(requestTimeout, client, [client] {
            // Still waiting for a whole request: a quit that was answered is held open on purpose.
            if (!client->property("answered").toBool())
                client->abort();
        });
    }
}

void SingleInstance::read(QLocalSocket* client)
{
    if (client->property("answered").toBool()) {
        client->readAll();
        return;
    }
    if (!client->canReadLine()) {
        if (client->bytesAvailable() >= longestRequest)
            client->abort();
        return;
    }
    const QByteArray line = client->readLine(longestRequest).trimmed();
    QString token;
    if (line.startsWith("show ")) {
        const std::string given = line.mid(5).toStdString();
        if (!plausibleToken(given)) {
            client->abort();
            return;
        }
        token = QString::fromStdString(given);
    } else if (line != "show" && line != "quit") {
        client->abort();
        return;
    }
    client->setProperty("answered", true);
    if (line != "quit") {
        // Answered once the agent knows what came of it (on Wayland the desktop decides).
        QPointer<QLocalSocket> waiting(client);
        emit showRequested(token, [waiting](Shown shown) {
            if (!waiting)
                return;
            waiting->write(answerLine(shown));
            waiting->flush();
            waiting->disconnectFromServer();
        });
        return;
    }
    client->write("ok\n");
    client->flush();
    // The connection stays open until this process ends: the later start waits for that.
    emit quitRequested();
}

bool SingleInstance::plausibleToken(std::string_view token)
{
    return !token.empty() && token.size() <= longestToken
        && std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

SingleInstance::Handover SingleInstance::send(const std::filesystem::path& lockFolder,
    const std::filesystem::path& socketFolder, const std::string& name, Request request,
    std::chrono::milliseconds timeout, const std::string& activationToken, Shown* shown)
{
    // The running agent's session may have had another runtime folder than this start's.
    std::filesystem::path path = InstanceLock::holderNote(lockPath(lockFolder, name));
    if (!path.is_absolute())
        path = socketPathIn(socketFolder, name);
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(path.string()));
    const int wait = int(timeout.count());
    if (!socket.waitForConnected(wait))
        return Handover::noAgent;
    // Only this user's agent is asked, and a quit waits for that very process to end.
    const std::optional<pid_t> agent = peerOfThisUser(socket.socketDescriptor());
    if (!agent)
        return Handover::noAnswer;
    const int handle = request == Request::quit ? processHandle(*agent) : -1;
    const auto closeHandle = qScopeGuard([handle] {
        if (handle >= 0)
            ::close(handle);
    });
    socket.write(requestLine(request, activationToken));
    if (!socket.waitForBytesWritten(wait))
        return Handover::noAnswer;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(wait))
            return Handover::noAnswer;
        if (socket.bytesAvailable() > longestRequest)
            return Handover::noAnswer;
    }
    const QByteArray answer = socket.readLine(longestRequest).trimmed();
    if (answer != "ok" && !answer.startsWith("ok "))
        return Handover::noAnswer;
    if (shown)
        *shown = answer == answerLine(Shown::dialogWaits).trimmed()    ? Shown::dialogWaits
            : answer == answerLine(Shown::notBroughtForward).trimmed() ? Shown::notBroughtForward
                                                                       : Shown::broughtForward;
    if (request == Request::quit) {
        // Its socket closes before its last threads are joined: the process's end is what counts.
        if (handle >= 0)
            return waitForEnd(handle, timeout) ? Handover::done : Handover::noAnswer;
        if (socket.state() != QLocalSocket::UnconnectedState && !socket.waitForDisconnected(wait))
            return Handover::noAnswer;
    }
    return Handover::done;
}

} // namespace orvo

#include "moc_SingleInstance.cpp"
