// Hands out the installation key when it is first needed, off the main thread, and keeps it.
#pragma once

#include "store/SecretSealer.h"

#include <QCoro/QCoroTask>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvo
{

// The installation key cannot be had now: the keychain is locked (or its unlock prompt was
// dismissed), or it cannot be reached. Never "there is no key": callers refuse what needs the key
// and leave what was sealed under it as it is; a later request tries again.
class KeychainUnavailable : public std::runtime_error
{
public:
    enum class Kind { locked, unreachable };

    static KeychainUnavailable locked(const std::string& detail);
    static KeychainUnavailable unreachable(const std::string& detail);

    Kind kind() const { return kind_; }
    // What the keychain itself said, for the debug log.
    const std::string& detail() const { return detail_; }

    // The texts a user reads (translated through the tables).
    static constexpr const char* lockedText = "The keychain is locked: unlock it and try again";
    static constexpr const char* unreachableText
        = "The keychain cannot be reached: make sure it is running, then try again";

private:
    KeychainUnavailable(Kind kind, std::string detail);
    Kind kind_;
    std::string detail_;
};

// Thread-safe. The first caller that needs the key runs the loader (the keychain, within its
// deadline); callers meanwhile wait for that one fetch and share its answer, the key or the
// refusal, so that none waits longer than one fetch. A key once had is kept for the life of the
// process; a failure is not kept past its fetch, so that the request after an unlock works. The
// main thread never waits here: it uses cached() or awaits fetch().
class InstallationKeySource : public std::enable_shared_from_this<InstallationKeySource>
{
public:
    using Loader = std::function<SecretSealer()>;
    enum class State { waiting, ready, unavailable };
    // Told, on the fetching thread, when a fetch starts to wait and when it ends.
    using Observer = std::function<void(State, const std::string& text)>;

    explicit InstallationKeySource(Loader loader);
    // A source whose key is had from the start (tests, tools).
    static std::shared_ptr<InstallationKeySource> fixed(SecretSealer sealer);

    void setObserver(Observer observer);

    // The key once had; never waits.
    std::optional<SecretSealer> cached() const;
    // The key, fetched now when not had yet. Throws KeychainUnavailable; throws std::logic_error on
    // the main thread while its event loop runs and the key is not had yet.
    SecretSealer sealer();
    // The same, awaited: the fetch runs on a thread of its own. The source must be owned by a
    // shared_ptr or outlive the fetch.
    QCoro::Task<SecretSealer> fetch();

private:
    Loader loader_;
    mutable std::mutex mutex_;
    std::condition_variable fetched_;
    bool fetching_ = false;
    std::uint64_t fetches_ = 0; // fetches ended
    std::exception_ptr lastFailure_; // of the fetch that ended last, when it failed
    std::optional<SecretSealer> sealer_;
    Observer observer_;
};

} // namespace orvo
