#include "ui/main/ClassicMainWindow.h"

#include "app/ClassicAppInfo.h"
#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "token/AuthenticationService.h"
#include "ui/main/CaretBlink.h"
#include "ui/main/ClassicLoginView.h"
#include "ui/main/ClassicPanelView.h"
#include "ui/main/KeyboardFocus.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QScreen>
#include <QTimer>

namespace orvo
{

ClassicMainWindow::ClassicMainWindow(MainWindowServices services, QWidget* parent)
    : QMainWindow(parent)
    , services_(std::move(services))
    , rootState_(services_.authentication, services_.language)
    , face_(rootState_.face())
{
    setWindowTitle(QString::fromUtf8(ClassicAppInfo::name.data(), qsizetype(ClassicAppInfo::name.size())));
    connect(&rootState_, &ClassicRootState::faceChanged, this, &ClassicMainWindow::buildFace);
    connect(&services_.appearance, &AppearanceSettings::changed, this, &ClassicMainWindow::applyAppearance);
    applyAppearance();
    KeyboardFocus::attach(this);
    CaretBlinkPause::install();
    connect(&services_.authentication, &AuthenticationService::authenticationStateChanged, this, [this] {
        const auto& error = services_.authentication.authenticationError();
        if (keptPanel_ && !services_.authentication.isAuthenticated() && error
            && error->kind() == AuthenticationError::Kind::loginEnded)
            keptForEndedLogin_ = true;
    });
    // Texts of the old language must not come back.
    connect(&services_.language, &LanguageService::changed, this, &ClassicMainWindow::dropKeptPanel);
    buildFace(face_);
}

ClassicMainWindow::~ClassicMainWindow() = default;

void ClassicMainWindow::activate()
{
    show();
    // A question waiting over the window (the first start's offer, a notice) comes forward with it
    // and keeps the keyboard: the window is brought forward again a moment after the start and when
    // a token is put in, and Enter or Escape must not go to the form behind the question.
    QWidget* waiting = waitingQuestion();
    setWindowState((windowState() & ~Qt::WindowMinimized) | (waiting ? Qt::WindowNoState : Qt::WindowActive));
    // Without a display nothing is stacked: Qt's offscreen platform would only warn.
    const QString platform = QGuiApplication::platformName();
    const bool stacked = platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
    if (stacked)
        raise();
    if (!waiting) {
        activateWindow();
        return;
    }
    Log::debug("🪟", "A question waits over the main window: it keeps the keyboard");
    if (stacked)
        waiting->raise();
    waiting->activateWindow();
}

QWidget* ClassicMainWindow::waitingQuestion() const
{
    QWidget* newest = nullptr;
    for (QObject* child : children()) {
        auto* dialog = qobject_cast<QDialog*>(child);
        if (dialog && dialog->isWindow() && dialog->isVisible())
            newest = dialog;
    }
    return newest;
}

void ClassicMainWindow::buildFace(ClassicRootState::Face face)
{
    face_ = face;
    // The old face may be the sender of what changed it (a click, the language picker): it goes
    // once that event is done.
    if (QWidget* old = takeCentralWidget()) {
        // Still a child: should the window go first, the old face goes with it, never outliving
        // the services it reads.
        old->setParent(this);
        old->hide();
        // A full panel that leaves for the login screen waits: if a wrong signing PIN ended the
        // login (the window learns it a moment later), a form being filled keeps its input.
        if (face == ClassicRootState::Face::login && qobject_cast<ClassicPanelView*>(old)
            && old->property("loggedInToken").isValid()) {
            dropKeptPanel();
            keptPanel_ = old;
            keptToken_ = old->property("loggedInToken").toString().toStdString();
            keptForEndedLogin_ = false;
            // The service says why right after the logout itself; any other logout lets it go.
            QTimer::singleShot(0, this, [this] {
                if (!keptForEndedLogin_)
                    dropKeptPanel();
            });
        } else {
            old->deleteLater();
        }
    }

    QWidget* built = nullptr;
    switch (face) {
    case ClassicRootState::Face::login: {
        auto* login = new ClassicLoginView(
            services_.authentication, services_.language, services_.makeUIService(), services_.tokenMonitor);
        connect(login, &ClassicLoginView::guestLoginRequested, &rootState_, &ClassicRootState::enterGuestMode);
        built = login;
        break;
    }
    case ClassicRootState::Face::fullPanel:
        if (keptPanel_ && keptForEndedLogin_ && keptToken_ == loggedInToken()) {
            built = keptPanel_;
            keptPanel_ = nullptr;
            built->show();
            break;
        }
        dropKeptPanel();
        [[fallthrough]];
    case ClassicRootState::Face::guestPanel: {
        auto* panel = new ClassicPanelView(services_, face == ClassicRootState::Face::guestPanel, this);
        connect(panel, &ClassicPanelView::exitGuestRequested, &rootState_, &ClassicRootState::exitGuestMode);
        if (face == ClassicRootState::Face::fullPanel)
            panel->setProperty("loggedInToken", QString::fromStdString(loggedInToken()));
        built = panel;
        break;
    }
    }
    faceWidget_ = built;
    setCentralWidget(built);
    fitToContent();
}

void ClassicMainWindow::dropKeptPanel()
{
    if (keptPanel_)
        keptPanel_->deleteLater();
    keptPanel_ = nullptr;
    keptToken_.clear();
    keptForEndedLogin_ = false;
}

std::string ClassicMainWindow::loggedInToken() const
{
    // The label as well: a blank serial must not make two tokens one.
    const auto& token = services_.authentication.currentToken();
    return token ? token->serialNumber + '\n' + token->label : std::string();
}

void ClassicMainWindow::applyAppearance()
{
    theme_ = ClassicStyle::resolve(services_.appearance.preference(), QApplication::palette());
    ClassicStyle::apply(this, theme_);
}

bool ClassicMainWindow::event(QEvent* event)
{
    const bool handled = QMainWindow::event(event);
    switch (event->type()) {
    case QEvent::LayoutRequest:
    case QEvent::Show:
    case QEvent::Move: // the frame is known once the window manager has framed the window
        fitToContent();
        break;
    case QEvent::ApplicationPaletteChange:
        // The system's appearance changed; it matters only when the window follows it.
        if (services_.appearance.preference() == AppearancePreference::system)
            applyAppearance();
        break;
    default:
        break;
    }
    return handled;
}

void ClassicMainWindow::fitToContent()
{
    if (!faceWidget_)
        return;
    QWidget* content = faceWidget_;
    int height = content->hasHeightForWidth() ? content->heightForWidth(ClassicStyle::panelWidth)
                                              : content->sizeHint().height();
    const QScreen* screen = this->screen() ? this->screen() : QApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    if (screen) {
        // The window manager's frame (title bar, borders) shares the screen with the content;
        // before the window is framed, a usual title bar's height stands in for it.
        int frame = frameGeometry().height() - geometry().height();
        if (frame <= 0)
            frame = assumedFrameHeight;
        height = qMin(height, area.height() - frame);
    }
    const QSize size(ClassicStyle::panelWidth, qMax(height, 1));
    if (size != this->size() || minimumSize() != size)
        setFixedSize(size);
    // A window that grew past the bottom of the screen moves up, its title bar staying in reach.
    if (screen && isVisible()) {
        const QRect outer = frameGeometry();
        if (outer.bottom() > area.bottom() && outer.height() <= area.height())
            move(x(), pos().y() - (outer.bottom() - area.bottom()));
    }
}

} // namespace orvo

#include "moc_ClassicMainWindow.cpp"
