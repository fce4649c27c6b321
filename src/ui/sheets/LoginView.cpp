/*
 * Builds the login screen: a language picker, a header, a card holding the token chooser and the
 * PIN row, then the login and refresh buttons, all in fixed light colours. LoginView owns a
 * LoginViewModel parented to itself. The controls write user input into that view model. The view
 * then redraws whenever the view model, the authentication service or the language service
 * signals. redraw rebuilds every text and the token list from current state, so it is the one path
 * by which state reaches the widgets. Slots are first loaded when the view is first shown, not
 * when it is built.
 */
#include "ui/sheets/LoginView.h"

#include "app/TokenTexts.h"
#include "l10n/LanguageService.h"
#include "token/AuthenticationService.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/Symbols.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <mutex>

// A static library's resources are linked only when something asks for them; the macro must
// stand outside any namespace.
static void initSheetResources()
{
    // Registers the SheetSymbols resources; the constructor runs this at most once per process
    // through its once_flag.
    Q_INIT_RESOURCE(SheetSymbols);
}

namespace orvo
{
namespace
{

// The colour and a transparent background go into the label's own style sheet, so the card or page
// behind it shows through; colour is CSS colour text read as Latin-1.
QLabel* styled(const QString& text, int px, QFont::Weight weight, const char* colour, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setWeight(weight);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(colour)));
    return l;
}

// Fixed light colours in both themes, controls included.
QString loginStyleSheet()
{
    // Id selectors outrank type selectors, so the QComboBox#language rule overrides the general
    // combo rule for the language picker alone.
    return QStringLiteral(
        "#loginView { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 rgb(242,242,250), stop:1 "
        "rgb(235,237,247)); }"
        "#loginView QComboBox { color: black; background: rgb(224,224,235); border: none; border-radius: 8px; "
        "padding: 12px; }"
        "#loginView QComboBox::drop-down { border: none; width: 24px; }"
        "#loginView QComboBox::down-arrow { image: url(:/sheets/chevron-up-down.svg); width: 10px; height: 15px; }"
        "#loginView QComboBox QAbstractItemView { color: black; background: white; "
        "selection-background-color: rgb(0,122,255); selection-color: white; }"
        "#loginView QComboBox#language { background: rgba(255,255,255,0.7); border-radius: 6px; padding: 8px; }"
        "#loginView #pinRow { background: rgb(224,224,235); border-radius: 8px; }"
        "#loginView QLineEdit { color: black; background: transparent; border: none; }"
        "#loginView QPushButton#eye { color: gray; background: transparent; border: none; }"
        "#card { background: rgb(235,237,247); border-radius: 12px; }"
        "QPushButton#login { color: white; background: rgb(0,122,255); border-radius: 8px; padding: 12px; }"
        "QPushButton#login:disabled { background: rgba(0,122,255,0.5); }"
        "QPushButton#refresh { color: black; background: rgb(224,224,235); border-radius: 8px; padding: 12px; }"
        "QLabel#error { color: rgb(255,59,48); background: rgba(255,59,48,0.1); border-radius: 8px; padding: 12px; }");
}

// The symbol, the title and the subtitle; their words come with every redraw.
QVBoxLayout* loginHeader(QWidget* parent)
{
    // The title and subtitle start empty and are found again by object name in redraw; findChild
    // would return null there if these names changed, and redraw dereferences the result without a
    // check.
    auto* header = new QVBoxLayout;
    header->setContentsMargins(0, 40, 0, 0);
    header->setSpacing(8);
    header->addWidget(styled(QStringLiteral("◈"), 48, QFont::Normal, "rgb(0,122,255)", parent), 0, Qt::AlignHCenter);
    auto* title = styled(QString(), 28, QFont::Bold, "black", parent);
    title->setObjectName(QStringLiteral("title"));
    header->addWidget(title, 0, Qt::AlignHCenter);
    auto* subtitle = styled(QString(), 14, QFont::Normal, "gray", parent);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    header->addWidget(subtitle, 0, Qt::AlignHCenter);
    return header;
}

} // namespace

LoginView::LoginView(AuthenticationService& auth, std::shared_ptr<UIBusinessService> service, QWidget* parent)
    : QWidget(parent)
    , auth_(auth)
    , viewModel_(new LoginViewModel(std::move(service), LanguageService::shared(), this))
{
    // Guards the resource registration, so building several LoginViews, from any thread, registers
    // it once.
    static std::once_flag resources;
    std::call_once(resources, initSheetResources);
    setObjectName(QStringLiteral("loginView"));
    setAttribute(Qt::WA_StyledBackground);
    // Set before any child exists; the children pick up their rules from the #loginView and
    // object-name selectors.
    setStyleSheet(loginStyleSheet());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(30);
    addLanguageRow(*column);
    column->addLayout(loginHeader(this));
    addCard(*column);
    // addCard has already made pin_, and login_ must exist before connectControls wires Return in
    // the PIN field to it, so this order matters.
    login_ = new QPushButton(this);
    login_->setObjectName(QStringLiteral("login"));
    refresh_ = new QPushButton(this);
    refresh_->setObjectName(QStringLiteral("refresh"));
    column->addWidget(login_);
    column->addWidget(refresh_);
    column->addStretch(1);
    connectControls();
    // Fills every text at once instead of waiting for the first signal.
    redraw();
}

void LoginView::addLanguageRow(QVBoxLayout& column)
{
    auto* languageRow = new QHBoxLayout;
    languageRow->setContentsMargins(24, 0, 24, 0);
    languageRow->addStretch(1);
    language_ = new QComboBox(this);
    language_->setObjectName(QStringLiteral("language"));
    language_->setAccessibleName(QStringLiteral("Language"));
    // Items follow allLanguages, so a picked index maps back through allLanguages[index]; redraw
    // selects by the language's enum value, so the enum must be numbered in that same order.
    for (const AppLanguage language : allLanguages)
        language_->addItem(QIcon(Symbols::flag(language, QSize(18, 12), devicePixelRatioF())),
            QString::fromUtf8(displayName(language).data(), int(displayName(language).size())));
    languageRow->addWidget(language_);
    column.addLayout(languageRow);
}

// The token and PIN blocks on their card, the error under the PIN it answers.
void LoginView::addCard(QVBoxLayout& column)
{
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("card"));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(24, 24, 24, 24);
    cardLayout->setSpacing(20);
    error_ = new QLabel(card);
    error_->setObjectName(QStringLiteral("error"));
    error_->setWordWrap(true);
    auto* tokenTitle = styled(QString(), 14, QFont::DemiBold, "black", card);
    tokenTitle->setObjectName(QStringLiteral("tokenTitle"));
    // Each label sits 8 above its control; the blocks are 20 apart.
    tokens_ = new QComboBox(card);
    tokens_->setObjectName(QStringLiteral("tokens"));
    cardLayout->addLayout(columnOf(8, { tokenTitle, tokens_ }));
    auto* pinTitle = styled(QString(), 14, QFont::DemiBold, "black", card);
    pinTitle->setObjectName(QStringLiteral("pinTitle"));
    auto* pinBlock = columnOf(8, { pinTitle });
    // The field and its eye button share one filled row.
    auto* pinFrame = new QFrame(card);
    pinFrame->setObjectName(QStringLiteral("pinRow"));
    auto* pinRow = new QHBoxLayout(pinFrame);
    pinRow->setContentsMargins(12, 12, 12, 12);
    pin_ = new QLineEdit(pinFrame);
    pin_->setObjectName(QStringLiteral("pin"));
    pin_->setEchoMode(QLineEdit::Password);
    pinRow->addWidget(pin_, 1);
    eye_ = new QPushButton(pinFrame);
    eye_->setObjectName(QStringLiteral("eye"));
    eye_->setFlat(true);
    pinRow->addWidget(eye_);
    pinBlock->addWidget(pinFrame);
    cardLayout->addLayout(pinBlock);
    // Under the PIN it answers.
    cardLayout->addWidget(error_);
    column.addWidget(card);
}

void LoginView::connectControls()
{
    // activated fires only on a user's choice, not on redraw's setCurrentIndex, so redrawing
    // cannot loop back into a language change.
    connect(language_, &QComboBox::activated, this,
        [](int index) { LanguageService::shared().setCurrentLanguage(allLanguages[std::size_t(index)]); });
    // The bounds check covers index -1 and a list that changed between drawing and the click.
    connect(tokens_, &QComboBox::activated, this, [this](int index) {
        const auto& available = viewModel_->availableSlots();
        if (index >= 0 && index < int(available.size()))
            viewModel_->setSelectedSlot(available[std::size_t(index)]);
    });
    // textEdited, not textChanged: redraw's own setText is not echoed back into the view model.
    connect(pin_, &QLineEdit::textEdited, this, [this](const QString& t) { viewModel_->setPinInput(t.toStdString()); });
    // Return in the field presses Login; QAbstractButton::click does nothing while the button is
    // disabled.
    connect(pin_, &QLineEdit::returnPressed, login_, &QPushButton::click);
    connect(eye_, &QPushButton::clicked, this, [this] { viewModel_->setShowPassword(!viewModel_->showPassword()); });
    // As on every PIN field: Alt+V in the field does what the eye does.
    auto* reveal = new QShortcut(QKeySequence(QStringLiteral("Alt+V")), eye_->parentWidget());
    reveal->setContext(Qt::WidgetWithChildrenShortcut);
    connect(reveal, &QShortcut::activated, eye_, &QPushButton::click);
    // The returned task is not kept; the view learns of its progress only through the signals
    // connected below.
    connect(login_, &QPushButton::clicked, this, [this] { [[maybe_unused]] auto task = viewModel_->login(); });
    connect(refresh_, &QPushButton::clicked, this, [this] { [[maybe_unused]] auto task = viewModel_->loadSlots(); });
    connect(viewModel_, &LoginViewModel::changed, this, &LoginView::redraw);
    // Loading and authentication state drive the login button's text and enablement and the
    // fallback error message.
    connect(&auth_, &AuthenticationService::loadingChanged, this, &LoginView::redraw);
    connect(&auth_, &AuthenticationService::authenticationStateChanged, this, &LoginView::redraw);
    connect(&LanguageService::shared(), &LanguageService::changed, this, &LoginView::redraw);
}

void LoginView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Loads slots on the first show only; a later hide and show does not reload them, and the
    // refresh button reloads on demand.
    if (!loadedOnce_) {
        loadedOnce_ = true;
        [[maybe_unused]] auto task = viewModel_->loadSlots();
    }
}

void LoginView::redraw()
{
    const auto& vm = *viewModel_;
    language_->setCurrentIndex(int(LanguageService::shared().currentLanguage()));
    findChild<QLabel*>(QStringLiteral("title"))->setText(LanguageService::text("Orvo Token Manager"));
    findChild<QLabel*>(QStringLiteral("subtitle"))->setText(LanguageService::text("Secure Token Authentication"));
    findChild<QLabel*>(QStringLiteral("tokenTitle"))
        ->setText(QStringLiteral("▣  ") + LanguageService::text("Select Token"));
    findChild<QLabel*>(QStringLiteral("pinTitle"))->setText(QStringLiteral("⚷  ") + LanguageService::text("PIN Code"));
    // The list is rebuilt on each redraw. With slots A and B and B selected, selected becomes 1.
    // If nothing is selected, or the selected slot is not listed, it stays -1 and the combo shows
    // no choice.
    tokens_->clear();
    int selected = -1;
    for (const auto& slot : vm.availableSlots()) {
        if (vm.selectedSlot() && *vm.selectedSlot() == slot)
            selected = tokens_->count();
        tokens_->addItem(QString::fromStdString(slot.displayName()));
    }
    tokens_->setCurrentIndex(selected);
    tokens_->setAccessibleName(LanguageService::text("Token"));
    // setText moves the cursor to the end, so it is called only when the model disagrees with the
    // field, and typing is not disturbed.
    if (pin_->text().toStdString() != vm.pinInput())
        pin_->setText(QString::fromStdString(vm.pinInput()));
    pin_->setPlaceholderText(LanguageService::text("Enter PIN"));
    pin_->setEchoMode(vm.showPassword() ? QLineEdit::Normal : QLineEdit::Password);
    eye_->setText(vm.showPassword() ? QStringLiteral("◌") : QStringLiteral("◉"));
    // Named in words: a screen reader would say the glyph.
    eye_->setToolTip(LanguageService::text("Show or hide the PIN (Alt+V)"));
    eye_->setAccessibleName(eye_->toolTip());
    // The view model's own error takes precedence; the authentication service's error is shown
    // only when the view model has none.
    std::optional<std::string> message = vm.errorMessage();
    if (!message && auth_.authenticationError())
        message = authenticationErrorText(*auth_.authenticationError(), LanguageService::shared());
    error_->setVisible(message.has_value());
    // The text is set even while the row is hidden; with no message it is just the symbol.
    error_->setText(QStringLiteral("⚠  ") + QString::fromStdString(message.value_or("")));
    login_->setText(auth_.isLoading() ? QStringLiteral("…") : QStringLiteral("→  ") + LanguageService::text("Login"));
    // The PIN is not checked here: Login is pressable whenever nothing is loading and at least one
    // slot is listed.
    login_->setEnabled(!auth_.isLoading() && !vm.availableSlots().empty());
    refresh_->setText(QStringLiteral("↻  ") + LanguageService::text("Refresh Tokens"));
}

} // namespace orvo

#include "moc_LoginView.cpp"
