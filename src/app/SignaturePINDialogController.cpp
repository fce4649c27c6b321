#include "app/SignaturePINDialogController.h"

#include "app/AppearanceSettings.h"
#include "app/StatusBarManager.h"
#include "core/Log.h"
#include "l10n/LanguageService.h"

#include <QCloseEvent>
#include <QCoro/QCoroFuture>
#include <QFontMetrics>
#include <QFrame>
#include <QIcon>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>

namespace orvo
{

namespace
{

QString text(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

QString localized(std::string_view key)
{
    return text(LanguageService::shared().localized(key));
}

// The origin in `room` pixels: whole when it fits; else the scheme, an ellipsis and as much of
// the end of the host (the domain that tells who it is) and the port as fits.
QString shortenedOrigin(const QString& origin, const QFontMetrics& metrics, int room)
{
    if (metrics.horizontalAdvance(origin) <= room)
        return origin;
    const qsizetype afterScheme = origin.indexOf(QStringLiteral("://"));
    const QString scheme = afterScheme < 0 ? QString() : origin.left(afterScheme + 3);
    const QString rest = origin.mid(scheme.size());
    return scheme + metrics.elidedText(rest, Qt::ElideLeft, room - metrics.horizontalAdvance(scheme));
}

constexpr int dialogWidth = 340;
constexpr int dialogPadding = 24;

QLabel* symbolLabel(const char* name, int side)
{
    loadShellResources();
    auto* label = new QLabel;
    label->setPixmap(QIcon(QStringLiteral(":/status-symbols/") + QLatin1String(name) + QStringLiteral(".svg"))
                         .pixmap(QSize(side, side)));
    label->setFixedSize(side, side);
    return label;
}

// The dialog's window. Closing it with its close button reports through `onClose` unless the
// controller closes it itself. Its width is fixed; its height follows what it shows, so that
// the error row never squeezes the texts above it.
class SignaturePINWindow : public QWidget
{
public:
    std::function<void()> onClose;
    std::function<void(PINInputResult)> onComplete;

    explicit SignaturePINWindow(const PINRequestContext& context)
        : QWidget(nullptr,
            Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                | Qt::WindowCloseButtonHint)
    {
        setWindowTitle(QStringLiteral("PIN Verification"));
        setAttribute(Qt::WA_DeleteOnClose, false);
        applyAppearance(*this);

        auto* root = new QVBoxLayout(this);
        root->setSpacing(20);
        root->setContentsMargins(dialogPadding, dialogPadding, dialogPadding, dialogPadding);

        auto* header = new QVBoxLayout;
        header->setSpacing(8);
        header->setContentsMargins(0, 16, 0, 0);
        auto* signature = symbolLabel("signature", 40);
        signature->setObjectName(QStringLiteral("signatureSymbol"));
        header->addWidget(signature, 0, Qt::AlignHCenter);
        auto* title = new QLabel(localized("PIN Required"));
        title->setObjectName(QStringLiteral("titleLabel"));
        title->setAlignment(Qt::AlignCenter);
        title->setWordWrap(true);
        title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
        const bool importing = context.purpose == PINRequestContext::Purpose::certificateImport;
        auto* subtitle = new QLabel(localized(
            importing ? "Enter PIN to write the certificate to the token" : "Enter PIN to sign the document"));
        subtitle->setObjectName(QStringLiteral("subtitleLabel"));
        subtitle->setWordWrap(true);
        subtitle->setAlignment(Qt::AlignCenter);
        // A grey that keeps 4.5:1 on the light and on the dark window; plain "gray" has neither.
        const bool dark = palette().color(QPalette::Window).lightness() < 128;
        subtitle->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;")
                                    .arg(dark ? QStringLiteral("#a0a0a5") : QStringLiteral("#646464")));
        header->addWidget(title);
        header->addWidget(subtitle);
        if (!context.origin.empty()) {
            // A page the user has not trusted: say which one is asking, on a line of its own that
            // is never broken inside the host name. Too long a name loses its middle, never its
            // scheme or the domain at its end; the whole name is in the tooltip.
            auto* caption = new QLabel(localized(importing ? "Import requested by" : "Signature requested by"));
            caption->setObjectName(QStringLiteral("originCaption"));
            caption->setAlignment(Qt::AlignCenter);
            caption->setWordWrap(true);
            caption->setStyleSheet(QStringLiteral("font-size: 12px;"));
            const QString origin = text(context.origin);
            auto* originLabel = new QLabel;
            originLabel->setObjectName(QStringLiteral("originLabel"));
            originLabel->setAlignment(Qt::AlignCenter);
            originLabel->setTextFormat(Qt::PlainText);
            originLabel->setWordWrap(false);
            QFont font = originLabel->font();
            font.setPixelSize(13);
            font.setBold(true);
            originLabel->setFont(font);
            const int room = dialogWidth - 2 * dialogPadding;
            originLabel->setText(shortenedOrigin(origin, QFontMetrics(font), room));
            originLabel->setToolTip(origin);
            originLabel->setAccessibleName(origin);
            header->addWidget(caption);
            header->addWidget(originLabel);
        }
        root->addLayout(header);

        auto* box = new QFrame;
        box->setObjectName(QStringLiteral("pinBox"));
        box->setStyleSheet(
            QStringLiteral("QFrame#pinBox { border: 1px solid rgba(128,128,128,77); border-radius: 8px; }"));
        auto* boxRow = new QHBoxLayout(box);
        boxRow->setContentsMargins(12, 12, 12, 12);
        pinField_ = new QLineEdit;
        pinField_->setObjectName(QStringLiteral("pinField"));
        pinField_->setEchoMode(QLineEdit::Password);
        pinField_->setPlaceholderText(localized("Enter PIN"));
        pinField_->setFrame(false);
        pinField_->setStyleSheet(QStringLiteral("font-size: 14px; border: none; background: transparent;"));
        auto* eye = new QToolButton;
        eye->setObjectName(QStringLiteral("eyeButton"));
        eye->setCheckable(true);
        eye->setAutoRaise(true);
        // A drawn symbol: an emoji glyph is missing from many desktops' fonts.
        loadShellResources();
        const QIcon shown(QStringLiteral(":/status-symbols/eye.slash.svg"));
        const QIcon hidden(QStringLiteral(":/status-symbols/eye.svg"));
        eye->setIcon(hidden);
        boxRow->addWidget(pinField_);
        boxRow->addWidget(eye);
        root->addWidget(box);

        errorRow_ = new QFrame;
        errorRow_->setObjectName(QStringLiteral("errorRow"));
        errorRow_->setStyleSheet(
            QStringLiteral("QFrame#errorRow { background: rgba(255,0,0,26); border-radius: 6px; }"));
        auto* errorLine = new QHBoxLayout(errorRow_);
        errorLine->setContentsMargins(10, 10, 10, 10);
        errorLine->setSpacing(8);
        auto* triangle = symbolLabel("exclamationmark.triangle.fill", 16);
        triangle->setObjectName(QStringLiteral("errorSymbol"));
        errorLabel_ = new QLabel;
        errorLabel_->setObjectName(QStringLiteral("errorLabel"));
        errorLabel_->setTextFormat(Qt::PlainText);
        errorLabel_->setWordWrap(true);
        // 4.5:1 or more over the row's pink tint: a deep red on a light window, a light one on dark.
        errorLabel_->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;")
                                       .arg(dark ? QStringLiteral("#ff7d75") : QStringLiteral("#b40012")));
        errorLine->addWidget(triangle, 0, Qt::AlignVCenter);
        errorLine->addWidget(errorLabel_, 1);
        errorRow_->hide();
        root->addWidget(errorRow_);

        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(12);
        buttons->setContentsMargins(0, 8, 0, 0);
        auto* cancel = new QPushButton(localized("Cancel"));
        cancel->setObjectName(QStringLiteral("cancelButton"));
        cancel->setAutoDefault(false);
        confirm_ = new QPushButton(localized("Confirm"));
        confirm_->setObjectName(QStringLiteral("confirmButton"));
        // The highlighted default; Return in the field confirms through the field itself.
        confirm_->setAutoDefault(false);
        confirm_->setDefault(true);
        confirm_->setEnabled(false);
        for (auto* button : { cancel, confirm_ }) {
            button->setMinimumHeight(32);
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        }
        confirm_->setStyleSheet(QStringLiteral(
            "QPushButton { background: #0a84ff; color: white; border: none; border-radius: 6px; "
            "padding: 6px 12px; font-weight: bold; }"
            "QPushButton:hover { background: #0070e0; }"
            "QPushButton:disabled { background: rgba(10,132,255,90); color: rgba(255,255,255,200); }"));
        buttons->addWidget(cancel);
        buttons->addWidget(confirm_);
        root->addLayout(buttons);

        QObject::connect(eye, &QToolButton::toggled, this, [this, eye, shown, hidden](bool visible) {
            pinField_->setEchoMode(visible ? QLineEdit::Normal : QLineEdit::Password);
            eye->setIcon(visible ? shown : hidden);
        });
        QObject::connect(pinField_, &QLineEdit::textChanged, this,
            [this](const QString& value) { confirm_->setEnabled(!value.isEmpty() && !verifying_); });
        QObject::connect(pinField_, &QLineEdit::returnPressed, this, [this] { confirmAction(); });
        QObject::connect(confirm_, &QPushButton::clicked, this, [this] { confirmAction(); });
        QObject::connect(cancel, &QPushButton::clicked, this, [this] { complete(PINInputResult::cancelled()); });
        fitHeight();
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        event->accept();
        // A copy: the handler clears onClose while it runs.
        if (const auto handler = onClose)
            handler();
    }

private:
    void confirmAction()
    {
        const QString pin = pinField_->text();
        if (pin.isEmpty()) {
            errorLabel_->setText(localized("Please enter PIN"));
            errorRow_->show();
            fitHeight();
            return;
        }
        verifying_ = true;
        confirm_->setEnabled(false);
        errorRow_->hide();
        complete(PINInputResult::success(pin.toStdString()));
    }

    // The fixed width, and the height the layout needs at that width in its present state.
    void fitHeight()
    {
        ensurePolished();
        layout()->activate();
        int height = layout()->totalHeightForWidth(dialogWidth);
        if (height < 0)
            height = layout()->totalSizeHint().height();
        setFixedSize(dialogWidth, height);
    }

    void complete(PINInputResult result)
    {
        // A copy: the handler clears onComplete while it runs.
        if (const auto handler = onComplete)
            handler(std::move(result));
    }

    QLineEdit* pinField_ = nullptr;
    QFrame* errorRow_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* confirm_ = nullptr;
    bool verifying_ = false;
};

} // namespace

SignaturePINDialogController::SignaturePINDialogController(QObject* parent)
    : QObject(parent)
{
}

SignaturePINDialogController::~SignaturePINDialogController()
{
    // Nobody may stay suspended on a controller that is gone.
    for (auto& request : queue_) {
        if (!request->answered) {
            request->answered = true;
            request->promise.addResult(PINInputResult::cancelled());
            request->promise.finish();
        }
    }
    delete window_.data();
}

std::shared_ptr<RequestPeer> SignaturePINDialogController::originTurn(const std::string& origin)
{
    std::erase_if(originTurns_, [](const auto& entry) { return entry.second.expired(); });
    if (auto held = originTurns_[origin].lock())
        return held;
    auto made = std::make_shared<RequestPeer>();
    originTurns_[origin] = made;
    return made;
}

QCoro::Task<PINInputResult> SignaturePINDialogController::requestPIN(PINRequestContext context)
{
    const std::shared_ptr<RequestPeer> peer = context.peer;
    RequestPeer::DialogTurn turn;
    if (peer) {
        // One dialog per connection in the queue; the connection's next request waits for it.
        auto taking = RequestPeer::takeDialogTurn(peer);
        turn = co_await std::move(taking);
        if (!turn)
            co_return PINInputResult::cancelled();
    }
    QPointer<SignaturePINDialogController> self(this);
    if (!self)
        co_return PINInputResult::cancelled();
    RequestPeer::DialogTurn pageTurn;
    if (!context.origin.empty()) {
        // One dialog per origin as well: a page with many connections queues one window, not one
        // per connection, and the user is not made to cancel them in a row.
        auto taking = RequestPeer::takeDialogTurn(originTurn(context.origin));
        pageTurn = co_await std::move(taking);
        if (!self || !pageTurn || (peer && peer->hasLeft()))
            co_return PINInputResult::cancelled();
    }
    auto request = std::make_shared<Request>();
    request->context = std::move(context);
    request->promise.start();
    QFuture<PINInputResult> answer = request->promise.future();
    queue_.push_back(request);
    QMetaObject::Connection leaving;
    if (peer) {
        std::weak_ptr<Request> waiting = request;
        leaving = connect(peer.get(), &RequestPeer::left, this, [this, waiting] {
            if (const auto withdrawn = waiting.lock())
                withdraw(withdrawn);
        });
    }
    if (queue_.size() == 1)
        showDialog(request);
    co_await answer;
    QObject::disconnect(leaving);
    co_return answer.result();
}

void SignaturePINDialogController::withdraw(const std::shared_ptr<Request>& request)
{
    if (request->answered)
        return;
    // The open window is closed as a Cancel would; one still waiting leaves the queue unseen.
    if (!queue_.empty() && queue_.front() == request) {
        handleResult(request, PINInputResult::cancelled());
        return;
    }
    std::erase(queue_, request);
    request->answered = true;
    request->promise.addResult(PINInputResult::cancelled());
    request->promise.finish();
}

void SignaturePINDialogController::showNext()
{
    if (!window_ && !queue_.empty())
        showDialog(queue_.front());
}

void SignaturePINDialogController::showDialog(const std::shared_ptr<Request>& request)
{
    Log::debug("🔐", "PIN dialog shown for", request->context.origin.empty() ? "the agent" : request->context.origin);
    auto* window = new SignaturePINWindow(request->context);
    QPointer<SignaturePINDialogController> self(this);
    window->onComplete = [self, request](PINInputResult result) {
        if (self)
            self->handleResult(request, std::move(result));
    };
    window->onClose = [self, request] {
        if (self)
            self->handleResult(request, PINInputResult::cancelled());
    };
    window_ = window;

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->show();
    window->raise();
    window->activateWindow();
    emit dialogShown(window);
}

void SignaturePINDialogController::handleResult(std::shared_ptr<Request> request, PINInputResult result)
{
    if (request->answered)
        return;
    request->answered = true;

    if (auto* window = static_cast<SignaturePINWindow*>(window_.data())) {
        // Closing below must not report a second, cancelling answer.
        window->onClose = nullptr;
        window->onComplete = nullptr;
        window->close();
        window->deleteLater();
        window_ = nullptr;
    }
    if (!queue_.empty() && queue_.front() == request)
        queue_.pop_front();

    // The caller resumes from the event loop, after the window has gone.
    request->promise.addResult(std::move(result));
    request->promise.finish();
    QTimer::singleShot(0, this, [this] { showNext(); });
}

} // namespace orvo
