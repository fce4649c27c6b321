#include "app/SignaturePINDialogController.h"

#include "app/StatusBarManager.h"
#include "l10n/LanguageService.h"

#include <QCloseEvent>
#include <QCoro/QCoroFuture>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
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

// The dialog's window. Closing it with its close button reports through `onClose` unless the
// controller closes it itself.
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
        setFixedSize(340, 280);
        setAttribute(Qt::WA_DeleteOnClose, false);

        auto* root = new QVBoxLayout(this);
        root->setSpacing(20);
        root->setContentsMargins(24, 24, 24, 24);

        auto* header = new QVBoxLayout;
        header->setSpacing(8);
        auto* title = new QLabel(localized("PIN Required"));
        title->setAlignment(Qt::AlignCenter);
        title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
        const bool importing = context.purpose == PINRequestContext::Purpose::certificateImport;
        auto* subtitle = new QLabel(localized(
            importing ? "Enter PIN to write the certificate to the token" : "Enter PIN to sign the document"));
        subtitle->setObjectName(QStringLiteral("subtitleLabel"));
        subtitle->setWordWrap(true);
        subtitle->setAlignment(Qt::AlignCenter);
        subtitle->setStyleSheet(QStringLiteral("font-size: 13px; color: gray;"));
        header->addWidget(title);
        header->addWidget(subtitle);
        if (!context.origin.empty()) {
            // A page the user has not trusted: say which one is asking.
            auto* origin = new QLabel(text(LanguageService::format(
                LanguageService::shared().localized(importing ? "Import requested by %@" : "Signature requested by %@"),
                context.origin)));
            origin->setObjectName(QStringLiteral("originLabel"));
            origin->setAlignment(Qt::AlignCenter);
            origin->setWordWrap(true);
            origin->setTextFormat(Qt::PlainText);
            origin->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold;"));
            header->addWidget(origin);
        }
        root->addLayout(header);

        auto* box = new QFrame;
        box->setStyleSheet(QStringLiteral("QFrame { border: 1px solid rgba(128,128,128,77); border-radius: 8px; }"));
        auto* boxRow = new QHBoxLayout(box);
        boxRow->setContentsMargins(12, 12, 12, 12);
        pinField_ = new QLineEdit;
        pinField_->setObjectName(QStringLiteral("pinField"));
        pinField_->setEchoMode(QLineEdit::Password);
        pinField_->setPlaceholderText(localized("Enter PIN"));
        pinField_->setFrame(false);
        pinField_->setStyleSheet(QStringLiteral("font-size: 14px; border: none;"));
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

        errorLabel_ = new QLabel;
        errorLabel_->setObjectName(QStringLiteral("errorLabel"));
        errorLabel_->setTextFormat(Qt::PlainText);
        errorLabel_->setStyleSheet(QStringLiteral(
            "font-size: 12px; color: red; padding: 10px; background: rgba(255,0,0,26); border-radius: 6px;"));
        errorLabel_->hide();
        root->addWidget(errorLabel_);

        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(12);
        auto* cancel = new QPushButton(localized("Cancel"));
        cancel->setObjectName(QStringLiteral("cancelButton"));
        cancel->setAutoDefault(false);
        confirm_ = new QPushButton(localized("Confirm"));
        confirm_->setObjectName(QStringLiteral("confirmButton"));
        confirm_->setAutoDefault(false);
        confirm_->setEnabled(false);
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
            errorLabel_->setText(QStringLiteral("Please enter PIN"));
            errorLabel_->show();
            return;
        }
        verifying_ = true;
        confirm_->setEnabled(false);
        errorLabel_->hide();
        complete(PINInputResult::success(pin.toStdString()));
    }

    void complete(PINInputResult result)
    {
        // A copy: the handler clears onComplete while it runs.
        if (const auto handler = onComplete)
            handler(std::move(result));
    }

    QLineEdit* pinField_ = nullptr;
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

QCoro::Task<PINInputResult> SignaturePINDialogController::requestPIN(PINRequestContext context)
{
    auto request = std::make_shared<Request>();
    request->context = std::move(context);
    request->promise.start();
    QFuture<PINInputResult> answer = request->promise.future();
    queue_.push_back(request);
    if (queue_.size() == 1)
        showDialog(request);
    co_await answer;
    co_return answer.result();
}

void SignaturePINDialogController::showNext()
{
    if (!window_ && !queue_.empty())
        showDialog(queue_.front());
}

void SignaturePINDialogController::showDialog(const std::shared_ptr<Request>& request)
{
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
