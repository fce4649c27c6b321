/*
 * Builds the login panel from a Designer form and drives it from a LoginViewModel it owns as a Qt
 * child, together with the AuthenticationService's state. Widgets forward input into the model
 * (PIN text, show-secret toggle, chosen slot) or start its asynchronous loadSlots and login calls.
 * The model's changed signal and the service's authentication and loading signals all lead to
 * refresh, which redraws the token card, the picker, the PIN field, the error row and the login
 * button from the model. Slots load on the first show and again from the refresh button; the
 * language picker writes straight to the LanguageService and the guest link only emits
 * guestLoginRequested.
 */
#include "ui/main/ClassicLoginView.h"

#include "app/ClassicAppInfo.h"
#include "app/LoginViewModel.h"
#include "app/TokenTexts.h"
#include "l10n/LanguageService.h"
#include "token/AuthenticationService.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicHover.h"
#include "ui/main/FitScrollArea.h"
#include "ui/main/KeyboardFocus.h"
#include "ui/main/Symbols.h"
#include "ui_ClassicLoginView.h"

#include <QComboBox>
#include <QSignalBlocker>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

ClassicLoginView::ClassicLoginView(AuthenticationService& auth, LanguageService& language,
    std::shared_ptr<UIBusinessService> service, const TokenMonitorService* monitor, QWidget* parent)
    : QWidget(parent)
    , ui_(std::make_unique<Ui::ClassicLoginView>())
    , auth_(auth)
    , language_(language)
    , viewModel_(new LoginViewModel(std::move(service), language, this))
{
    ui_->setupUi(this);
    setAttribute(Qt::WA_StyledBackground);
    setFixedWidth(ClassicStyle::panelWidth);
    FitScrollArea::wrap(ui_->body);
    const auto tr = [this](std::string_view english) { return QString::fromStdString(language_.translate(english)); };

    // Header
    ui_->productGlyph->setSymbol(Symbols::lockShieldFill);
    ui_->titleLabel->setText(toQString(ClassicAppInfo::name));
    ui_->titleLabel->setFont(ClassicStyle::font(17, QFont::DemiBold));
    ui_->subtitleLabel->setText(tr("Secure Token Authentication"));
    ui_->subtitleLabel->setFont(ClassicStyle::font(11));

    // Token card
    ui_->tokenGlyph->setGlyphSize(34);
    ui_->tokenGlyph->setCorner(9);
    ui_->tokenTitle->setFont(ClassicStyle::font(13, QFont::DemiBold));
    ui_->serialLabel->setFont(ClassicStyle::font(11));
    ui_->serialLabel->setText(tr("Serial") + u':');
    ui_->serialValue->setFont(ClassicStyle::digitsFont(11, QFont::DemiBold));
    ui_->serialValue->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ui_->refreshButton->setSymbol(Symbols::arrowClockwise);
    ui_->refreshButton->setPixelSize(13);
    ui_->refreshButton->setTint({ Color::labelGray });
    ui_->refreshButton->setAccessibleName(tr("Refresh Tokens"));
    ui_->refreshButton->setToolTip(tr("Refresh Tokens"));
    // The refresh button reloads the slot list through the same path as the first show.
    connect(ui_->refreshButton, &SymbolButton::clicked, this, &ClassicLoginView::startLoadingSlots);

    // The tokens present, when there is a choice: a locked one never bars another.
    ui_->tokenPicker->setFont(ClassicStyle::font(12));
    ui_->tokenPicker->setAccessibleDescription(tr("Token"));
    ui_->tokenPicker->setVisible(false);
    // activated comes only from the user's choice, not from setCurrentIndex, and the index matches
    // presentTokens because refreshTokenPicker fills the items in that order; an out-of-range
    // index is ignored.
    connect(ui_->tokenPicker, &QComboBox::activated, this, [this](int index) {
        const auto& tokens = viewModel_->presentTokens();
        if (index >= 0 && std::size_t(index) < tokens.size())
            viewModel_->setSelectedSlot(tokens[std::size_t(index)].slot);
    });

    // PIN
    ui_->pinField->setSymbol(Symbols::keyFill);
    ui_->pinField->setPlaceholder(tr("Enter PIN"));
    ui_->pinField->setBorder({ Color::hairline });
    ui_->pinField->setAlwaysSecure(false);
    connect(ui_->pinField, &ClassicSecureField::textEdited, this,
        [this](const QString& text) { viewModel_->setPinInput(text.toStdString()); });
    // The toggle goes straight to the model; refresh reads showPassword back into the field.
    connect(ui_->pinField, &ClassicSecureField::showSecretToggled, viewModel_, &LoginViewModel::setShowPassword);
    // Return logs in whatever the button's state; the view model refuses what must not run.
    connect(ui_->pinField, &ClassicSecureField::submitted, this, &ClassicLoginView::startLogin);
    focusWhenShown(this, ui_->pinField);

    // Error row
    ui_->errorIcon->setSymbol(Symbols::exclamationmarkTriangleFill);
    ui_->errorIcon->setPixelSize(13);
    ui_->errorIcon->setTint({ Color::red });
    ui_->errorLabel->setFont(ClassicStyle::font(11));
    ui_->errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // Login
    ui_->loginButton->setTitle(tr("Login"));
    ui_->loginButton->setSymbol(Symbols::arrowRightCircleFill);
    connect(ui_->loginButton, &ClassicPrimaryButton::clicked, this, &ClassicLoginView::startLogin);

    buildFooter();

    // The monitor may be null; then the model is not asked to follow tokens.
    if (monitor)
        viewModel_->followTokens(*monitor);
    connect(viewModel_, &LoginViewModel::changed, this, &ClassicLoginView::refresh);
    connect(&auth_, &AuthenticationService::authenticationStateChanged, this, &ClassicLoginView::refresh);
    connect(&auth_, &AuthenticationService::loadingChanged, this, &ClassicLoginView::refresh);
    // Draws the panel once before any slots have loaded.
    refresh();
}

// The footer: the language picker and the login without a password.
void ClassicLoginView::buildFooter()
{
    const auto tr = [this](std::string_view english) { return QString::fromStdString(language_.translate(english)); };
    ui_->languagePicker->setFixedWidth(140);
    ui_->languagePicker->setFont(ClassicStyle::font(12));
    ui_->languagePicker->setIconSize(QSize(20, 10));
    // Items follow the order of allLanguages, so item i stands for allLanguages[i], with the raw
    // value as item data.
    for (const AppLanguage language : allLanguages) {
        ui_->languagePicker->addItem(QIcon(Symbols::flag(language, QSize(20, 10), devicePixelRatioF())),
            toQString(displayName(language)), toQString(rawValue(language)));
    }
    // Relies on each language's numeric value being its position in allLanguages.
    ui_->languagePicker->setCurrentIndex(int(language_.currentLanguage()));
    // Qt names a combo box on Linux by its value; what it chooses is said as its description.
    ui_->languagePicker->setAccessibleDescription(tr("Language"));
    connect(ui_->languagePicker, &QComboBox::activated, this, [this](int index) {
        // Picking the language already in use does nothing, so no language change is raised.
        if (index >= 0 && index < int(allLanguages.size())
            && allLanguages[std::size_t(index)] != language_.currentLanguage())
            language_.setCurrentLanguage(allLanguages[std::size_t(index)]);
    });
    ui_->guestButton->setText(tr("Login without password"));
    ui_->guestButton->setProperty("classicRole", QStringLiteral("link"));
    ui_->guestButton->setProperty("tone", QStringLiteral("accent"));
    ui_->guestButton->setFont(ClassicStyle::font(12, QFont::DemiBold));
    ui_->guestButton->setFlat(true);
    setLinkSymbol(ui_->guestButton, Symbols::arrowRightCircle, 12);
    ClassicHover::attach(ui_->guestButton, 6);
    connect(ui_->guestButton, &QPushButton::clicked, this, &ClassicLoginView::guestLoginRequested);
}

ClassicLoginView::~ClassicLoginView() = default;

void ClassicLoginView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The slots load only on the first show; later shows keep the list, and the refresh button
    // reloads it.
    if (!loadedOnce_) {
        loadedOnce_ = true;
        startLoadingSlots();
    }
}

void ClassicLoginView::startLoadingSlots()
{
    // The view model outlives nothing it writes to: its task checks that it still exists.
    [[maybe_unused]] auto loading = viewModel_->loadSlots();
}

void ClassicLoginView::startLogin()
{
    // The result is not kept; the outcome reaches the view through the model's and the service's
    // signals, which call refresh.
    [[maybe_unused]] auto login = viewModel_->login();
}

QString ClassicLoginView::failureText() const
{
    // The model's own error takes precedence over the service's.
    if (viewModel_->errorMessage())
        return QString::fromStdString(*viewModel_->errorMessage());
    if (const auto& error = auth_.authenticationError()) {
        // A token listed again since it was found gone is no longer removed.
        if (error->kind() == AuthenticationError::Kind::tokenRemoved && viewModel_->hasToken())
            return {};
        return QString::fromStdString(authenticationErrorText(*error, language_));
    }
    return {};
}

QString ClassicLoginView::shownError() const
{
    QString said = failureText();
    // The token's own state (locked, its last try) is said before any key, under a refusal's words.
    if (const auto notice = viewModel_->stateNotice()) {
        const QString state = QString::fromStdString(*notice);
        // A failure A and a notice B show as A, a new line, then B; when A already contains B, A
        // stands alone, and with no failure only B shows.
        if (!said.contains(state))
            said = said.isEmpty() ? state : said + u'\n' + state;
    }
    return said;
}

void ClassicLoginView::refresh()
{
    const auto tr = [this](std::string_view english) { return QString::fromStdString(language_.translate(english)); };
    const LoginViewModel& model = *viewModel_;

    // The slots follow the token monitor: a token pulled out under the login is gone from them
    // as soon as the monitor sees it.
    const bool connected = model.hasToken();
    if (connected) {
        ui_->tokenGlyph->setSymbol(Symbols::checkmarkShieldFill);
        ui_->tokenGlyph->setForeground({ Color::accent });
        ui_->tokenGlyph->setBackground({ Color::accent, 0.12 });
        ui_->tokenTitle->setText(QString::fromStdString(model.tokenTypeLabel()) + u' ' + tr("token connected"));
        // An empty serial shows as an em dash rather than an empty value.
        ui_->serialValue->setText(
            model.tokenSerial().empty() ? QStringLiteral("\u2014") : QString::fromStdString(model.tokenSerial()));
    } else {
        ui_->tokenGlyph->setSymbol(Symbols::exclamationmarkTriangleFill);
        ui_->tokenGlyph->setForeground({ Color::orange });
        ui_->tokenGlyph->setBackground({ Color::orange, 0.12 });
        ui_->tokenTitle->setText(tr("Token not found"));
    }
    // Without a token the serial row is hidden, so its last value stays unseen instead of being
    // cleared.
    ui_->serialRow->setVisible(connected);
    refreshTokenPicker();

    // The PIN text and the show-secret state are written from the model on every refresh.
    ui_->pinField->setText(QString::fromStdString(model.pinInput()));
    ui_->pinField->setShowSecret(model.showPassword());

    const QString error = shownError();
    ui_->errorLabel->setText(error);
    ui_->errorRow->setVisible(!error.isEmpty());

    // A locked PIN is offered no login: nothing typed could help.
    ui_->pinField->setEnabled(acceptsPIN(model.tokenPINState()));
    // Login stays off while the service is loading or when the model does not offer it.
    ui_->loginButton->setEnabled(!auth_.isLoading() && model.offersLogin());
    ui_->loginButton->setLoading(auth_.isLoading());
}

void ClassicLoginView::refreshTokenPicker()
{
    const LoginViewModel& model = *viewModel_;
    const auto& tokens = model.presentTokens();
    QStringList lines;
    int current = -1;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        lines << QString::fromStdString(model.tokenChoiceText(tokens[i]));
        // current stays -1 when no slot is selected or the selected slot is not present;
        // setCurrentIndex(-1) then shows no item.
        if (model.selectedSlot() && tokens[i].slot.slotID == model.selectedSlot()->slotID)
            current = int(i);
    }
    QStringList shown;
    for (int i = 0; i < ui_->tokenPicker->count(); ++i)
        shown << ui_->tokenPicker->itemText(i);
    // Rebuilt only when the tokens changed: a rebuild under an open list would close it.
    if (shown != lines) {
        // Signals are blocked during the rebuild so that no listener reacts to the passing index
        // changes of clear and addItems.
        const QSignalBlocker quiet(ui_->tokenPicker);
        ui_->tokenPicker->clear();
        ui_->tokenPicker->addItems(lines);
    }
    if (ui_->tokenPicker->currentIndex() != current) {
        const QSignalBlocker quiet(ui_->tokenPicker);
        ui_->tokenPicker->setCurrentIndex(current);
    }
    // The picker appears only when there are two or more tokens to choose between.
    ui_->tokenPicker->setVisible(tokens.size() > 1);
}

} // namespace orvo

#include "moc_ClassicLoginView.cpp"
