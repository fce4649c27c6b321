#include "server/common/ExchangeEnvelope.h"

#include "platform/BackgroundCall.h"
#include "platform/EndpointFileLogger.h"

#include <QThreadPool>
#include <malloc.h>

namespace orvo
{

void trimAllocatorSoon()
{
    // On a worker: trimming walks every arena and unmaps what is free.
    QThreadPool::globalInstance()->start([] { malloc_trim(0); });
}

TrimAfterLarge::~TrimAfterLarge()
{
    if (large_)
        trimAllocatorSoon();
}

std::optional<PageWorkBudget::Hold> admitExchange(PageWorkBudget* budget, const SigningRequester& requester,
    std::size_t bytes, std::optional<PageWorkBudget::Hold> taken)
{
    if (taken && *taken && taken->trusted() == requester.trusted
        && (requester.trusted || taken->origin() == requester.origin)) {
        // A growth fits exactly when giving the place back and taking a larger one would.
        if (taken->bytes() < bytes && !taken->grow(bytes - taken->bytes()))
            return std::nullopt;
        return taken;
    }
    // Given back first: the new place may need its room.
    taken.reset();
    if (!budget)
        return std::nullopt;
    return budget->take(requester, bytes);
}

void ExchangeRecord::showRequest(std::string_view body)
{
    request = EndpointFileLogger::shownBody(body, path);
    requestShown = true;
}

void ExchangeRecord::show()
{
    if (request && !requestShown)
        showRequest(*request);
    requestShown = true;
    if (answer && !answerShown)
        answer = std::make_shared<const std::string>(EndpointFileLogger::shownAnswer(*answer, path));
    answerShown = true;
}

void ExchangeRecord::writeTo(EndpointFileLogger& log) &&
{
    log.log(std::move(transport), std::move(method), std::move(path), std::move(client), std::move(origin),
        std::move(request), answer ? *answer : std::string(), durationMs, std::nullopt, large);
}

QCoro::Task<> logExchange(EndpointFileLogger& log, ExchangeRecord record, QPointer<QObject> owner)
{
    if (record.large) {
        auto showing = backgroundCall([&record] { record.show(); });
        co_await std::move(showing);
        if (!owner)
            co_return;
    }
    std::move(record).writeTo(log);
}

} // namespace orvo
