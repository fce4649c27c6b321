// The floating window that asks the user for a signing PIN, one request at a time.
#pragma once

#include "token/PINPrompt.h"
#include "token/RequestPeer.h"
#include "token/TokenMonitorService.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace orvo
{

class SignaturePINDialogController : public QObject, public PINPrompt
{
    Q_OBJECT
public:
    explicit SignaturePINDialogController(QObject* parent = nullptr);
    ~SignaturePINDialogController() override;

    // Opens the window (or queues behind the open one) and answers `success` with the text as
    // typed, or `cancelled` for the Cancel button or a closed window. Never fails, never times out.
    // A request whose peer leaves is answered `cancelled`: its window closes, or it leaves the
    // queue unseen. Of one connection, one request is in the queue at a time. A context with
    // `foundBeforePIN` opens a window that says it, with no PIN field and only Close; closed, it
    // answers `pinLocked` for a lock.
    QCoro::Task<PINInputResult> requestPIN(PINRequestContext context = {}) override;

    // The open window, or nullptr. Its children are named "subtitleLabel", "pinField", "eyeButton",
    // "errorLabel", "originLabel", "waitingLabel", "cancelButton" and "confirmButton". It ignores
    // keys and clicks for its first moments (`DialogInputGuard`), and then has the property
    // "acceptsInput" set.
    QWidget* currentWindow() const { return window_; }
    // Requests waiting behind the open one.
    std::size_t queuedRequests() const { return queue_.size() - (!queue_.empty() && queue_.front() == shown_ ? 1 : 0); }

    // The token in the slot was pulled out: a dialog asking for its PIN stops asking at once,
    // answers `tokenRemoved` and says why until the user closes it.
    void tokenRemoved(std::uint64_t slotID);
    // Hears of removed tokens from the monitor. `serviceText`: why no token can be reached while
    // the smart-card service does not run (null while it runs), said instead of a removal, since
    // its stop takes every token off the list.
    void followTokens(const TokenMonitorService& monitor, std::function<const char*()> serviceText = {});

signals:
    void dialogShown(QWidget* window);

private:
    struct Request {
        PINRequestContext context;
        QPromise<PINInputResult> promise;
        bool answered = false;
    };

    void showNext();
    // The open window's line that says how many requests wait behind it.
    void showWaiting();
    // The request's peer left: answered `cancelled` and out of the queue, its window closed.
    void withdraw(const std::shared_ptr<Request>& request);
    void showDialog(const std::shared_ptr<Request>& request);
    // Delivers the answer of the open window once; later answers for it are dropped.
    // Closes the request's window, if open, then answers it if it is not answered yet.
    void handleResult(std::shared_ptr<Request> request, PINInputResult result);
    // Answers once and takes the request out of the queue; its window stays as it is.
    void answer(const std::shared_ptr<Request>& request, PINInputResult result);

    std::deque<std::shared_ptr<Request>> queue_; // front: the request the open window answers
    // The turn of each origin with a dialog open or waiting; gone once nobody holds or waits for it.
    std::map<std::string, std::weak_ptr<RequestPeer>> originTurns_;
    std::shared_ptr<RequestPeer> originTurn(const std::string& origin);
    QPointer<QWidget> window_;
    std::shared_ptr<Request> shown_; // the request the open window is for
    std::function<const char*()> serviceText_; // followTokens'
};

} // namespace orvo
