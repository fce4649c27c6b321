#include "app/ConsentDialogController.h"

#include "app/AppearanceSettings.h"
#include "l10n/LanguageService.h"
#include "token/RequestPeer.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPushButton>
#include <QTimer>
#include <vector>

namespace orvo
{

namespace
{

} // namespace

ConsentDialogController::ConsentDialogController(QObject* parent)
    : QObject(parent)
{
}

ConsentDialogController::~ConsentDialogController()
{
    // Nobody may stay suspended on a controller that is gone.
    for (const auto& question : std::exchange(queue_, {})) {
        if (!question->answered) {
            question->answered = true;
            question->promise.addResult(ConsentAnswer::unanswered);
            question->promise.finish();
        }
    }
    if (window_) {
        window_->disconnect(this);
        delete window_.data();
    }
}

QCoro::Task<ConsentAnswer> ConsentDialogController::askConsent(ConsentRequest request)
{
    const std::shared_ptr<RequestPeer> peer = request.peer;
    RequestPeer::DialogTurn turn;
    if (peer) {
        // One question per connection in the queue; the connection's next one waits for it.
        auto taking = RequestPeer::takeDialogTurn(peer);
        turn = co_await std::move(taking);
        if (!turn)
            co_return ConsentAnswer::unanswered;
    }
    QPointer<ConsentDialogController> self(this);
    if (!self)
        co_return ConsentAnswer::unanswered;
    auto question = std::make_shared<Question>();
    question->request = std::move(request);
    question->promise.start();
    QFuture<ConsentAnswer> answer = question->promise.future();
    queue_.push_back(question);
    QMetaObject::Connection leaving;
    if (peer) {
        std::weak_ptr<Question> waiting = question;
        leaving = connect(peer.get(), &RequestPeer::left, this, [this, waiting] {
            if (const auto withdrawn = waiting.lock())
                withdraw(withdrawn);
        });
    }
    if (queue_.size() == 1)
        show(question);
    co_await answer;
    QObject::disconnect(leaving);
    co_return answer.resultCount() > 0 ? answer.result() : ConsentAnswer::unanswered;
}

void ConsentDialogController::settleOrigin(const std::string& origin, ConsentAnswer answer)
{
    // Not the open window: it is the user's to close.
    const std::vector<std::shared_ptr<Question>> waiting(queue_.begin(), queue_.end());
    for (const auto& question : waiting) {
        if (question->request.origin == origin && !(window_ && question == queue_.front()))
            finish(question, answer);
    }
}

void ConsentDialogController::showNext()
{
    if (!window_ && !queue_.empty())
        show(queue_.front());
}

void ConsentDialogController::show(const std::shared_ptr<Question>& question)
{
    const ConsentRequest& request = question->request;
    const QString origin = QString::fromStdString(request.origin);
    // In the user's language; one pass of arg(), so a page whose name holds "%2" cannot move the command.
    const std::string& words = request.description.empty() ? request.action : request.description;
    const QString text = LanguageService::text("The page %1 asks to %2.")
                             .arg(origin, LanguageService::text(words));
    auto* box = new QMessageBox(QMessageBox::Question, LanguageService::text("Allow this page?"), text);
    // The origin is the page's own text: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    applyAppearance(*box);
    QPushButton* allow = box->addButton(LanguageService::text("Allow"), QMessageBox::AcceptRole);
    allow->setObjectName("allowButton");
    QPushButton* deny = box->addButton(LanguageService::text("Deny"), QMessageBox::RejectRole);
    deny->setObjectName("denyButton");
    box->setDefaultButton(deny);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    window_ = box;
    connect(box, &QMessageBox::buttonClicked, this, [question, allow, deny](QAbstractButton* clicked) {
        if (clicked == allow)
            question->clicked = ConsentAnswer::allowed;
        else if (clicked == deny)
            question->clicked = ConsentAnswer::denied;
    });
    // However the window ends (a button, its close button, the peer leaving, or deleted outright);
    // closing it without a button is no answer, and nothing is kept for the page.
    const auto ended = [this, question] { finish(question, question->clicked); };
    connect(box, &QDialog::finished, this, ended);
    connect(box, &QObject::destroyed, this, ended);
    box->open();
    emit dialogShown(box);
}

void ConsentDialogController::finish(const std::shared_ptr<Question>& question, ConsentAnswer answer)
{
    if (question->answered)
        return;
    question->answered = true;
    if (!queue_.empty() && queue_.front() == question) {
        window_ = nullptr;
        queue_.pop_front();
        QTimer::singleShot(0, this, [this] { showNext(); });
    } else {
        std::erase(queue_, question);
    }
    question->promise.addResult(answer);
    question->promise.finish();
    emit answered();
}

void ConsentDialogController::withdraw(const std::shared_ptr<Question>& question)
{
    if (question->answered)
        return;
    if (!queue_.empty() && queue_.front() == question && window_) {
        // Its window closes unanswered.
        question->clicked = ConsentAnswer::unanswered;
        window_->reject();
        return;
    }
    finish(question, ConsentAnswer::unanswered);
}

} // namespace orvo
