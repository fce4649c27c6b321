// Seams for the authentication tests (clock, keychain, PIN prompt), a manager that records the
// token calls and can stand in for what SoftHSM2 never answers, and a fixture over one token.
#pragma once

#include "support/SoftHSMToken.h"
#include "token/AuthenticationService.h"
#include "token/PKCS11Manager.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QThread>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{

inline constexpr const char* privateObjectLabel = "Auth private";

// A clock that moves only when told; due timers fire from advance().
class FakeClock : public SessionClock
{
public:
    TimePoint now() const override { return now_; }

    std::unique_ptr<SessionTimer> schedule(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        auto entry = std::make_shared<Entry>(Entry { now_ + delay, std::move(fire) });
        entries_.push_back(entry);
        return std::make_unique<Handle>(this, entry);
    }

    void advance(std::chrono::milliseconds by)
    {
        now_ += by;
        const auto due = entries_;
        for (const auto& entry : due) {
            if (entry->at <= now_ && contains(entry)) {
                entries_.remove(entry);
                entry->fire();
            }
        }
    }

    std::size_t pending() const { return entries_.size(); }

private:
    struct Entry {
        TimePoint at;
        std::function<void()> fire;
    };
    struct Handle : SessionTimer {
        Handle(FakeClock* clock, std::shared_ptr<Entry> entry)
            : clock(clock)
            , entry(std::move(entry))
        {
        }
        ~Handle() override { clock->entries_.remove(entry); }
        FakeClock* clock;
        std::shared_ptr<Entry> entry;
    };
    bool contains(const std::shared_ptr<Entry>& entry) const
    {
        return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
    }

    TimePoint now_ = TimePoint {} + std::chrono::hours(24 * 365 * 50);
    std::list<std::shared_ptr<Entry>> entries_;
};

// The keychain in memory, with the serial check of the real store.
class FakeKeychain : public KeychainService
{
public:
    QCoro::Task<> savePIN(std::string pin, std::string tokenID, std::string tokenSerial) override
    {
        items[tokenID] = { pin, tokenSerial };
        co_return;
    }
    QCoro::Task<std::string> getPIN(std::string tokenID, std::string tokenSerial) override
    {
        ++reads;
        const auto found = items.find(tokenID);
        if (found == items.end() || found->second.second != tokenSerial)
            throw KeychainError::notFound();
        // A copy: QCoro moves from an lvalue handed to co_return.
        co_return std::string(found->second.first);
    }
    QCoro::Task<> deletePIN(std::string tokenID) override
    {
        items.erase(tokenID);
        co_return;
    }
    QCoro::Task<bool> hasPIN(std::string tokenID) override { co_return items.contains(tokenID); }

    std::optional<std::string> pin(const std::string& tokenID) const
    {
        const auto found = items.find(tokenID);
        return found == items.end() ? std::nullopt : std::optional(found->second.first);
    }

    std::map<std::string, std::pair<std::string, std::string>> items; // id -> (PIN, serial)
    int reads = 0;
};

// Answers the PIN dialog from a script and remembers who asked.
class ScriptedPrompt : public PINPrompt
{
public:
    QCoro::Task<PINInputResult> requestPIN(PINRequestContext context) override
    {
        asked.push_back(context);
        if (answers.empty())
            co_return PINInputResult::cancelled();
        PINInputResult answer = answers.front();
        answers.pop_front();
        co_return answer;
    }

    std::deque<PINInputResult> answers;
    std::vector<PINRequestContext> asked;
};

// The real manager over SoftHSM2, recording the session calls made through it. `failLoginWith`
// answers the next login with an error SoftHSM2 cannot produce (a locked PIN, a device error).
class RecordingManager : public PKCS11Manager
{
public:
    RecordingManager()
        : PKCS11Manager(ModuleSearch::standard())
    {
    }

    CK_SESSION_HANDLE openSession(CK_SLOT_ID slotID) override
    {
        const auto session = PKCS11Manager::openSession(slotID);
        record("open " + std::to_string(session));
        return session;
    }
    void closeSession(CK_SESSION_HANDLE session) override
    {
        record("close " + std::to_string(session));
        PKCS11Manager::closeSession(session);
    }
    void login(CK_SESSION_HANDLE session, const std::string& pin) override
    {
        record("login " + std::to_string(session));
        std::optional<PKCS11Error> failure;
        {
            std::lock_guard lock(mutex_);
            failure.swap(failLoginWith);
        }
        if (failure)
            throw *failure;
        PKCS11Manager::login(session, pin);
    }
    void logout(CK_SESSION_HANDLE session) override
    {
        record("logout " + std::to_string(session));
        PKCS11Manager::logout(session);
    }
    std::vector<SlotData> getSlots() override
    {
        auto slotList = PKCS11Manager::getSlots();
        if (hideTokens) {
            for (auto& slot : slotList)
                slot.isTokenPresent = false;
        }
        return slotList;
    }

    std::vector<std::string> calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clearCalls()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    void failNextLogin(PKCS11Error error)
    {
        std::lock_guard lock(mutex_);
        failLoginWith = error;
    }

    bool hideTokens = false;

private:
    void record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::optional<PKCS11Error> failLoginWith;
};

// Runs the event loop until `done` holds or five seconds pass.
inline bool waitUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 5000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

class AuthenticationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager.initialize();
        slot = tokenSlot();
        auth = std::make_unique<AuthenticationService>(manager, keychain, clock);
        auth->setPINPrompt(&prompt);
    }

    CK_SLOT_ID tokenSlot()
    {
        for (const auto& candidate : manager.getSlots()) {
            if (candidate.isTokenPresent && manager.getTokenInfo(candidate.slotID).label == token().label())
                return candidate.slotID;
        }
        throw std::runtime_error("the SoftHSM2 token is not listed");
    }

    static SoftHSMToken& token() { return SoftHSMEnvironment::token(); }
    static std::string goodPIN() { return token().userPin(); }

    void login(const std::string& pin = goodPIN()) { QCoro::waitFor(auth->authenticate(slot, pin)); }

    // Moves the clock and waits until the auto-logout it fires has finished.
    bool advanceUntilLoggedOut(std::chrono::milliseconds by)
    {
        bool finished = false;
        QObject context;
        QObject::connect(auth.get(), &AuthenticationService::authenticationStateChanged, &context,
            [&] { finished = !auth->isAuthenticated(); });
        clock.advance(by);
        return waitUntil([&] { return finished; });
    }

    // Private objects are visible only to a session whose token is logged in.
    bool sessionIsLoggedIn()
    {
        const auto session = auth->currentSessionID();
        return session && manager.findDataObject(*session, privateObjectLabel).has_value();
    }

    std::string tokenID() const { return "token_" + std::to_string(slot); }

    RecordingManager manager;
    FakeKeychain keychain;
    FakeClock clock;
    ScriptedPrompt prompt;
    CK_SLOT_ID slot = 0;
    std::unique_ptr<AuthenticationService> auth;
};

} // namespace orvo::test
