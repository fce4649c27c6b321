/*
 * Builds one dialog for each menu sheet and opens it through showSheet. The settings and
 * virtual-token sheets put a single content widget straight into the outer layout and return early
 * from the constructor. The three form sheets get a dark title bar and a body widget whose layout
 * holds the content. The certificates sheet swaps its content whenever the authentication state
 * changes, and remembers the shown session so it rebuilds only when the session is different.
 * showSheet deletes the window on close, picks its modality and sizes it for each sheet type
 * against the screen's free height.
 */
#include "ui/sheets/SheetWindow.h"

#include "app/ChangePINViewModel.h"
#include "app/ImportCertificateViewModel.h"
#include "l10n/LanguageService.h"
#include "token/AuthenticationService.h"
#include "ui/main/ClassicStyle.h"
#include "ui/main/KeyboardFocus.h"
#include "ui/sheets/CertificateListWindow.h"
#include "ui/sheets/FormSheets.h"
#include "ui/sheets/SettingsView.h"
#include "ui/shell/WindowAppearance.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace orvo
{
namespace
{

} // namespace

SheetWindow::SheetWindow(MenuSheetType sheet, MainWindowServices services, QWidget* parent)
    : QDialog(parent)
    , sheet_(sheet)
    , services_(std::move(services))
{
    setObjectName(QStringLiteral("sheetWindow"));
    // Every sheet in the appearance the user chose (the main window's), not the desktop's: its
    // content is built below with this palette.
    applyAppearance(*this);
    setWindowTitle(LanguageService::text(title(sheet)));
    connect(&LanguageService::shared(), &LanguageService::changed, this, &SheetWindow::retranslate);
    // Buttons of a dialog press themselves on Return when focused; these act only when pressed.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // This runs on every focus change in the application, so isAncestorOf limits it to this
        // window's buttons. It also covers buttons that appear after showEvent's one pass, such as
        // those of a swapped-in certificate list.
        if (auto* button = qobject_cast<QPushButton*>(now); button && isAncestorOf(button))
            button->setAutoDefault(false);
    });
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // Handed to each content so that its own close or cancel ends this window through close().
    auto dismiss = [this] { close(); };
    // Every sheet shows the focus the same way as the main window: the ring in the highlight. Return
    // stays the sheet's own (it ends nothing); the virtual-token manager's drawn rows press on it.
    KeyboardFocus::attach(this,
        sheet == MenuSheetType::virtualToken ? KeyboardFocus::ReturnKey::pressesButton
                                             : KeyboardFocus::ReturnKey::leftToWindow);

    // Settings and virtualToken return here with no title bar and no body_. heading_ stays null,
    // which retranslate checks before using it.
    switch (sheet) {
    case MenuSheetType::settings:
        if (services_.httpService && services_.webSocketService)
            content_
                = new SettingsView(*services_.httpService, *services_.webSocketService, services_.logs, dismiss, this);
        else
            content_ = new QLabel(LanguageService::text("The API servers are not available"), this);
        outer->addWidget(content_);
        return;
    case MenuSheetType::virtualToken:
        // The manager is drawn for the main window's look, in the theme the user chose there.
        ClassicStyle::apply(this, ClassicStyle::resolve(services_.appearance.preference(), QApplication::palette()));
        if (services_.virtualTokenScreen)
            content_ = services_.virtualTokenScreen(LanguageService::text("Virtual token"), dismiss, this);
        else
            content_ = new QLabel(LanguageService::text("Not available"), this);
        outer->addWidget(content_);
        return;
    default:
        break;
    }
    // The dark title bar over the three form sheets.
    setAttribute(Qt::WA_StyledBackground);
    // The selector matches only this dialog by its object name, so child widgets keep their own
    // backgrounds.
    setStyleSheet(QStringLiteral("#sheetWindow { background: rgb(31,31,56); }"));
    addTitleBar(*outer);
    body_ = new QWidget(this);
    auto* bodyLayout = new QVBoxLayout(body_);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    // Stretch 1 gives the body all the height left under the title bar.
    outer->addWidget(body_, 1);

    // A null factory falls through to the "Not available" branch below.
    if (sheet == MenuSheetType::changePIN && services_.makeChangePINViewModel) {
        content_ = new ChangePINSheet(services_.makeChangePINViewModel(nullptr), dismiss, body_);
        bodyLayout->addWidget(content_);
    } else if (sheet == MenuSheetType::importCertificate && services_.makeImportViewModel) {
        content_ = new ImportCertificateSheet(services_.makeImportViewModel(nullptr), dismiss, body_);
        bodyLayout->addWidget(content_);
    } else if (sheet != MenuSheetType::certificates) {
        content_ = new QLabel(LanguageService::text("Not available"), body_);
        bodyLayout->addWidget(content_);
    } else {
        // Follows the login: a logout swaps the list for the no-token message, a login brings it back.
        connect(&services_.authentication, &AuthenticationService::authenticationStateChanged, this,
            &SheetWindow::showCertificatesContent);
        // Builds the first content now; later calls come only from the signal.
        showCertificatesContent();
    }
    // Fills heading_, which addTitleBar left empty.
    retranslate();
}

// The form sheets' dark title bar: the heading and the close button.
void SheetWindow::addTitleBar(QVBoxLayout& outer)
{
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("titleBar"));
    bar->setStyleSheet(QStringLiteral("#titleBar { background: rgb(26,26,51); }"));
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 12, 12, 12);
    heading_ = new QLabel(bar);
    heading_->setObjectName(QStringLiteral("sheetTitle"));
    QFont f = heading_->font();
    f.setPixelSize(18);
    f.setWeight(QFont::DemiBold);
    heading_->setFont(f);
    heading_->setStyleSheet(QStringLiteral("color: white;"));
    barLayout->addWidget(heading_, 1);
    auto* close = new QPushButton(QStringLiteral("✕"), bar);
    close->setObjectName(QStringLiteral("closeSheet"));
    close->setFlat(true);
    close->setStyleSheet(QStringLiteral("color: gray; border: none; font-weight: 600;"));
    // Together with WA_DeleteOnClose from showSheet, this close also deletes the window.
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    barLayout->addWidget(close);
    outer.addWidget(bar);
}

void SheetWindow::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        // Accepting the key keeps QDialog from rejecting on Escape or pressing a default button on
        // Return.
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void SheetWindow::showEvent(QShowEvent* event)
{
    // This runs before the base showEvent, so every button present at show time loses its default
    // role first.
    keepButtonsFromReturn();
    QDialog::showEvent(event);
}

void SheetWindow::keepButtonsFromReturn()
{
    for (auto* button : findChildren<QPushButton*>()) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
}

void SheetWindow::retranslate()
{
    setWindowTitle(LanguageService::text(title(sheet_)));
    if (heading_)
        heading_->setText(LanguageService::text(title(sheet_)));
    // findChild searches recursively by object name. These labels exist only while the no-token
    // message is shown, so the lookup is null otherwise.
    if (auto* message = findChild<QLabel*>(QStringLiteral("noTokenTitle")))
        message->setText(LanguageService::text("No Active Token"));
    if (auto* note = findChild<QLabel*>(QStringLiteral("noTokenNote")))
        note->setText(LanguageService::text("Please login to view certificates"));
}

void SheetWindow::showCertificatesContent()
{
    const auto& auth = services_.authentication;
    // With no current token the session counts as absent, even if a session ID is still set.
    const auto session = auth.currentToken() ? auth.currentSessionID() : std::nullopt;
    // certificatesShown_ separates the first call from a repeat. Without it, a first call with no
    // token would match the initial nullopt and leave the body empty.
    if (certificatesShown_ && session == shownSession_)
        return;
    certificatesShown_ = true;
    shownSession_ = session;
    // content_ is a QPointer, so content that is already deleted reads as null. Hiding at once
    // keeps the old content from showing beside the new until deleteLater runs in the event loop.
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    if (session) {
        content_ = new CertificateListView(*session, auth.currentToken()->label, services_.tokenCertificates,
            services_.virtualCertificates, services_.notifications, {}, body_);
    } else {
        auto* message = new QWidget(body_);
        message->setObjectName(QStringLiteral("noToken"));
        auto* v = new QVBoxLayout(message);
        v->setSpacing(12);
        v->addStretch(1);
        auto* warn = new QLabel(QStringLiteral("⚠"), message);
        QFont big = warn->font();
        big.setPointSize(24);
        warn->setFont(big);
        warn->setStyleSheet(QStringLiteral("color: rgb(255,149,0);"));
        v->addWidget(warn, 0, Qt::AlignHCenter);
        auto* headline = new QLabel(LanguageService::text("No Active Token"), message);
        headline->setObjectName(QStringLiteral("noTokenTitle"));
        QFont bold = headline->font();
        bold.setWeight(QFont::DemiBold);
        headline->setFont(bold);
        headline->setStyleSheet(QStringLiteral("color: white;"));
        v->addWidget(headline, 0, Qt::AlignHCenter);
        auto* note = new QLabel(LanguageService::text("Please login to view certificates"), message);
        note->setObjectName(QStringLiteral("noTokenNote"));
        note->setStyleSheet(QStringLiteral("color: rgb(160,160,176);"));
        v->addWidget(note, 0, Qt::AlignHCenter);
        v->addStretch(1);
        content_ = message;
    }
    // This is the bodyLayout the constructor set on body_; only the certificates sheet reaches
    // here, and it always has body_.
    body_->layout()->addWidget(content_);
    content_->show();
}

SheetWindow* showSheet(MenuSheetType sheet, MainWindowServices services, QWidget* parent)
{
    auto* window = new SheetWindow(sheet, std::move(services), parent);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // With no parent there is no window to block, so the whole application is blocked instead.
    window->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // The forms are tall: as much of them as the screen has room for, the window manager's frame
    // included; they scroll for the rest.
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    constexpr int frameAndMargin = 48;
    // For example, an available height of 1080 leaves 1032. Without any screen, 640 is assumed.
    const int room = screen ? screen->availableGeometry().height() - frameAndMargin : 640;
    switch (sheet) {
    case MenuSheetType::settings:
        // Settings keeps the size its layout asks for.
        break;
    case MenuSheetType::virtualToken:
        window->resize(ClassicStyle::panelWidth, std::min(640, room));
        break;
    case MenuSheetType::certificates:
        window->resize(900, std::min(640, room));
        break;
    default:
        // The lower bound never exceeds 760, so this works out to min(room, 760). A room of 1032
        // gives 760, and a room of 400 gives 400.
        window->resize(520, std::clamp(room, std::min(480, room), 760));
        break;
    }
    window->show();
    return window;
}

} // namespace orvo

#include "moc_SheetWindow.cpp"
