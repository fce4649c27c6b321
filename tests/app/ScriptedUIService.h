// A UI business service whose answers the test releases one by one, so that a test decides the
// order in which overlapping calls finish.
#pragma once

#include "app/UIBusinessService.h"
#include "token/AuthenticationService.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{

// One pending answer: released by finish(), immediately when made ready.
struct PendingCall {
    PendingCall() { promise.start(); }
    void finish()
    {
        if (!finished) {
            finished = true;
            promise.finish();
        }
    }
    QPromise<void> promise;
    bool finished = false;
};

class ScriptedUIService : public UIBusinessService
{
public:
    struct SlotAnswer {
        std::vector<SlotData> found;
        std::optional<std::string> failure; // thrown as the authentication service's error
    };

    explicit ScriptedUIService(SessionPolicy policy = SessionPolicy::classic())
        : policy_(policy)
    {
    }

    // Answers of the next calls, in order; the last one repeats.
    std::deque<SlotAnswer> slotAnswers { SlotAnswer {} };
    std::optional<TokenModelAndSerial> tokenAnswer;
    // A slot's own answer, before tokenAnswer.
    std::map<std::uint64_t, TokenModelAndSerial> tokenAnswers;
    LoginResult loginAnswer = LoginResult::authFailed;
    // When set, calls wait until the test finishes their PendingCall.
    bool holdCalls = false;
    bool loggingIn = false;

    std::vector<std::shared_ptr<PendingCall>> slotCalls;
    std::vector<std::shared_ptr<PendingCall>> loginCalls;
    std::vector<std::string> loginPINs;
    int tokenInfoCalls = 0;
    // When set, token reads wait in tokenCalls until the test finishes them (apart from holdCalls).
    bool holdTokenInfo = false;
    std::vector<std::shared_ptr<PendingCall>> tokenCalls;

    QCoro::Task<std::vector<SlotData>> loadSlots() override
    {
        const SlotAnswer answer = slotAnswers.size() > 1 ? take(slotAnswers) : slotAnswers.front();
        auto call = pending(slotCalls);
        QFuture<void> released = call->promise.future();
        co_await released;
        if (answer.failure)
            throw AuthServiceError(404, *answer.failure);
        co_return answer.found;
    }

    QCoro::Task<std::optional<TokenModelAndSerial>> tokenInfo(SlotData slot) override
    {
        ++tokenInfoCalls;
        // A copy: GCC 12 moves from a member named in co_return, and the next read would be empty.
        // Taken as the call starts: what the token said then.
        std::optional<TokenModelAndSerial> answer = tokenAnswer;
        if (const auto own = tokenAnswers.find(slot.slotID); own != tokenAnswers.end())
            answer = own->second;
        if (holdTokenInfo) {
            auto call = std::make_shared<PendingCall>();
            tokenCalls.push_back(call);
            QFuture<void> released = call->promise.future();
            co_await released;
        }
        co_return answer;
    }

    QCoro::Task<LoginResult> login(SlotData, std::string pin, bool) override
    {
        loginPINs.push_back(pin);
        auto call = pending(loginCalls);
        loggingIn = true;
        QFuture<void> released = call->promise.future();
        co_await released;
        loggingIn = false;
        co_return loginAnswer;
    }

    QCoro::Task<> logout() override { co_return; }
    bool isLoggingIn() const override { return loggingIn; }
    SessionPolicy sessionPolicy() const override { return policy_; }
    void setLanguage(const std::string&) override { }
    void exportLogsSave() override { }
    void exportLogsShare() override { }
    void revealLogs() override { }

private:
    template <typename T> static T take(std::deque<T>& queue)
    {
        T front = queue.front();
        queue.pop_front();
        return front;
    }

    std::shared_ptr<PendingCall> pending(std::vector<std::shared_ptr<PendingCall>>& calls)
    {
        auto call = std::make_shared<PendingCall>();
        calls.push_back(call);
        if (!holdCalls)
            call->finish();
        return call;
    }

    SessionPolicy policy_;
};

inline SlotData slotNumbered(std::uint64_t id)
{
    SlotData slot;
    slot.id = "slot_" + std::to_string(id);
    slot.slotID = id;
    slot.isTokenPresent = true;
    return slot;
}

} // namespace orvo::test
