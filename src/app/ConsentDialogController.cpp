#include "app/ConsentDialogController.h"

#include "app/AppearanceSettings.h"
#include "l10n/LanguageService.h"
#include "token/RequestPeer.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPushButton>
#include <QTimer>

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
            question->promise.addResult(false);
            question->promise.finish();
        }
    }
    if (window_) {
        window_->disconnect(this);
        delete window_.data();
    }
}

QCoro::Task<bool> ConsentDialogController::askConsent(ConsentRequest request)
{
    const std::shared_ptr<RequestPeer> peer = request.peer;
    RequestPeer::DialogTurn turn;
    if (peer) {
        // One question per connection in the queue; the connection's next one waits for it.
        auto taking = RequestPeer::takeDialogTurn(peer);
        turn = co_await std::move(taking);
        if (!turn)
            co_return false;
    }
    QPointer<ConsentDialogController> self(this);
    if (!self)
        co_return false;
    auto question = std::make_shared<Question>();
    question->request = std::move(request);
    question->promise.start();
    QFuture<bool> answer = question->promise.future();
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
    co_return answer.resultCount() > 0 && answer.result();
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
    const QString text = (request.kind == ConsentRequest::Kind::identify
            ? LanguageService::text(
                "The page %1 asks to read your token serial numbers, certificates and the computer's network "
                "addresses.")
                  .arg(origin)
            : LanguageService::text("The page %1 asks to perform \"%2\" on your computer.")
                  .arg(origin, QString::fromStdString(request.action)));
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
    connect(box, &QMessageBox::buttonClicked, this,
        [question, allow](QAbstractButton* clicked) { question->allowed = clicked == allow; });
    // However the window ends (a button, its close button, the peer leaving, or deleted outright);
    // closing it without a button counts as "Deny".
    const auto ended = [this, question] { finish(question, question->allowed); };
    connect(box, &QDialog::finished, this, ended);
    connect(box, &QObject::destroyed, this, ended);
    box->open();
    emit dialogShown(box);
}

void ConsentDialogController::finish(const std::shared_ptr<Question>& question, bool allowed)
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
    question->promise.addResult(allowed);
    question->promise.finish();
    emit answered();
}

void ConsentDialogController::withdraw(const std::shared_ptr<Question>& question)
{
    if (question->answered)
        return;
    if (!queue_.empty() && queue_.front() == question && window_) {
        // Its window closes as a "Deny".
        question->allowed = false;
        window_->reject();
        return;
    }
    finish(question, false);
}

} // namespace orvo
