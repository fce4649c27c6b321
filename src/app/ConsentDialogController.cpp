#include "app/ConsentDialogController.h"

#include "l10n/LanguageService.h"
#include "token/RequestPeer.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPushButton>
#include <QTimer>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvo
{

namespace
{

// The "%@" marks of a translated text filled in order. Only the text's own marks are filled: an
// origin that holds "%@" itself stays as the page sent it.
std::string filled(std::string_view text, std::initializer_list<std::string_view> values)
{
    std::string out;
    auto value = values.begin();
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t mark = text.find("%@", at);
        if (mark == std::string_view::npos || value == values.end()) {
            out += text.substr(at);
            break;
        }
        out += text.substr(at, mark - at);
        out += *value++;
        at = mark + 2;
    }
    return out;
}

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
    // In the user's language, as every other window; the origin and the action stay as sent.
    const auto l = [](std::string_view english) { return LanguageService::l(english); };
    const std::string said = request.kind == ConsentRequest::Kind::identify
        ? filled(l("The page %@ asks to read your token serial numbers, certificates and the computer's network "
                   "addresses."),
              { request.origin })
        : filled(l("The page %@ asks to perform \"%@\" on your computer."), { request.origin, request.action });
    auto* box = new QMessageBox(QMessageBox::Question, QString::fromStdString(l("Allow this page?")),
        QString::fromStdString(said));
    // The origin is the page's own text: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* allow = box->addButton(QString::fromStdString(l("Allow")), QMessageBox::AcceptRole);
    allow->setObjectName("allowButton");
    QPushButton* deny = box->addButton(QString::fromStdString(l("Deny")), QMessageBox::RejectRole);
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
