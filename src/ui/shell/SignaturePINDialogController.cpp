#include "ui/shell/SignaturePINDialogController.h"

#include "app/CertificateDisplay.h"
#include "app/ClassicAppInfo.h"
#include "app/TokenTexts.h"
#include "core/Log.h"
#include "core/OriginDisplay.h"
#include "l10n/LanguageService.h"
#include "store/VirtualBlockStore.h"
#include "token/TokenPINState.h"
#include "ui/shell/DialogInputGuard.h"
#include "ui/shell/DialogQueue.h"
#include "ui/shell/OriginBlock.h"
#include "ui/shell/StatusBarManager.h"
#include "ui/shell/TypingElsewhere.h"
#include "ui/shell/WindowAppearance.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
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

constexpr int pinDialogMinimumWidth = 340;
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

// The shell's symbol drawn in `ink` (its own colour is one for every window): a control's glyph
// keeps 3:1 on the light and the dark window only in the window's own ink.
QIcon inkedSymbol(const char* name, const QString& ink)
{
    loadShellResources();
    const QIcon drawn(QStringLiteral(":/status-symbols/") + QLatin1String(name) + QStringLiteral(".svg"));
    QIcon inked;
    for (const qreal scale : { 1.0, 2.0 }) {
        QPixmap pixmap = drawn.pixmap(QSize(20, 20), scale);
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(QRectF(QPointF(0, 0), QSizeF(pixmap.size()) / pixmap.devicePixelRatio()), QColor(ink));
        painter.end();
        inked.addPixmap(pixmap);
    }
    return inked;
}

// Colours that keep 4.5:1 on the light and on the dark window; a label with a style sheet of its
// own does not take the window's text colour, so each sets one.
struct Ink {
    QString text, secondary, error;
};

Ink inkFor(const QWidget& window)
{
    if (window.palette().color(QPalette::Window).lightness() < 128)
        return { QStringLiteral("#f2f2f7"), QStringLiteral("#a0a0a5"), QStringLiteral("#ff7d75") };
    return { QStringLiteral("#1c1c1e"), QStringLiteral("#646464"), QStringLiteral("#b40012") };
}

QString dateText(std::chrono::sys_seconds time)
{
    // Digits read the same in every language; no month names.
    return QDateTime::fromSecsSinceEpoch(time.time_since_epoch().count())
        .toLocalTime()
        .toString(QStringLiteral("dd.MM.yyyy"));
}

QString withArgument(std::string_view key, const std::string& argument)
{
    return text(LanguageService::format(LanguageService::shared().localized(key), argument));
}

// A size as people read it, in the chosen language's units and decimal mark.
QString sizeText(std::uint64_t bytes)
{
    const QLocale locale = LanguageService::shared().locale();
    if (bytes < 1024)
        return withArgument("%@ B", std::to_string(bytes));
    if (bytes < 1024 * 1024)
        return withArgument("%@ KB", std::to_string((bytes + 1023) / 1024));
    return withArgument("%@ MB", locale.toString(double(bytes) / (1024.0 * 1024.0), 'f', 1).toStdString());
}

// A document the page hashed itself, named by its size when given and its digest: the first and
// last eight hex digits, enough to compare with what the page shows.
QString digestPurposeText(const SignedContent& content)
{
    const std::string& hex = content.digest;
    const std::string shortened = hex.size() <= 20 ? hex : hex.substr(0, 8) + "\u2026" + hex.substr(hex.size() - 8);
    const QString digest = withArgument("digest %@", shortened);
    if (!content.sizeKnown)
        return withArgument("Enter PIN to sign a document with digest %@", shortened);
    return withArgument(
        "Enter PIN to sign a document of %@", (sizeText(content.bytes) + QStringLiteral(", ") + digest).toStdString());
}

// What the PIN is for: the action, and for a signature what is signed when the request says.
QString purposeText(const PINRequestContext& context)
{
    switch (context.purpose) {
    case PINRequestContext::Purpose::certificateImport:
        return localized("Enter PIN to write the certificate to the token");
    case PINRequestContext::Purpose::login:
        return localized("Enter PIN to log in to the token");
    case PINRequestContext::Purpose::virtualTokenDeletion:
        return localized("Enter PIN to delete the virtual token");
    case PINRequestContext::Purpose::signing:
        break;
    }
    const SignedContent& content = context.content;
    if (!content.digest.empty())
        return digestPurposeText(content);
    if (content.documents == 1)
        return withArgument("Enter PIN to sign a document of %@", sizeText(content.bytes).toStdString());
    if (content.documents > 1) {
        return withArgument("Enter PIN to sign documents: %@",
            (QString::number(content.documents) + QStringLiteral(" (") + sizeText(content.bytes) + u')').toStdString());
    }
    return localized("Enter PIN to sign the document");
}

// The USB token as the main window and the tray name it.
QString tokenName(const PINKeyDescription& key)
{
    return text(tokenDisplayName(key.tokenModel, key.tokenLabel, key.tokenSerial));
}

// The words for a refused PIN, in the user's language; never a status number.
// `refusals`: the wrong PINs typed in this window so far, this one included.
QString refusalText(const PINCheck& verdict, const PINKeyDescription& key, int refusals)
{
    QStringList parts;
    switch (verdict.kind) {
    case PINCheck::Kind::accepted:
        break;
    case PINCheck::Kind::wrongPIN:
        parts << localized("Wrong PIN.");
        if (verdict.triesLeft)
            parts << withArgument("Tries left: %@", std::to_string(*verdict.triesLeft));
        if (verdict.finalTry)
            parts << localized("Last try: one more wrong PIN will lock the token.");
        else if (verdict.fewTriesLeft)
            parts << localized("Few tries are left before the token locks.");
        // Without a count from the token two refusals would read alike: each is visibly new.
        if (!verdict.triesLeft && refusals > 1)
            parts << withArgument("Wrong PINs typed here: %@", std::to_string(refusals));
        break;
    case PINCheck::Kind::locked:
        // The words of every other path: a virtual token's lock says when it ends.
        if (verdict.lockedMinutes)
            parts << text(LanguageService::format(
                LanguageService::l(virtualLockText::forMinutes), std::to_string(*verdict.lockedMinutes)));
        else if (key.store == PINKeyDescription::Store::virtualToken)
            parts << text(LanguageService::l(virtualLockText::forGood));
        else
            parts << text(LanguageService::l(pinLockedMessage));
        break;
    case PINCheck::Kind::pinOutsideBounds:
        parts << text(pinBoundsRefusalText(verdict.bounds, LanguageService::shared()));
        break;
    case PINCheck::Kind::tokenRemoved:
        parts << localized("The token was removed.");
        break;
    case PINCheck::Kind::failed:
        // The token's own answer in the words every other path gives it, where it has them.
        parts << (LanguageService::hasText(verdict.detail) ? text(LanguageService::l(verdict.detail))
                                                           : localized("The PIN could not be checked."));
        break;
    }
    if (verdict.loginEnded)
        parts << localized("The login was ended.");
    return parts.join(QLatin1Char(' '));
}

// The dialog's window. Closing it with its close button reports through `onClose` unless the
// controller closes it itself. Its width is what the origin needs (at least 340); its height
// follows what it shows, so that the error row never squeezes the texts above it.
class SignaturePINWindow : public QWidget
{
public:
    std::function<void()> onClose;
    std::function<void(PINInputResult)> onComplete;
    // The check found the token gone: the request is answered at once, the window stays.
    std::function<void()> onTokenGone;
    // The check found the token's PIN locked: the same.
    std::function<void()> onLocked;

    explicit SignaturePINWindow(const PINRequestContext& context)
        : QWidget(nullptr,
            // Not kept on top: drawn over the window a person clicked, it would invite typing the
            // PIN there. Without the keyboard it is found again through DialogAttention.
            Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
        , check_(context.check)
        , key_(context.key)
    {
        setObjectName(QStringLiteral("pinDialog"));
        setWindowTitle(ClassicAppInfo::dialogTitle(localized("PIN Verification")));
        setAttribute(Qt::WA_DeleteOnClose, false);
        applyAppearance(*this);
        const Ink ink = inkFor(*this);
        const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                              : QRect(0, 0, 1024, 768);
        // The dialog may grow to most of the screen so that the origin never loses a letter.
        const int room = std::max(pinDialogMinimumWidth, screen.width() * 4 / 5) - 2 * dialogPadding;

        auto* root = new QVBoxLayout(this);
        root->setSpacing(16);
        root->setContentsMargins(dialogPadding, dialogPadding, dialogPadding, dialogPadding);
        const int widest = addHeader(*root, context, ink, room);
        if (context.key.store != PINKeyDescription::Store::unknown || !context.key.holder.empty())
            root->addWidget(keyBox(context.key, ink));
        QLabel* caption = addPINCaption(*root, context.key, ink);
        addPINBox(*root, ink);
        // What a screen reader says of the field: the caption where there is one, and its role.
        if (caption)
            caption->setBuddy(pinField_);
        pinField_->setAccessibleName(caption ? caption->text() : localized("Enter PIN"));
        addErrorRow(*root, ink);
        addHoldButton(*root, ink);
        addWaitingLabel(*root, ink);
        addButtons(*root, ink);

        QObject::connect(pinField_, &QLineEdit::textChanged, this,
            [this](const QString& value) { confirm_->setEnabled(!value.isEmpty() && !verifying_ && !stopped_); });
        QObject::connect(pinField_, &QLineEdit::returnPressed, this, [this] { confirmAction(); });
        QObject::connect(confirm_, &QPushButton::clicked, this, [this] { confirmAction(); });
        QObject::connect(cancel_, &QPushButton::clicked, this, [this] { complete(PINInputResult::cancelled()); });
        QObject::connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { highlightPINBox(now == pinField_); });
        width_ = std::min(std::max({ pinDialogMinimumWidth, widest + 2 * dialogPadding, widthForTitle(*this) }),
            room + 2 * dialogPadding);
        fitHeight();
        // The token's own state (its last try) is said before the first key, not after a wrong PIN,
        // and stays said under whatever the dialog says later.
        if (!context.stateNotice.empty()) {
            stateNotice_ = localized(context.stateNotice);
            showError(QString());
        }
        pinField_->setFocus();
        if (context.foundBeforePIN)
            showFoundBeforePIN(*context.foundBeforePIN, context.purpose);
    }

    // Children going one by one must not restyle a PIN box already gone when one had the focus.
    ~SignaturePINWindow() override { QObject::disconnect(qApp, &QApplication::focusChanged, this, nullptr); }

    // The token was pulled out: nothing is left to type. The request is answered already; the
    // window stays, saying why, until the user closes it.
    // `service`: the smart-card service stopped, which took every token off the list: nothing was
    // removed, and the user is told what to start.
    void showTokenRemoved(const char* service = nullptr)
    {
        showEnded(
            localized(service ? service : "The token was removed.") + u' ' + localized("The request was refused."));
    }

    // The request was answered for a reason the window gives; it stays until the user closes it.
    void showEnded(const QString& why)
    {
        ended_ = true;
        stopped_ = true;
        stateNotice_.clear(); // nothing more is typed for this token here
        holdButton_->hide();
        pinField_->clear();
        pinField_->setEnabled(false);
        confirm_->setEnabled(false);
        confirm_->hide();
        cancel_->setText(localized("Close"));
        showError(why);
        // Said by a screen reader on the button that now has the keyboard.
        cancel_->setAccessibleDescription(why);
        cancel_->setFocus();
    }

    // Found before any PIN could be typed (the lock of the virtual token that would sign, or be
    // deleted): said at once, with no PIN field; the request hears it when the user closes the window.
    void showFoundBeforePIN(const PINCheck& verdict, PINRequestContext::Purpose purpose)
    {
        const char* title = purpose == PINRequestContext::Purpose::signing ? "Signing is not possible"
            : purpose == PINRequestContext::Purpose::virtualTokenDeletion  ? "Deletion is not possible"
                                                                           : nullptr;
        if (auto* label = findChild<QLabel*>(QStringLiteral("titleLabel")); label && title)
            label->setText(localized(title));
        // What the PIN would have been for, and the field: nothing is asked.
        for (const char* name : { "subtitleLabel", "pinCaption" }) {
            if (auto* label = findChild<QLabel*>(QLatin1String(name)))
                label->hide();
        }
        pinBox_->hide();
        showEnded(refusalText(verdict, key_, 0));
    }

    void guardInput(std::chrono::milliseconds quietTime)
    {
        guard_ = new DialogInputGuard(this, quietTime, buttonRow_, quietNote_);
        guard_->watchField(pinField_);
        // Typing meant for another window was dropped, or went on elsewhere as the dialog opened:
        // once it pauses, the field is emptied and the dialog takes no key until the person acts on
        // it; then it asks for the whole PIN, or for the PIN where no key of it was dropped.
        QObject::connect(guard_, &DialogInputGuard::holding, this, [this] { showHeld(); });
        QObject::connect(guard_, &DialogInputGuard::released, this, [this] {
            if (guard_->lostKeys())
                askForTheWholePIN();
            else
                takeThePIN();
        });
        QObject::connect(holdButton_, &QPushButton::clicked, guard_.data(), &DialogInputGuard::release);
        fitHeight();
    }

    // How many requests wait behind this one: a second page's dialog must not pass for the first's.
    void showWaiting(std::size_t behind)
    {
        waitingLabel_->setText(behind == 0
                ? QString()
                : withArgument("More requests are waiting after this one: %@", std::to_string(behind)));
        waitingLabel_->setVisible(behind > 0);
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

    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        if (stopped_)
            cancel_->setFocus();
        else
            pinField_->setFocus();
    }

    // Escape cancels, as in every dialog; the field and the buttons leave it to the window.
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            complete(PINInputResult::cancelled());
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    bool dark() const { return palette().color(QPalette::Window).lightness() < 128; }

    // The symbol, the title, what the PIN is for and, for a page the user has not trusted, who
    // asks. Answers the width the origin's lines need.
    static int addHeader(QVBoxLayout& root, const PINRequestContext& context, const Ink& ink, int room)
    {
        auto* header = new QVBoxLayout;
        header->setSpacing(8);
        header->setContentsMargins(0, 8, 0, 0);
        auto* signature = symbolLabel("signature", 40);
        signature->setObjectName(QStringLiteral("signatureSymbol"));
        header->addWidget(signature, 0, Qt::AlignHCenter);
        auto* title = new QLabel(localized("PIN Required"));
        title->setObjectName(QStringLiteral("titleLabel"));
        title->setAlignment(Qt::AlignCenter);
        title->setWordWrap(true);
        title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold; color: %1;").arg(ink.text));
        const bool importing = context.purpose == PINRequestContext::Purpose::certificateImport;
        const bool login = context.purpose == PINRequestContext::Purpose::login;
        const bool deletion = context.purpose == PINRequestContext::Purpose::virtualTokenDeletion;
        auto* subtitle = new QLabel(purposeText(context));
        subtitle->setObjectName(QStringLiteral("subtitleLabel"));
        subtitle->setWordWrap(true);
        subtitle->setAlignment(Qt::AlignCenter);
        subtitle->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(ink.secondary));
        header->addWidget(title);
        header->addWidget(subtitle);
        int widest = 0;
        if (!context.origin.empty()) {
            // A page the user has not trusted: who asks, whole, with the deciding part set apart.
            auto* caption = new QLabel(localized(importing ? "Import requested by"
                    : login                                ? "Login requested by"
                    : deletion                             ? "Deletion requested by"
                                                           : "Signature requested by"));
            caption->setObjectName(QStringLiteral("originCaption"));
            caption->setAlignment(Qt::AlignCenter);
            caption->setWordWrap(true);
            caption->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(ink.secondary));
            auto* origin = new OriginBlock(context.origin, room);
            for (auto* label : origin->findChildren<QLabel*>())
                label->setStyleSheet(QStringLiteral("color: %1;").arg(ink.text));
            widest = origin->linesWidth();
            header->addWidget(caption);
            header->addWidget(origin);
        }
        root.addLayout(header);
        return widest;
    }

    // Whose PIN is asked for, when the key's store is known.
    static QLabel* addPINCaption(QVBoxLayout& root, const PINKeyDescription& key, const Ink& ink)
    {
        const QString caption = pinCaption(key);
        if (caption.isEmpty())
            return nullptr;
        auto* pinCaptionLabel = new QLabel(caption);
        pinCaptionLabel->setObjectName(QStringLiteral("pinCaption"));
        pinCaptionLabel->setWordWrap(true);
        pinCaptionLabel->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: bold; color: %1;").arg(ink.text));
        root.addWidget(pinCaptionLabel);
        return pinCaptionLabel;
    }

    // The PIN field and the eye that shows what was typed.
    void addPINBox(QVBoxLayout& root, const Ink& ink)
    {
        pinBox_ = new QFrame;
        pinBox_->setObjectName(QStringLiteral("pinBox"));
        auto* boxRow = new QHBoxLayout(pinBox_);
        boxRow->setContentsMargins(12, 12, 12, 12);
        pinField_ = new QLineEdit;
        pinField_->setObjectName(QStringLiteral("pinField"));
        pinField_->setEchoMode(QLineEdit::Password);
        pinField_->setPlaceholderText(localized("Enter PIN"));
        pinField_->setFrame(false);
        // No text colour in the style sheet: Qt would draw the placeholder at half of it (3:1).
        pinField_->setStyleSheet(QStringLiteral("font-size: 14px; border: none; background: transparent;"));
        QPalette fieldPalette = pinField_->palette();
        fieldPalette.setColor(QPalette::PlaceholderText, QColor(ink.secondary));
        fieldPalette.setColor(QPalette::Text, QColor(ink.text));
        pinField_->setPalette(fieldPalette);
        auto* eye = new QToolButton;
        eye->setObjectName(QStringLiteral("eyeButton"));
        eye->setCheckable(true);
        eye->setAutoRaise(true);
        // Out of the Tab chain (Tab goes from the PIN to the buttons); Alt+V reveals the PIN.
        eye->setFocusPolicy(Qt::NoFocus);
        eye->setShortcut(QKeySequence(QStringLiteral("Alt+V")));
        eye->setToolTip(localized("Show or hide the PIN (Alt+V)"));
        eye->setAccessibleName(eye->toolTip());
        // A drawn symbol: an emoji glyph is missing from many desktops' fonts.
        loadShellResources();
        const QIcon shown = inkedSymbol("eye.slash", ink.secondary);
        const QIcon hidden = inkedSymbol("eye", ink.secondary);
        eye->setIcon(hidden);
        boxRow->addWidget(pinField_);
        boxRow->addWidget(eye);
        root.addWidget(pinBox_);
        highlightPINBox(false);
        QObject::connect(eye, &QToolButton::toggled, this, [this, eye, shown, hidden](bool visible) {
            pinField_->setEchoMode(visible ? QLineEdit::Normal : QLineEdit::Password);
            eye->setIcon(visible ? shown : hidden);
        });
    }

    // The refusal's row, hidden until a PIN is refused.
    void addErrorRow(QVBoxLayout& root, const Ink& ink)
    {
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
        errorLabel_->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(ink.error));
        errorLine->addWidget(triangle, 0, Qt::AlignVCenter);
        errorLine->addWidget(errorLabel_, 1);
        errorRow_->hide();
        root.addWidget(errorRow_);
    }

    // The step a person takes to type into a dialog that dropped typing meant for another window:
    // shown only then. It never takes the keyboard, so that no key of that typing presses it; a
    // click or a screen reader's press does.
    void addHoldButton(QVBoxLayout& root, const Ink& ink)
    {
        holdButton_ = new QPushButton(localized("Type the PIN now"));
        holdButton_->setObjectName(QStringLiteral("typePINButton"));
        holdButton_->setFocusPolicy(Qt::NoFocus);
        holdButton_->setAutoDefault(false);
        holdButton_->setMinimumHeight(32);
        holdButton_->setStyleSheet(QStringLiteral(
            "QPushButton { background: #0a60c8; color: white; border: none; border-radius: 6px; padding: 6px 12px; "
            "font-weight: bold; } QPushButton:hover { background: #0a52ad; }"));
        (void)ink;
        holdButton_->hide();
        root.addWidget(holdButton_);
    }

    // How many requests wait behind this one, hidden while none does.
    void addWaitingLabel(QVBoxLayout& root, const Ink& ink)
    {
        waitingLabel_ = new QLabel;
        waitingLabel_->setObjectName(QStringLiteral("waitingLabel"));
        waitingLabel_->setAlignment(Qt::AlignCenter);
        waitingLabel_->setWordWrap(true);
        waitingLabel_->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; color: %1;").arg(ink.text));
        waitingLabel_->hide();
        root.addWidget(waitingLabel_);
    }

    // Cancel and Confirm; Confirm waits for a PIN.
    void addButtons(QVBoxLayout& root, const Ink& ink)
    {
        quietNote_ = new QLabel(localized("Keys and clicks are taken in a moment."));
        quietNote_->setObjectName(QStringLiteral("quietNote"));
        quietNote_->setAlignment(Qt::AlignCenter);
        quietNote_->setWordWrap(true);
        quietNote_->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(ink.secondary));
        root.addWidget(quietNote_);
        buttonRow_ = new QWidget;
        buttonRow_->setObjectName(QStringLiteral("buttonRow"));
        auto* buttons = new QHBoxLayout(buttonRow_);
        buttons->setSpacing(12);
        buttons->setContentsMargins(0, 8, 0, 0);
        auto* cancel = new QPushButton(localized("Cancel"));
        cancel_ = cancel;
        cancel->setObjectName(QStringLiteral("cancelButton"));
        confirm_ = new QPushButton(localized("Confirm"));
        confirm_->setObjectName(QStringLiteral("confirmButton"));
        // Return presses the focused button, whichever it is (a button that is not a dialog's
        // only answers Return when it is "auto default"); in the field it confirms.
        cancel->setAutoDefault(true);
        confirm_->setAutoDefault(true);
        confirm_->setDefault(true);
        confirm_->setEnabled(false);
        for (auto* button : { cancel, confirm_ }) {
            button->setMinimumHeight(32);
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        }
        const QString focusRing = palette().color(QPalette::Highlight).lighter(dark() ? 150 : 100).name();
        // The focused button shows a ring in the palette's highlight, as the keyboard needs.
        confirm_->setStyleSheet(QStringLiteral(
            "QPushButton { background: #0a60c8; color: white; border: 2px solid transparent; border-radius: 6px; "
            "padding: 6px 12px; font-weight: bold; }"
            "QPushButton:hover { background: #0a52ad; }"
            "QPushButton:focus { border: 2px solid %1; }"
            // Disabled: no fill and a dashed outline, so that it does not pass for a button to
            // press, its words still 4.5:1 on the window.
            "QPushButton:disabled { background: transparent; color: %2; border: 1px dashed rgba(128,128,128,160); }")
                                    .arg(focusRing, ink.secondary));
        cancel->setStyleSheet(QStringLiteral(
            // Found by its outline alone (no fill): the outline in the secondary ink, 3:1 or more.
            "QPushButton { color: %1; border: 1px solid %3; border-radius: 6px; padding: 6px 12px; }"
            "QPushButton:focus { border: 2px solid %2; }"
            "QPushButton:disabled { color: %3; border: 1px dashed rgba(128,128,128,160); }")
                                  .arg(ink.text, focusRing, ink.secondary));
        buttons->addWidget(cancel);
        buttons->addWidget(confirm_);
        root.addWidget(buttonRow_);
        setTabOrder(pinField_, confirm_);
        setTabOrder(confirm_, cancel);
    }

    // The certificate that will sign and where its key is, before the user types a PIN for it.
    static QFrame* keyBox(const PINKeyDescription& key, const Ink& ink)
    {
        auto* box = new QFrame;
        box->setObjectName(QStringLiteral("keyBox"));
        box->setStyleSheet(
            // In the secondary ink: a box's edge reads 3:1 on the light and the dark window.
            QStringLiteral("QFrame#keyBox { border: 1px solid %1; border-radius: 8px; }").arg(ink.secondary));
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(12, 10, 12, 10);
        column->setSpacing(3);
        const auto add = [column](const char* name, const QString& value, const QString& style) {
            auto* label = new QLabel(value);
            label->setObjectName(QLatin1String(name));
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            label->setStyleSheet(style);
            column->addWidget(label);
        };
        const QString plain = QStringLiteral("font-size: 12px; color: %1;").arg(ink.secondary);
        if (!key.holder.empty())
            add("keyHolderLabel", text(CertificateDisplay::commonName(key.holder)),
                QStringLiteral("font-size: 13px; font-weight: bold; color: %1;").arg(ink.text));
        if (!key.issuer.empty())
            add("keyIssuerLabel", withArgument("Issued by %@", CertificateDisplay::commonName(key.issuer)), plain);
        if (key.validUntil)
            add("keyValidityLabel", withArgument("Valid until %@", dateText(*key.validUntil).toStdString()), plain);
        if (key.store == PINKeyDescription::Store::virtualToken)
            add("keyStoreLabel", localized("Virtual token"), plain);
        else if (key.store == PINKeyDescription::Store::usbToken)
            add("keyStoreLabel", withArgument("USB token %@", tokenName(key).toStdString()), plain);
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        const char* warning = key.validUntil && *key.validUntil < now ? "This certificate has expired"
            : key.validFrom && *key.validFrom > now                   ? "This certificate is not yet valid"
                                                                      : nullptr;
        if (warning)
            add("keyWarningLabel", localized(warning),
                QStringLiteral("font-size: 12px; font-weight: bold; color: %1;").arg(ink.error));
        return box;
    }

    static QString pinCaption(const PINKeyDescription& key)
    {
        if (key.store == PINKeyDescription::Store::virtualToken)
            return localized("PIN of the virtual token");
        if (key.store == PINKeyDescription::Store::usbToken)
            return withArgument("PIN of token %@", tokenName(key).toStdString());
        return {};
    }

    void highlightPINBox(bool focused)
    {
        // Unfocused in the secondary ink: a field's edge reads 3:1 on the light and the dark window.
        const QString border = focused ? palette().color(QPalette::Highlight).lighter(dark() ? 150 : 100).name()
                                       : inkFor(*this).secondary;
        pinBox_->setStyleSheet(QStringLiteral("QFrame#pinBox { border: %1px solid %2; border-radius: 8px; }")
                                   .arg(focused ? 2 : 1)
                                   .arg(border));
    }

    // The message first, so that a screen reader starts with what is new; the token's state on a
    // line of its own under it, as the person may be about to type the PIN that locks the token.
    void showError(const QString& message)
    {
        QString said = message;
        if (!stateNotice_.isEmpty() && !said.contains(stateNotice_))
            said = said.isEmpty() ? stateNotice_ : said + u'\n' + stateNotice_;
        errorLabel_->setText(said);
        errorRow_->show();
        // Said by a screen reader on the field, which keeps the keyboard.
        pinField_->setAccessibleDescription(said);
        fitHeight();
    }

    void hideError()
    {
        errorRow_->hide();
        pinField_->setAccessibleDescription(QString());
    }

    // Typing meant for another window reached the dialog and paused: its next line would come in
    // as a PIN. The field is emptied and no key is taken until the person presses the button (or
    // clicks the dialog); the words say so, on the field for a screen reader.
    void showHeld()
    {
        if (verifying_ || stopped_)
            return;
        Log::debug("🔐", "PIN dialog: opened amid typing meant for another window; waits for the person");
        pinField_->clear();
        showError(guard_->heldForTypingElsewhere()
                ? localized("You were typing in another window as this dialog opened, so it takes no keys yet. "
                            "Press “Type the PIN now” to type your PIN.")
                : localized("Typing meant for another window reached this dialog, so nothing was sent. "
                            "Press “Type the PIN now” to type your PIN."));
        holdButton_->setAccessibleDescription(errorLabel_->text());
        holdButton_->show();
        fitHeight();
    }

    // Keys of the dialog's first moments were dropped, so the field may hold the PIN without its
    // first digits: sent, it would spend one of the token's tries on a PIN the user did not type.
    // Nothing is sent; the field is emptied and the whole PIN asked for. Only this forgets the
    // dropped keys: a field the person emptied with Backspace may still lack them.
    void askForTheWholePIN()
    {
        if (verifying_ || stopped_)
            return;
        Log::debug("🔐", "PIN dialog: keys of its quiet time were dropped; the whole PIN is asked again");
        holdButton_->hide();
        pinField_->clear();
        guard_->forgetLostKeys();
        showError(localized("The first keys came before the dialog was ready, so nothing was sent. "
                            "Type the whole PIN again."));
        pinField_->setFocus();
    }

    // Held for typing elsewhere, no key of which reached the dialog: the person acted on it, and the
    // field takes the PIN from now.
    void takeThePIN()
    {
        if (verifying_ || stopped_)
            return;
        holdButton_->hide();
        hideError();
        pinField_->setFocus();
        fitHeight();
    }

    void confirmAction()
    {
        if (verifying_ || stopped_ || (guard_ && guard_->held()))
            return;
        if (guard_ && guard_->lostKeys()) {
            askForTheWholePIN();
            return;
        }
        const QString pin = pinField_->text();
        if (pin.isEmpty()) {
            showError(localized("Please enter PIN"));
            return;
        }
        verifying_ = true;
        confirm_->setEnabled(false);
        hideError();
        const std::string typed = pin.toStdString();
        if (!check_) {
            complete(PINInputResult::success(typed));
            return;
        }
        // The window stays open while the PIN is checked, so that a refusal is said here.
        pinField_->setEnabled(false);
        auto checking = check_(typed);
        QCoro::connect(std::move(checking), this, [this, typed](PINCheck verdict) {
            verifying_ = false;
            // The token went while its PIN was checked: the window already says so.
            if (ended_)
                return;
            pinField_->setEnabled(true);
            if (verdict.kind == PINCheck::Kind::accepted) {
                complete(PINInputResult::success(typed));
                return;
            }
            if (verdict.kind == PINCheck::Kind::tokenRemoved) {
                showTokenRemoved(verdict.detail.empty() ? nullptr : verdict.detail.c_str());
                if (const auto gone = onTokenGone)
                    gone();
                return;
            }
            // The PIN is locked now (a token's, or a virtual token's under the agent's lockout):
            // nothing typed can help, and the request hears so at once.
            if (verdict.kind == PINCheck::Kind::locked) {
                showEnded(refusalText(verdict, key_, refusals_));
                if (const auto locked = onLocked)
                    locked();
                return;
            }
            if (!verdict.detail.empty())
                Log::debug("🔐", "PIN refused:", verdict.detail);
            pinField_->clear();
            if (verdict.kind == PINCheck::Kind::wrongPIN) {
                ++refusals_;
                // The token's state after this refusal replaces the one it had when the dialog opened.
                if (verdict.finalTry || verdict.fewTriesLeft)
                    stateNotice_
                        = localized(verdict.finalTry ? tokenPINStateText::finalTry : tokenPINStateText::fewTriesLeft);
            }
            showError(refusalText(verdict, key_, refusals_));
            pinField_->setFocus();
        });
    }

    // The width chosen at construction, and the height the layout needs at it in its present state.
    void fitHeight()
    {
        ensurePolished();
        // A label's new text reaches the layout of the row that holds it at once, but the dialog's
        // own layout only with the next turn of the event loop: measured now, a longer message (the
        // retype request over the last try) would get the room of the one before, and squeeze the
        // header. Every row is measured anew.
        for (auto* row : findChildren<QWidget*>()) {
            if (row->layout()) {
                row->layout()->invalidate();
                row->updateGeometry();
            }
        }
        layout()->invalidate();
        layout()->activate();
        int height = layout()->totalHeightForWidth(width_);
        if (height < 0)
            height = layout()->totalSizeHint().height();
        setFixedSize(width_, height);
    }

    void complete(PINInputResult result)
    {
        // A copy: the handler clears onComplete while it runs.
        if (const auto handler = onComplete)
            handler(std::move(result));
    }

    std::function<QCoro::Task<PINCheck>(std::string)> check_;
    PINKeyDescription key_;
    QFrame* pinBox_ = nullptr;
    QLineEdit* pinField_ = nullptr;
    QFrame* errorRow_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QString stateNotice_; // the token's own state, said under every other message
    QLabel* waitingLabel_ = nullptr;
    QLabel* quietNote_ = nullptr;
    QPushButton* holdButton_ = nullptr;
    QPointer<DialogInputGuard> guard_;
    QWidget* buttonRow_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QPushButton* cancel_ = nullptr;
    int width_ = pinDialogMinimumWidth;
    bool verifying_ = false;
    bool stopped_ = false;
    bool ended_ = false; // the request was answered while the window stays (token gone, PIN locked)
    int refusals_ = 0;
};

} // namespace

namespace
{

// What the user's closing of the window answers: a window that opened to say the PIN is locked
// answers so, however it is closed.
PINInputResult closedAnswer(const PINRequestContext& context, PINInputResult result)
{
    const std::optional<PINCheck>& found = context.foundBeforePIN;
    if (found && found->kind == PINCheck::Kind::locked && result.kind == PINInputResult::Kind::cancelled)
        return PINInputResult::pinLocked();
    return result;
}

// The PIN window is a plain widget (a dialog's Escape and close would not report a cancel); to a
// screen reader it is the dialog it looks like.
QAccessibleInterface* pinWindowAccessible(const QString& className, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget || className != QLatin1String("QWidget") || !widget->isWindow()
        || widget->objectName() != QLatin1String("pinDialog"))
        return nullptr;
    return new QAccessibleWidget(widget, QAccessible::Dialog, widget->windowTitle());
}

} // namespace

SignaturePINDialogController::SignaturePINDialogController(QObject* parent)
    : QObject(parent)
{
    static const bool installed = (QAccessible::installFactory(pinWindowAccessible), true);
    (void)installed;
    // Typing in other windows is heard from the start: the first dialog may open amid it.
    TypingElsewhere::instance();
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
    // One dialog per connection in the queue; the connection's next request waits for it.
    auto waiting = waitForDialogTurn(this, peer);
    const std::optional<RequestPeer::DialogTurn> turn = co_await std::move(waiting);
    if (!turn)
        co_return PINInputResult::cancelled();
    QPointer<SignaturePINDialogController> self(this);
    RequestPeer::DialogTurn pageTurn;
    if (!context.origin.empty()) {
        // One dialog per site as well: a page with many connections (or subdomains) queues one
        // window, not one per connection, and the user is not made to cancel them in a row. As
        // each site's next one joins the queue behind the others', sites take turns.
        auto taking = RequestPeer::takeDialogTurn(originTurn(pageSite(context.origin)));
        pageTurn = co_await std::move(taking);
        if (!self || !pageTurn || (peer && peer->hasLeft()))
            co_return PINInputResult::cancelled();
    }
    auto request = std::make_shared<Request>();
    request->context = std::move(context);
    // The user's own requests and trusted pages' do not wait behind strangers': they join behind
    // the open dialog and those of their kind already waiting.
    std::size_t place = queue_.size();
    if (request->context.goesAhead()) {
        place = 1;
        while (place < queue_.size() && queue_[place]->context.goesAhead())
            ++place;
    }
    auto asking = askInTurn<PINInputResult>(this, queue_, request, peer, &SignaturePINDialogController::showDialog,
        &SignaturePINDialogController::withdraw, &SignaturePINDialogController::showWaiting, place);
    const std::optional<PINInputResult> answer = co_await std::move(asking);
    co_return answer.value_or(PINInputResult::cancelled());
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
    showWaiting();
    request->answered = true;
    request->promise.addResult(PINInputResult::cancelled());
    request->promise.finish();
}

void SignaturePINDialogController::showNext()
{
    if (!window_ && !queue_.empty())
        showDialog(queue_.front());
}

void SignaturePINDialogController::tokenRemoved(std::uint64_t slotID)
{
    if (!window_ || queue_.empty() || queue_.front()->answered || shown_ != queue_.front())
        return;
    const std::shared_ptr<Request> request = queue_.front();
    const PINKeyDescription& key = request->context.key;
    // A virtual token is no device; a USB token's dialog closes for its own slot, or for any
    // when it named none.
    if (key.store != PINKeyDescription::Store::usbToken || (key.slotID && *key.slotID != slotID))
        return;
    const char* service = serviceText_ ? serviceText_() : nullptr;
    Log::debug("🔐", service ? "PIN dialog: the smart-card service stopped" : "PIN dialog: the token was removed");
    static_cast<SignaturePINWindow*>(window_.data())->showTokenRemoved(service);
    answer(request, PINInputResult::tokenRemoved());
}

void SignaturePINDialogController::followTokens(
    const TokenMonitorService& monitor, std::function<const char*()> serviceText)
{
    serviceText_ = std::move(serviceText);
    connect(&monitor, &TokenMonitorService::tokenDisconnected, this, [this](const QString& tokenID) {
        if (const auto slot = TokenMonitorService::slotOf(tokenID))
            tokenRemoved(*slot);
    });
}

void SignaturePINDialogController::showDialog(const std::shared_ptr<Request>& request)
{
    // A window still open (one saying why its request ended) is closed by the user first.
    if (window_)
        return;
    Log::debug("🔐", "PIN dialog shown for", request->context.origin.empty() ? "the agent" : request->context.origin);
    auto* window = new SignaturePINWindow(request->context);
    QPointer<SignaturePINDialogController> self(this);
    window->onComplete = [self, request](PINInputResult result) {
        if (self)
            self->handleResult(request, closedAnswer(request->context, std::move(result)));
    };
    window->onClose = [self, request] {
        if (self)
            self->handleResult(request, closedAnswer(request->context, PINInputResult::cancelled()));
    };
    window->onTokenGone = [self, request] {
        if (self)
            self->answer(request, PINInputResult::tokenRemoved());
    };
    window->onLocked = [self, request] {
        if (self)
            self->answer(request, PINInputResult::pinLocked());
    };
    window_ = window;
    shown_ = request;

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    // Keys and clicks already on their way were meant for what was there before: the last
    // dialog's PIN must not land in this one's field. None is taken until the window has been on
    // screen for a moment.
    window->guardInput(DialogInputGuard::quietTime());
    window->show();
    window->raise();
    window->activateWindow();
    showWaiting();
    emit dialogShown(window);
}

void SignaturePINDialogController::showWaiting()
{
    if (auto* window = static_cast<SignaturePINWindow*>(window_.data()))
        window->showWaiting(queuedRequests());
}

void SignaturePINDialogController::handleResult(std::shared_ptr<Request> request, PINInputResult result)
{
    // The window of an answered request may still be open, saying why it ended: this closes it.
    if (request->answered && shown_ != request)
        return;
    if (shown_ == request) {
        if (auto* window = static_cast<SignaturePINWindow*>(window_.data())) {
            // Closing below must not report a second, cancelling answer.
            window->onClose = nullptr;
            window->onComplete = nullptr;
            window->close();
            window->deleteLater();
        }
        window_ = nullptr;
        shown_ = nullptr;
    }
    answer(request, std::move(result));
    QTimer::singleShot(0, this, [this] { showNext(); });
}

void SignaturePINDialogController::answer(const std::shared_ptr<Request>& request, PINInputResult result)
{
    if (request->answered)
        return;
    request->answered = true;
    if (!queue_.empty() && queue_.front() == request)
        queue_.pop_front();
    // The caller resumes from the event loop, after the window has gone.
    request->promise.addResult(std::move(result));
    request->promise.finish();
}

} // namespace orvo

#include "moc_SignaturePINDialogController.cpp"
