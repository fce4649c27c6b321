// The Secret Service's D-Bus protocol (org.freedesktop.Secret.*), spoken from one thread.
#pragma once

#include "platform/SecretService.h"

#include <QByteArray>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <optional>

namespace orvo
{

// Items are kept in the form QtKeychain gave them, so that keys stored by earlier versions are
// read, replaced and removed, and an earlier version reads what this one stores: attributes
// "user" (the account), "server" (the service), "type" ("base64" or "plaintext") and
// "xdg:schema" = "org.qt.keychain", the service as the label, and the data base64-encoded as
// "text/plain".
namespace SecretItemForm
{
inline constexpr const char* schema = "org.qt.keychain";
inline constexpr const char* contentType = "text/plain";
} // namespace SecretItemForm

// Calls block the calling thread, each bounded by the job's deadline (none: D-Bus's own timeout).
// A prompt (an unlock, a new keyring) is waited for on the thread's event loop, as long as the
// user takes when there is no deadline. One client per thread: it keeps its plain session.
class SecretServiceClient
{
public:
    using Result = SecretService::Result;
    using Deadline = SecretService::Deadline;

    Result read(const QString& service, const QString& account, std::optional<Deadline> deadline);
    Result write(
        const QString& service, const QString& account, const QByteArray& data, std::optional<Deadline> deadline);
    Result remove(const QString& service, const QString& account, std::optional<Deadline> deadline);
    // Removes the items of `service` whose account begins with `accountPrefix` from unlocked
    // collections; a locked one is never unlocked for it (no prompt), and what it holds stays. The
    // result's data: how many items went.
    Result removeUnlockedByPrefix(
        const QString& service, const QString& accountPrefix, std::optional<Deadline> deadline);

private:
    struct Job;
    template <typename Step> Result attempt(std::optional<Deadline> deadline, Step step);

    QDBusObjectPath session_;
};

// Waits on the current thread's event loop for a prompt's Completed signal, for the service's
// leaving the bus, or for the deadline.
class SecretPromptWait : public QObject
{
    Q_OBJECT
public:
    enum class Outcome { completed, dismissed, serviceGone, deadline };

    explicit SecretPromptWait(const QString& prompt);
    ~SecretPromptWait() override;
    Outcome wait(std::optional<SecretService::Deadline> deadline);
    // The prompt's answer once completed (an object path, a list of them, or nothing).
    QDBusVariant result() const { return result_; }

public slots:
    void completed(bool dismissed, const QDBusVariant& result);

private:
    void end(Outcome outcome);

    QString prompt_;
    bool connected_ = false;
    std::optional<Outcome> outcome_;
    QDBusVariant result_;
    class QEventLoop* loop_ = nullptr;
};

} // namespace orvo
