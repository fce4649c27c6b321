#include "ui/shell/ConsentDialogController.h"

#include "app/ClassicAppInfo.h"
#include "core/OriginDisplay.h"
#include "l10n/LanguageService.h"
#include "token/RequestPeer.h"
#include "ui/shell/DialogInputGuard.h"
#include "ui/shell/DialogQueue.h"
#include "ui/shell/OriginBlock.h"
#include "ui/shell/TypingElsewhere.h"
#include "ui/shell/WindowAppearance.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace orvo
{

namespace
{

// The consent window's colours, 4.5:1 on the light and on the dark window.
struct ConsentInk {
    QString text, secondary, focusRing;
};

ConsentInk consentInk(const QWidget& box)
{
    const bool dark = box.palette().color(QPalette::Window).lightness() < 128;
    return { dark ? QStringLiteral("#f2f2f7") : QStringLiteral("#1c1c1e"),
        dark ? QStringLiteral("#a0a0a5") : QStringLiteral("#646464"),
        box.palette().color(QPalette::Highlight).lighter(dark ? 150 : 100).name() };
}

// The title and who asks, as the PIN dialog shows it: whole, the deciding part in bold on its own
// line. Answers the origin's block, whose lines set the window's width.
OriginBlock* addConsentHeader(
    QVBoxLayout& column, const QString& heading, const std::string& originText, const ConsentInk& colours, int room)
{
    const QString& ink = colours.text;
    const QString& secondary = colours.secondary;
    auto* title = new QLabel(heading);
    title->setObjectName(QStringLiteral("titleLabel"));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; color: %1;").arg(ink));
    column.addWidget(title);
    auto* caption = new QLabel(LanguageService::text("Request from"));
    caption->setObjectName(QStringLiteral("originCaption"));
    caption->setAlignment(Qt::AlignCenter);
    caption->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(secondary));
    column.addWidget(caption);
    auto* origin = new OriginBlock(originText, room);
    for (auto* label : origin->findChildren<QLabel*>())
        label->setStyleSheet(QStringLiteral("color: %1;").arg(ink));
    column.addWidget(origin);
    return origin;
}

// A centred line of the question, wrapped; plain text, since the page's words may be in it.
QLabel* questionLine(const char* name, const QString& text, const QString& style)
{
    auto* line = new QLabel(text);
    line->setObjectName(QLatin1String(name));
    line->setTextFormat(Qt::PlainText);
    line->setWordWrap(true);
    line->setAlignment(Qt::AlignCenter);
    line->setStyleSheet(style);
    return line;
}

// What the page asks for and what the answer gives, then the line of requests waiting behind.
void addConsentQuestion(QVBoxLayout& column, const ConsentRequest& request, bool once, const ConsentInk& colours)
{
    const QString& ink = colours.text;
    const QString& secondary = colours.secondary;
    // What the page asks for, in the user's words (the request's description, else its action);
    // the page's own text never becomes markup.
    const std::string& words = request.description.empty() ? request.action : request.description;
    const QString asked = LanguageService::text("This page asks to %1.").arg(LanguageService::text(words));
    column.addWidget(questionLine("questionLabel", asked, QStringLiteral("font-size: 13px; color: %1;").arg(ink)));
    // What the answer gives and for how long, which the page's own words may not say.
    const QString scope = LanguageService::text(once
            ? "This confirms this one action only; the page asks again next time."
            : "If you allow, this page may read your token serial numbers, the computer's network (MAC) addresses "
              "and your certificate lists until the agent quits.");
    column.addWidget(questionLine("scopeLabel", scope, QStringLiteral("font-size: 12px; color: %1;").arg(secondary)));
    auto* waiting = new QLabel;
    waiting->setObjectName(QStringLiteral("waitingLabel"));
    waiting->setAlignment(Qt::AlignCenter);
    waiting->setWordWrap(true);
    waiting->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; color: %1;").arg(ink));
    waiting->hide();
    column.addWidget(waiting);
}

struct ConsentButtons {
    QPushButton* allow;
    QPushButton* deny;
    QWidget* row; // both, disabled together while the window is new
    QLabel* quietNote; // says so meanwhile
    QLabel* heldNote; // says that typing meant for another window is ignored, and how to answer
};

ConsentButtons addConsentButtons(QDialog& box, QVBoxLayout& column, const ConsentInk& colours)
{
    const QString& ink = colours.text;
    const QString& focusRing = colours.focusRing;
    // Typing meant for another window reached the question: said until the person answers, since
    // no key does now (Return or a space of a chat line would press a button).
    auto* heldNote = new QLabel(LanguageService::text(
        "Typing meant for another window reached this question and was ignored. Click Allow or Deny to answer."));
    heldNote->setObjectName(QStringLiteral("heldNote"));
    heldNote->setAlignment(Qt::AlignCenter);
    heldNote->setWordWrap(true);
    heldNote->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; color: %1;").arg(ink));
    heldNote->hide();
    column.addWidget(heldNote);
    auto* quietNote = new QLabel(LanguageService::text("Keys and clicks are taken in a moment."));
    quietNote->setObjectName(QStringLiteral("quietNote"));
    quietNote->setAlignment(Qt::AlignCenter);
    quietNote->setWordWrap(true);
    quietNote->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(colours.secondary));
    column.addWidget(quietNote);
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("buttonRow"));
    auto* buttons = new QHBoxLayout(row);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(12);
    auto* deny = new QPushButton(LanguageService::text("Deny"));
    deny->setObjectName(QStringLiteral("denyButton"));
    auto* allow = new QPushButton(LanguageService::text("Allow"));
    allow->setObjectName(QStringLiteral("allowButton"));
    // Deny is the default, so Return refuses while no button has the focus; a focused button is
    // what Return presses (both are "auto default"). Escape and a closed window are no answer.
    allow->setAutoDefault(true);
    deny->setAutoDefault(true);
    deny->setDefault(true);
    deny->setStyleSheet(QStringLiteral(
        "QPushButton { background: #0a60c8; color: white; border: 2px solid transparent; border-radius: 6px; "
        "padding: 6px 16px; font-weight: bold; } QPushButton:focus { border: 2px solid %1; }"
        // Disabled (the window's first moments): no fill and a dashed outline, its words 4.5:1.
        "QPushButton:disabled { background: transparent; color: %2; border: 1px dashed rgba(128,128,128,160); }")
                            .arg(focusRing, colours.secondary));
    // Found by its outline alone (no fill): the outline in the secondary ink, 3:1 or more.
    allow->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: 1px solid %3; border-radius: 6px; padding: 6px 16px; }"
                       "QPushButton:focus { border: 2px solid %2; }"
                       "QPushButton:disabled { color: %3; border: 1px dashed rgba(128,128,128,160); }")
            .arg(ink, focusRing, colours.secondary));
    for (auto* button : { deny, allow }) {
        button->setMinimumHeight(32);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    buttons->addWidget(allow);
    buttons->addWidget(deny);
    column.addWidget(row);
    box.setTabOrder(deny, allow);
    return { allow, deny, row, quietNote, heldNote };
}

// The height the column needs at the window's width, in its present state.
void fitConsentHeight(QWidget& box)
{
    auto* column = box.layout();
    column->activate();
    const int height = column->totalHeightForWidth(box.width());
    box.setFixedSize(box.width(), height > 0 ? height : column->totalSizeHint().height());
}

// Where a question of `site` joins the queue so that sites take turns: before the first question
// of a later round than its own (the open one, at the front, keeps its place).
template <typename Queue> std::size_t roundRobinPlace(const Queue& queue, const std::string& site)
{
    const auto mine = std::size_t(
        std::count_if(queue.begin(), queue.end(), [&site](const auto& question) { return question->site == site; }));
    std::map<std::string, std::size_t> rounds;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (rounds[queue[i]->site]++ > mine && i > 0)
            return i;
    }
    return queue.size();
}

} // namespace

ConsentDialogController::ConsentDialogController(QObject* parent)
    : QObject(parent)
{
    // Typing in other windows is heard from the start: the first question may open amid it.
    TypingElsewhere::instance();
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
    // One question per connection in the queue; the connection's next one waits for it.
    auto waiting = waitForDialogTurn(this, peer);
    const std::optional<RequestPeer::DialogTurn> turn = co_await std::move(waiting);
    if (!turn)
        co_return ConsentAnswer::unanswered;
    auto question = std::make_shared<Question>();
    question->site = pageSite(request.origin);
    question->request = std::move(request);
    auto asking = askInTurn<ConsentAnswer>(this, queue_, question, peer, &ConsentDialogController::show,
        &ConsentDialogController::withdraw, &ConsentDialogController::showWaiting,
        roundRobinPlace(queue_, question->site));
    const std::optional<ConsentAnswer> answer = co_await std::move(asking);
    co_return answer.value_or(ConsentAnswer::unanswered);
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
    // A window of its own, not a dialog, and not kept on top: X11 window managers keep a dialog
    // that belongs to no window, or one on top, over the window a person clicked and types into.
    // A dialog without the keyboard is found again through DialogAttention instead.
    auto* box
        = new QDialog(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    box->setObjectName(QStringLiteral("consentDialog"));
    // A one-time action is not the question whose answer is kept: another title, another note.
    const bool once = request.kind == ConsentRequest::Kind::act;
    const QString heading = LanguageService::text(once ? "Confirm this action?" : "Allow this page?");
    box->setWindowTitle(ClassicAppInfo::dialogTitle(heading));
    box->setAttribute(Qt::WA_DeleteOnClose);
    applyAppearance(*box);
    const ConsentInk colours = consentInk(*box);
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                          : QRect(0, 0, 1024, 768);
    constexpr int padding = 24;
    constexpr int consentMinimumWidth = 380;
    const int room = std::max(consentMinimumWidth, screen.width() * 4 / 5) - 2 * padding;

    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(12);
    const OriginBlock* origin = addConsentHeader(*column, heading, request.origin, colours, room);
    addConsentQuestion(*column, request, once, colours);
    const auto [allow, deny, buttonRow, quietNote, heldNote] = addConsentButtons(*box, *column, colours);

    const int width = std::min(
        std::max({ consentMinimumWidth, origin->linesWidth() + 2 * padding, widthForTitle(*box) }), room + 2 * padding);
    box->ensurePolished();
    column->activate();
    const int height = column->totalHeightForWidth(width);
    box->setFixedSize(width, height > 0 ? height : column->totalSizeHint().height());

    window_ = box;
    connect(allow, &QPushButton::clicked, box, [question, box] {
        question->clicked = ConsentAnswer::allowed;
        box->accept();
    });
    // Only this button is the user's Deny; a window closed any other way is no answer.
    connect(deny, &QPushButton::clicked, box, [question, box] {
        question->clicked = ConsentAnswer::denied;
        box->reject();
    });
    // However the window ends (a button, its close button, the peer leaving, or deleted outright);
    // closing it without a button is no answer, and nothing is kept for the page.
    const auto ended = [this, question] { finish(question, question->clicked); };
    connect(box, &QDialog::finished, this, ended);
    connect(box, &QObject::destroyed, this, ended);
    deny->setFocus();
    // Keys and clicks already on their way were meant for what was there before: none is taken
    // until the window has been on screen for a moment.
    auto* guard = new DialogInputGuard(box, DialogInputGuard::quietTime(), buttonRow, quietNote);
    // Typing meant for another window was dropped, or went on elsewhere as it opened: no key answers
    // now, only a click or a screen reader's press of a button, as the words say.
    const auto sayHeld = [box, note = heldNote, denyButton = deny, guard](bool held) {
        if (held)
            note->setText(guard->heldForTypingElsewhere()
                    ? LanguageService::text("You were typing in another window as this question opened, so it "
                                            "takes no keys. Click Allow or Deny to answer.")
                    : LanguageService::text("Typing meant for another window reached this question and was "
                                            "ignored. Click Allow or Deny to answer."));
        note->setVisible(held);
        denyButton->setAccessibleDescription(held ? note->text() : QString());
        fitConsentHeight(*box);
    };
    connect(guard, &DialogInputGuard::holding, box, [sayHeld] { sayHeld(true); });
    connect(guard, &DialogInputGuard::released, box, [sayHeld] { sayHeld(false); });
    // Not modal either, for the same reason.
    box->setWindowModality(Qt::NonModal);
    box->show();
    showWaiting();
    emit dialogShown(box);
}

void ConsentDialogController::showWaiting()
{
    auto* waiting = window_ ? window_->findChild<QLabel*>(QStringLiteral("waitingLabel")) : nullptr;
    if (!waiting)
        return;
    const std::size_t behind = queuedQuestions();
    waiting->setText(behind == 0
            ? QString()
            : QString::fromStdString(LanguageService::format(
                LanguageService::l("More requests are waiting after this one: %@"), std::to_string(behind))));
    waiting->setVisible(behind > 0);
    fitConsentHeight(*window_);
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
        showWaiting();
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

#include "moc_ConsentDialogController.cpp"
