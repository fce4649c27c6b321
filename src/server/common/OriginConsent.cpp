/*
 * Decides whether an untrusted page may identify the user or act. It answers from the session's
 * kept Allow and Deny sets when it can, and otherwise puts the question through the ConsentPrompt.
 * mayIdentify and mayAct both consult knownAnswer first, then ask; ask caps the questions waiting
 * per site with waitingShares and withdraws a question whose peer left, and remember files a
 * person's answer afterwards. Identify questions of one origin share a Pending promise in
 * identifying_, so later requests of that origin await the first one's answer instead of raising a
 * second window. Each coroutine holds a QPointer to the object and leaves members alone once the
 * object is gone.
 */
#include "server/common/OriginConsent.h"

#include "core/Log.h"
#include "core/OriginDisplay.h"
#include "token/RequestPeer.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <algorithm>
#include <cctype>

namespace orvo
{

namespace
{

// Only a button press counts as the person's decision; unanswered and busy are never kept.
bool isPersonsAnswer(ConsentAnswer answer)
{
    return answer == ConsentAnswer::allowed || answer == ConsentAnswer::denied;
}

// The question put about a request: in the words of its row, else under the action's own name.
ConsentRequest questionFor(
    ConsentRequest::Kind kind, const SigningRequester& requester, std::string action, std::string words)
{
    // Example: empty words with action "/crypto/sign" make "/crypto/sign" the description shown.
    std::string description = words.empty() ? action : std::move(words);
    return { kind, requester.origin, std::move(action), requester.peer, std::move(description) };
}

} // namespace

std::string_view consentRefusalMessage(ConsentAnswer answer)
{
    switch (answer) {
    case ConsentAnswer::denied:
        return OriginConsent::deniedMessage;
    case ConsentAnswer::busy:
        return OriginConsent::busyMessage;
    case ConsentAnswer::allowed:
    case ConsentAnswer::unanswered:
        break;
    }
    // allowed has no refusal text of its own and shares the unanswered one.
    return OriginConsent::unansweredMessage;
}

// The answer to an identify question while it is on screen or waiting, for the other requests of
// its origin.
struct OriginConsent::Pending {
    QPromise<ConsentAnswer> promise;
    QFuture<ConsentAnswer> answer;
    // The promise is started at construction so waiters can await the future at once; settle adds
    // one result and finishes it, which wakes every request awaiting answer.
    Pending()
    {
        promise.start();
        answer = promise.future();
    }
    void settle(ConsentAnswer value)
    {
        promise.addResult(value);
        promise.finish();
    }
};

OriginConsent::OriginConsent(ConsentPrompt* prompt, QObject* parent)
    : QObject(parent)
    , prompt_(prompt)
{
}

bool OriginConsent::isOpaqueOrigin(std::string_view origin)
{
    // Browsers send "null" for sandboxed frames and file: or data: pages; some send "file://".
    const auto hasScheme = [origin](std::string_view scheme) {
        return origin.size() > scheme.size()
            && std::equal(scheme.begin(), scheme.end(), origin.begin(),
                [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    };
    const bool withHost = hasScheme("http://") || hasScheme("https://");
    // Every scheme other than http and https counts as opaque, not only null and file:, so such
    // origins never keep an answer.
    return !withHost;
}

void OriginConsent::forgetAnswers()
{
    // Returning here keeps answersChanged from firing when nothing was kept.
    if (allowed_.empty() && denied_.empty())
        return;
    allowed_.clear();
    denied_.clear();
    AppLogger::shared().info("Forgot every page's Allow and Deny of this session");
    emit answersChanged();
}

bool OriginConsent::forgetOrigin(const std::string& origin)
{
    // The sum, rather than ||, makes both erasures run, so the origin leaves both sets.
    const bool kept = allowed_.erase(origin) + denied_.erase(origin) > 0;
    if (!kept)
        return false;
    AppLogger::shared().info("Forgot the Allow or Deny of one page for this session");
    emit answersChanged();
    return true;
}

std::vector<OriginConsent::KeptAnswer> OriginConsent::keptAnswers() const
{
    std::vector<KeptAnswer> kept;
    kept.reserve(allowed_.size() + denied_.size());
    for (const std::string& origin : allowed_)
        kept.push_back({ origin, true });
    for (const std::string& origin : denied_)
        kept.push_back({ origin, false });
    // Each set is ordered on its own; the sort merges the two lists into one origin order.
    std::sort(kept.begin(), kept.end(), [](const KeptAnswer& a, const KeptAnswer& b) { return a.origin < b.origin; });
    return kept;
}

std::optional<ConsentAnswer> OriginConsent::knownAnswer(
    const SigningRequester& requester, ConsentRequest::Kind kind) const
{
    // Trust is checked first, so a trusted requester passes even with an opaque origin or a kept
    // Deny.
    if (requester.trusted)
        return ConsentAnswer::allowed;
    const std::string& origin = requester.origin;
    if (isOpaqueOrigin(origin))
        return std::nullopt;
    // A Deny refuses both kinds; an Allow answers only identify, so each action still asks.
    if (denied_.contains(origin))
        return ConsentAnswer::denied;
    if (kind == ConsentRequest::Kind::identify && allowed_.contains(origin))
        return ConsentAnswer::allowed;
    return std::nullopt;
}

QCoro::Task<ConsentAnswer> OriginConsent::mayIdentify(SigningRequester requester, std::string action, std::string words)
{
    const std::string origin = requester.origin;
    const bool opaque = isOpaqueOrigin(origin);
    QPointer<OriginConsent> self(this);
    // The loop re-checks kept answers after each wait: the settled question may have been
    // remembered, or another waiter may have raised a new Pending meanwhile.
    for (;;) {
        if (const auto known = knownAnswer(requester, ConsentRequest::Kind::identify))
            co_return *known;
        const auto pending = identifying_.find(origin);
        if (opaque || pending == identifying_.end())
            break;
        // The origin's question is on screen: its answer is this request's as well.
        QFuture<ConsentAnswer> answer = pending->second->answer;
        co_await answer;
        // The object was destroyed while this request waited, so no member may be touched.
        if (!self)
            co_return ConsentAnswer::unanswered;
        // A future finished without a result counts as unanswered; any other settled answer, busy
        // included, is returned as it is.
        const ConsentAnswer settled = answer.resultCount() > 0 ? answer.result() : ConsentAnswer::unanswered;
        if (settled != ConsentAnswer::unanswered)
            co_return settled;
        // Nobody answered that one (its page left): this request asks for itself.
    }
    std::shared_ptr<Pending> pending;
    // Opaque origins register no Pending, so each of their requests raises its own question.
    if (!opaque) {
        pending = std::make_shared<Pending>();
        identifying_[origin] = pending;
    }
    auto asking = ask(questionFor(ConsentRequest::Kind::identify, requester, std::move(action), std::move(words)));
    const ConsentAnswer answer = co_await std::move(asking);
    if (!self)
        co_return answer;
    if (pending) {
        // Only this request's own entry is erased, and before settle, so a waiter that wakes and
        // finds no kept answer raises a fresh question instead of waiting on a finished one.
        if (const auto at = identifying_.find(origin); at != identifying_.end() && at->second == pending)
            identifying_.erase(at);
        pending->settle(answer);
    }
    // remember ignores unanswered and busy, so those results are not kept.
    remember(origin, answer, ConsentRequest::Kind::identify);
    co_return answer;
}

QCoro::Task<ConsentAnswer> OriginConsent::mayAct(SigningRequester requester, std::string action, std::string words)
{
    if (const auto known = knownAnswer(requester, ConsentRequest::Kind::act))
        co_return *known;
    const std::string origin = requester.origin;
    QPointer<OriginConsent> self(this);
    auto asking = ask(questionFor(ConsentRequest::Kind::act, requester, std::move(action), std::move(words)));
    const ConsentAnswer answer = co_await std::move(asking);
    // Each action is confirmed on its own: only a "Deny" is kept.
    if (self && answer == ConsentAnswer::denied)
        remember(origin, answer, ConsentRequest::Kind::act);
    co_return answer;
}

void OriginConsent::remember(const std::string& origin, ConsentAnswer answer, ConsentRequest::Kind kind)
{
    // Unanswered, busy and opaque origins leave the sets untouched.
    if (!isPersonsAnswer(answer) || isOpaqueOrigin(origin))
        return;
    if (answer == ConsentAnswer::allowed) {
        // An Allow given to an action is dropped; the signal fires only when the origin is newly
        // allowed.
        if (kind == ConsentRequest::Kind::identify && allowed_.insert(origin).second)
            emit answersChanged();
        return;
    }
    // A page that was told no does not put the question again for the rest of the session.
    allowed_.erase(origin);
    // Erasing the Allow first keeps this origin out of both sets at once. The prompt is told so
    // that questions of the origin still waiting unseen end as denied.
    const bool added = denied_.insert(origin).second;
    if (prompt_)
        prompt_->settleOrigin(origin, answer);
    if (added)
        emit answersChanged();
}

QCoro::Task<ConsentAnswer> OriginConsent::ask(ConsentRequest request)
{
    const std::shared_ptr<RequestPeer> peer = request.peer;
    const auto left = [&peer] { return peer && peer->hasLeft(); };
    if (left())
        co_return ConsentAnswer::unanswered;
    if (!prompt_) {
        AppLogger::shared().error("Refused " + request.action + " from " + request.origin + ": nobody to ask");
        co_return ConsentAnswer::unanswered;
    }
    const std::string site = pageSite(request.origin);
    const auto held = waitingBySite_.find(site);
    // mine is this site's waiting count, and sites counts this site too when it has none yet.
    // Example: two other sites waiting and none here gives mine 0 and sites 3, checked against
    // waiting_ plus one.
    const std::size_t mine = held == waitingBySite_.end() ? 0 : held->second;
    const std::size_t sites = waitingBySite_.size() + (mine == 0 ? 1 : 0);
    if (!waitingShares.admits(mine, waiting_, 1, sites)) {
        AppLogger::shared().error(
            "Refused " + request.action + " from " + request.origin + ": too many questions wait for the user");
        co_return ConsentAnswer::busy;
    }
    QPointer<OriginConsent> self(this);
    // The counts rise before the await so that questions raised meanwhile see this one; they come
    // down only if the object survived.
    ++waiting_;
    ++waitingBySite_[site];
    // Origin and action are copied because request is moved into the prompt below.
    const std::string origin = request.origin;
    const std::string action = request.action;
    ConsentAnswer answer = ConsentAnswer::unanswered;
    try {
        // The deadline lives across the await, so the timeout runs for as long as the window is
        // open; a throwing prompt leaves the answer unanswered.
        const RequestPeer::DialogDeadline deadline(peer, dialogTimeout_);
        auto asking = prompt_->askConsent(std::move(request));
        answer = co_await std::move(asking);
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("Consent prompt failed: ") + error.what());
    }
    if (self) {
        --waiting_;
        // A site is dropped at zero so that waitingBySite_.size() counts only sites with a
        // question waiting.
        if (const auto at = waitingBySite_.find(site); at != waitingBySite_.end() && --at->second == 0)
            waitingBySite_.erase(at);
    }
    // A peer that left or timed out overrides even a button press: the page gets unanswered.
    if (left()) {
        AppLogger::shared().info("Withdrew the question about " + action + " from " + origin
            + (peer->timedOut() ? ": nobody answered it in time" : ": the page left"));
        co_return ConsentAnswer::unanswered;
    }
    const char* said = answer == ConsentAnswer::allowed ? "User allowed "
        : answer == ConsentAnswer::denied               ? "User denied "
                                                        : "No answer from the user about ";
    AppLogger::shared().info(said + action + " from " + origin);
    co_return answer;
}

} // namespace orvo

#include "moc_OriginConsent.cpp"
