// What both servers do around every exchange, whatever its protocol: take its place in the work
// budget, write what the endpoint log shows of it without holding the main thread, and give the
// memory of a large one back to the system.
#pragma once

#include "core/ExchangeSize.h"
#include "platform/BackgroundCall.h"
#include "server/common/PageWorkBudget.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvo
{

class EndpointFileLogger;

// Gives what the allocator keeps in its free lists back to the system, on a worker.
void trimAllocatorSoon();

// Gives what a large exchange left in the allocator's free lists back to the system, on a worker,
// when destroyed: declared first in an exchange, it runs after everything else of it is freed.
class TrimAfterLarge
{
public:
    explicit TrimAfterLarge(std::size_t bytes)
        : large_(isLargeExchange(bytes))
    {
    }
    TrimAfterLarge(const TrimAfterLarge&) = delete;
    TrimAfterLarge& operator=(const TrimAfterLarge&) = delete;
    ~TrimAfterLarge();
    bool large() const { return large_; }

private:
    bool large_;
};

// The place of a request of `bytes` in the budget. The one `taken` earlier for it (from its head
// or its frame header) serves when it is of the requester's pool, grown to `bytes` when it holds
// fewer; otherwise it is given back and a place taken anew. Nothing when the request does not fit
// (or there is no budget).
std::optional<PageWorkBudget::Hold> admitExchange(PageWorkBudget* budget, const SigningRequester& requester,
    std::size_t bytes, std::optional<PageWorkBudget::Hold> taken = std::nullopt);

// What `read` makes of a request of `announced` bytes: on a worker when that is large, else here.
// The one decision of where a request is read, which the dispatcher (`dispatchEntry`) takes for
// every row of every table.
template <typename Read> QCoro::Task<std::invoke_result_t<Read>> readExchange(std::size_t announced, Read read)
{
    if (!isLargeExchange(announced))
        co_return read();
    auto reading = backgroundCall(std::move(read));
    co_return co_await std::move(reading);
}

// One entry of the endpoint log. A small exchange is written as it is, the log shaping it on its
// own thread; a large one is shown first (show(), off the main thread): neither its request nor
// its answer is copied whole for the log.
struct ExchangeRecord {
    std::string transport;
    std::string method;
    std::string path;
    std::optional<std::string> client;
    std::optional<std::string> origin;
    std::optional<std::string> request; // the body or message; nothing when it is not shown
    std::shared_ptr<const std::string> answer;
    std::optional<double> durationMs;
    bool large = false;
    bool requestShown = false; // `request` is already what the log shows
    bool answerShown = false;

    // The request as the log shows it, from its text in place.
    void showRequest(std::string_view body);
    // What the log shows of the parts not shown yet (a worker's part).
    void show();
    // Writes the entry (shown, when large).
    void writeTo(EndpointFileLogger& log) &&;
};

// Writes the record, showing a large one on a worker first; nothing is written when `owner` is
// gone by then.
QCoro::Task<> logExchange(EndpointFileLogger& log, ExchangeRecord record, QPointer<QObject> owner);

} // namespace orvo
