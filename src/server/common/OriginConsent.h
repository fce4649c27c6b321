// Asks the user before a page of an origin they did not trust acts or reads who they are.
#pragma once

#include "server/common/Consent.h"
#include "server/common/ConsentTexts.h"
#include "server/common/FairShare.h"
#include "token/RequestPeer.h"
#include "token/SigningPIN.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

// What a page asks the user to let it do.
struct ConsentRequest {
    using Kind = Consent; // identify or act
    Kind kind = Kind::identify;
    std::string origin;
    std::string action; // the route or command asked for ("/crypto/getVirtualCSR"), for the log
    // The connection it came by: the question is withdrawn, or never shown, once it ends.
    std::shared_ptr<RequestPeer> peer;
    // What the page wants in the user's words, in English ("create a key and a certificate
    // request"), from the row of the route or command; the window shows it in the user's language.
    std::string description;
};

// How a question about a page ended.
enum class ConsentAnswer {
    allowed, // a person pressed "Allow"
    denied, // a person pressed "Deny"
    unanswered, // the window closed without a button, the page left, or nobody can be asked
    busy, // too many questions already wait for the user: not asked
};

// What a page is told when it may not go on.
std::string_view consentRefusalMessage(ConsentAnswer answer);

// The seam to the window that asks. Answers exactly once per call; a request made while another
// is open waits its turn. A request whose peer leaves is answered `unanswered`.
class ConsentPrompt
{
public:
    virtual ~ConsentPrompt() = default;
    virtual QCoro::Task<ConsentAnswer> askConsent(ConsentRequest request) = 0;
    // The user decided about the origin: questions of it still waiting unseen are answered so.
    virtual void settleOrigin(const std::string& origin, ConsentAnswer answer)
    {
        (void)origin;
        (void)answer;
    }
};

// Trusted requesters (local programs, trusted origins) pass at once. An untrusted origin reads
// identifying data once the user allowed that origin in the running session; every action it
// asks for is confirmed on its own. A "Deny" is kept for the session too: the origin is refused
// without asking again until the user forgets the answers. An opaque origin ("null": sandboxed
// frames, file: and data: pages) names no site, so nothing is kept for it and each request asks.
// Without a prompt, untrusted requests are refused, and so are those whose peer left.
class OriginConsent : public QObject
{
    Q_OBJECT
public:
    static constexpr std::string_view deniedMessage = consentText::denied;
    static constexpr std::string_view busyMessage = consentText::busy;
    static constexpr std::string_view unansweredMessage = consentText::unanswered;
    // Questions waiting for the user at once, shared by site (an origin's registrable domain, so
    // that subdomains or more connections do not multiply a page's share); past its share a
    // request is answered busy without asking. Two are what a page needs to identify the user and
    // have one action confirmed; a site never holds more than four. The pool and the spare room
    // are the page budget's places (PageWorkBudget::Limits), which every question's request
    // holds: a site below its least that the budget let in, taking room back if it had to, is
    // never refused here, and the queue stays bounded (at most pool + spare questions).
    static constexpr FairShare waitingShares { .pool = 16, .most = 4, .least = 2, .spare = 16 };

    explicit OriginConsent(ConsentPrompt* prompt = nullptr, QObject* parent = nullptr);
    void setPrompt(ConsentPrompt* prompt) { prompt_ = prompt; }
    // A question nobody answers within it ends: its request's peer is marked timed out
    // (RequestPeer::markTimedOut), and its transport says so. Zero: never.
    void setDialogTimeout(std::chrono::milliseconds after) { dialogTimeout_ = after; }

    // `action` names the route or command for the log; `words` are its row's consent words, which
    // the dialog shows (the action itself when it has none).
    QCoro::Task<ConsentAnswer> mayIdentify(SigningRequester requester, std::string action, std::string words = {});
    QCoro::Task<ConsentAnswer> mayAct(SigningRequester requester, std::string action, std::string words = {});

    // Origins allowed to read identifying data in this session.
    bool isAllowed(const std::string& origin) const { return allowed_.contains(origin); }
    // Whether the requester may learn whether the user is logged in: a trusted one, or a page the
    // user allowed to identify them. Without a consent service only trusted requesters may.
    static bool mayReadLoginState(const SigningRequester& requester, const OriginConsent* consent)
    {
        return requester.trusted || (consent && consent->isAllowed(requester.origin));
    }
    // Origins the user denied in this session.
    bool isDenied(const std::string& origin) const { return denied_.contains(origin); }
    // Forgets every "Allow" and "Deny" of the session (the settings screen).
    void forgetAnswers();
    // An origin's kept answer: its next request asks again. False when none was kept.
    bool forgetOrigin(const std::string& origin);

    // What the session keeps, by origin in order: whether the origin was allowed or denied.
    struct KeptAnswer {
        std::string origin;
        bool allowed;
        bool operator==(const KeptAnswer&) const = default;
    };
    std::vector<KeptAnswer> keptAnswers() const;

    // "null", or an origin with no host of its own (file:, data:).
    static bool isOpaqueOrigin(std::string_view origin);

signals:
    void answersChanged();

private:
    QCoro::Task<ConsentAnswer> ask(ConsentRequest request);
    // The answer had without asking: a trusted requester is allowed; an origin's kept "Deny"
    // refuses it, and its kept "Allow" lets it identify the user. None for an opaque origin.
    std::optional<ConsentAnswer> knownAnswer(const SigningRequester& requester, ConsentRequest::Kind kind) const;
    // Keeps a person's answer for the origin (none for an opaque one) and settles its other
    // waiting questions.
    void remember(const std::string& origin, ConsentAnswer answer, ConsentRequest::Kind kind);

    ConsentPrompt* prompt_;
    std::chrono::milliseconds dialogTimeout_ = defaultDialogTimeout;
    std::set<std::string> allowed_;
    std::set<std::string> denied_;
    std::size_t waiting_ = 0;
    std::map<std::string, std::size_t> waitingBySite_; // sites with a question waiting
    // Identify questions on screen or waiting, per origin: a second request of the origin waits
    // for the same answer instead of raising a second window.
    struct Pending;
    std::map<std::string, std::shared_ptr<Pending>> identifying_;
};

} // namespace orvo
