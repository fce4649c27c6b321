// The floating window that asks the user for a signing PIN, one request at a time.
#pragma once

#include "token/PINPrompt.h"
#include "token/RequestPeer.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QWidget>
#include <deque>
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
    // queue unseen. Of one connection, one request is in the queue at a time.
    QCoro::Task<PINInputResult> requestPIN(PINRequestContext context = {}) override;

    // The open window, or nullptr. Its children are named "subtitleLabel", "pinField", "eyeButton",
    // "errorLabel", "originLabel", "waitingLabel", "cancelButton" and "confirmButton". It ignores
    // keys and clicks for its first moments (`DialogInputGuard`), and then has the property
    // "acceptsInput" set.
    QWidget* currentWindow() const { return window_; }
    // Requests waiting behind the open one.
    std::size_t queuedRequests() const { return queue_.empty() ? 0 : queue_.size() - 1; }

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
    void handleResult(std::shared_ptr<Request> request, PINInputResult result);

    std::deque<std::shared_ptr<Request>> queue_; // front: the request the open window answers
    // The turn of each origin with a dialog open or waiting; gone once nobody holds or waits for it.
    std::map<std::string, std::weak_ptr<RequestPeer>> originTurns_;
    std::shared_ptr<RequestPeer> originTurn(const std::string& origin);
    QPointer<QWidget> window_;
};

} // namespace orvo
