// Stand-ins for what the authentication service waits on: a clock moved by hand and a PIN dialog
// answered from a script.
#pragma once

#include "support/EventLoop.h"
#include "support/TestTime.h"
#include "token/AuthenticationService.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{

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
    // Timers due strictly between `after` and `before` from now: a logout's or a reset's, not the
    // login's watch of its session (at one of the watch's intervals).
    std::size_t pendingBetween(std::chrono::milliseconds after, std::chrono::milliseconds before) const
    {
        return std::size_t(std::count_if(entries_.begin(), entries_.end(),
            [&](const auto& entry) { return entry->at > now_ + after && entry->at < now_ + before; }));
    }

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

// Answers the PIN dialog from a script and remembers who asked.
class ScriptedPrompt : public PINPrompt
{
public:
    QCoro::Task<PINInputResult> requestPIN(PINRequestContext context) override
    {
        asked.push_back(context);
        if (!typed.empty() && context.check) {
            // A person typing into the open dialog: each PIN is checked there until one passes.
            while (!typed.empty()) {
                const std::string pin = typed.front();
                typed.pop_front();
                auto checking = context.check(pin);
                verdicts.push_back(co_await std::move(checking));
                if (verdicts.back().kind == orvo::PINCheck::Kind::accepted)
                    co_return PINInputResult::success(pin);
                // As the dialog does: a lock (a token's or a virtual token's) ends the request at once.
                if (verdicts.back().kind == orvo::PINCheck::Kind::locked)
                    co_return PINInputResult::pinLocked();
            }
            co_return PINInputResult::cancelled();
        }
        if (answers.empty())
            co_return PINInputResult::cancelled();
        PINInputResult answer = answers.front();
        answers.pop_front();
        co_return answer;
    }

    std::deque<PINInputResult> answers;
    std::deque<std::string> typed; // when set, typed into the dialog in turn
    std::vector<orvo::PINCheck> verdicts;
    std::vector<PINRequestContext> asked;
};

} // namespace orvo::test
