// The window that asks the user whether a page of an untrusted origin may go on, one at a time.
#pragma once

#include "server/common/OriginConsent.h"

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <deque>
#include <memory>
#include <string>

namespace orvo
{

class ConsentDialogController : public QObject, public ConsentPrompt
{
    Q_OBJECT
public:
    explicit ConsentDialogController(QObject* parent = nullptr);
    ~ConsentDialogController() override;

    // Opens the window naming the origin and what it asks (or waits behind the open one);
    // `allowed` or `denied` for the button pressed, `unanswered` for a window closed otherwise.
    // A question whose peer leaves is answered `unanswered`: its window closes, or it leaves the
    // queue unseen. Of one connection, one question is in the queue at a time.
    QCoro::Task<ConsentAnswer> askConsent(ConsentRequest request) override;
    // Questions of the origin waiting behind the open window take the user's answer unseen.
    void settleOrigin(const std::string& origin, ConsentAnswer answer) override;

    // The open window, or nullptr. Its children are named "titleLabel", "originLabel" (the origin
    // block), "questionLabel", "waitingLabel", "allowButton" and "denyButton" (the default). It
    // ignores keys and clicks for its first moments (`DialogInputGuard`), and then has the
    // property "acceptsInput" set.
    QDialog* currentWindow() const { return window_; }
    // Questions waiting behind the open one: sites take turns, so that one site's many questions
    // do not all come before another's one.
    std::size_t queuedQuestions() const { return queue_.empty() ? 0 : queue_.size() - 1; }

signals:
    void dialogShown(QDialog* window);
    void answered();

private:
    struct Question {
        ConsentRequest request;
        std::string site; // the page's site: sites take turns in the queue
        QPromise<ConsentAnswer> promise;
        ConsentAnswer clicked = ConsentAnswer::unanswered; // the button pressed in its window
        bool answered = false;
    };

    void showNext();
    void show(const std::shared_ptr<Question>& question);
    // The open window's line that says how many questions wait behind it.
    void showWaiting();
    // Answers once and takes the question out of the queue; the next is shown from the event loop.
    void finish(const std::shared_ptr<Question>& question, ConsentAnswer answer);
    // The question's peer left: its window closes as a "Deny", or it leaves the queue unseen.
    void withdraw(const std::shared_ptr<Question>& question);

    std::deque<std::shared_ptr<Question>> queue_; // front: the question the open window asks
    QPointer<QDialog> window_;
};

} // namespace orvo
