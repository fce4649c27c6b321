/*
 * Builds the change-PIN route around a ChangePINViewModel. Every edit and show-secret toggle in
 * the three fields is pushed into the model, and each changed signal from the model runs refresh.
 * refresh redraws the checklist, the banners, the field texts, the outlines, the same-PIN note and
 * the button from the model's state, and it routes the panel home once the model asks to be
 * dismissed. The change button and Return in the confirmation field both start changePIN. After a
 * successful change the destructor can hand the model to the authentication service, so that the
 * logout still waiting to run is carried out.
 */
#include "ui/main/ClassicChangePINScreen.h"

#include "app/ChangePINViewModel.h"
#include "app/ClassicPanelState.h"
#include "app/MainWindowServices.h"
#include "app/PINChecklist.h"
#include "l10n/LanguageService.h"
#include "l10n/MenuPINValidator.h"
#include "token/AuthenticationService.h"
#include "token/PKCS11Manager.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/KeyboardFocus.h"
#include "ui/main/ScreenParts.h"
#include "ui/main/ScreenSymbols.h"
#include "ui/main/Symbols.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;
using PINChecklist::Outline;

namespace
{

// The application's form (its keychain and session bookkeeping included), else one over the
// window's own services.
ChangePINViewModel* makeViewModel(const MainWindowServices& services)
{
    // A factory from the services takes precedence; it gets no parent, and the constructor later
    // reparents the released model to the screen.
    if (services.makeChangePINViewModel)
        return services.makeChangePINViewModel(nullptr).release();
    // Otherwise a model is built over the window's services, and the clock falls back to the
    // system session clock when the services have none.
    return new ChangePINViewModel(ChangePINViewModel::Services { .auth = services.authentication,
        .pkcs11 = PKCS11Manager::shared(),
        .clock = services.clock ? *services.clock : SessionClock::system(),
        .notifications = services.notifications });
}

// Gives the field border for an outline: hairline while neutral, green when valid, red when
// invalid. The red return sits after the switch, so any other value is drawn red as well.
Tint outlineTint(Outline outline)
{
    switch (outline) {
    case Outline::neutral:
        return { Color::hairline };
    case Outline::valid:
        return { Color::green };
    case Outline::invalid:
        break;
    }
    return { Color::red };
}

// The three PIN fields differ only in object name, leading symbol and placeholder.
ClassicSecureField* pinField(std::string_view symbol, const QString& placeholder, const char* name, QWidget* parent)
{
    auto* field = new ClassicSecureField(parent);
    field->setObjectName(QString::fromLatin1(name));
    field->setSymbol(symbol);
    field->setPlaceholder(placeholder);
    return field;
}

} // namespace

ClassicChangePINScreen::ClassicChangePINScreen(
    const MainWindowServices& services, ClassicPanelState& panel, QWidget* parent)
    : QWidget(parent)
    , panel_(panel)
    , viewModel_(makeViewModel(services))
    , header_(new ClassicScreenHeader(QString::fromStdString(services.language.translate("Change PIN")), this))
    , success_(new ClassicBanner(ScreenSymbols::checkmarkCircleFill, Color::green, this))
    , error_(new ClassicBanner(Symbols::exclamationmarkTriangleFill, Color::red, this))
    , button_(new ClassicPrimaryButton(this))
{
    ScreenSymbols::ensureResources();
    // The screen owns the model from here on, unless the destructor hands it elsewhere.
    viewModel_->setParent(this);
    // Kept in a QPointer so that the destructor can tell whether the authentication service still
    // exists.
    auth_ = &services.authentication;
    const LanguageService& language = services.language;
    const auto l
        = [&language](std::string_view english) { return QString::fromStdString(language.translate(english)); };
    connect(header_, &ClassicScreenHeader::back, &panel_, [this] { panel_.setRoute(ClassicRoute::home()); });

    auto* checklist = new ClassicCard(this);
    checklist->setObjectName(QStringLiteral("checklist"));
    auto* rows = new QVBoxLayout(checklist);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    // One row for each requirement, in the order of PINChecklist::rowTexts. Each row starts as a
    // faded grey circle, and refresh swaps it for a green checkmark with primary text once the
    // requirement is met.
    for (std::size_t i = 0; i < requirements_.size(); ++i) {
        Requirement& requirement = requirements_[i];
        requirement.symbol = new SymbolView(ScreenSymbols::circle, 12, Tint { Color::labelGray, 0.5 }, checklist);
        requirement.text = new TintedLabel(l(PINChecklist::rowTexts[i]), Tint { Color::labelGray }, checklist);
        requirement.text->setFont(ClassicStyle::font(11));
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(requirement.symbol);
        row->addWidget(requirement.text, 1);
        rows->addLayout(row);
    }

    success_->setObjectName(QStringLiteral("successBanner"));
    error_->setObjectName(QStringLiteral("errorBanner"));
    current_ = pinField(ScreenSymbols::lockFill, l("Current PIN"), "currentField", this);
    new_ = pinField(ScreenSymbols::lockOpenFill, l("New PIN"), "newField", this);
    confirm_ = pinField(Symbols::checkmarkShieldFill, l("Confirm PIN"), "confirmField", this);
    samePIN_ = new TintedLabel(l("New PIN must be different from old one"), Tint { Color::errorText }, this);
    samePIN_->setObjectName(QStringLiteral("samePINNote"));
    samePIN_->setFont(ClassicStyle::font(11));
    samePIN_->setWordWrap(true);
    button_->setObjectName(QStringLiteral("changeButton"));
    button_->setTitle(l("Change PIN"));
    button_->setSymbol(ScreenSymbols::checkmarkCircleFill);

    // Each edit is copied into the model as a std::string, and the model's changed signal then
    // drives refresh.
    connect(current_, &ClassicPlainField::textEdited, viewModel_,
        [this](const QString& text) { viewModel_->setCurrentPin(text.toStdString()); });
    connect(new_, &ClassicPlainField::textEdited, viewModel_,
        [this](const QString& text) { viewModel_->setNewPin(text.toStdString()); });
    connect(confirm_, &ClassicPlainField::textEdited, viewModel_,
        [this](const QString& text) { viewModel_->setConfirmPin(text.toStdString()); });
    connect(current_, &ClassicSecureField::showSecretToggled, viewModel_, &ChangePINViewModel::setShowCurrentPassword);
    connect(new_, &ClassicSecureField::showSecretToggled, viewModel_, &ChangePINViewModel::setShowNewPassword);
    connect(confirm_, &ClassicSecureField::showSecretToggled, viewModel_, &ChangePINViewModel::setShowConfirmPassword);
    // The click does nothing while the button is disabled or a change is running, so Return in the
    // confirmation field cannot start a second change. The value changePIN returns is held only
    // until the lambda ends.
    connect(button_, &QAbstractButton::clicked, viewModel_, [this] {
        if (button_->isEnabled() && !viewModel_->isLoading()) [[maybe_unused]]
            auto running = viewModel_->changePIN();
    });
    connect(viewModel_, &ChangePINViewModel::changed, this, &ClassicChangePINScreen::refresh);
    // Return in the last field changes the PIN, as the button would.
    connect(confirm_, &ClassicPlainField::submitted, button_, &QAbstractButton::click);
    focusWhenShown(this, current_);

    auto* content = screenContent(this, header_, 12);
    content->addWidget(checklist);
    content->addWidget(success_);
    content->addWidget(error_);
    content->addWidget(current_);
    content->addWidget(new_);
    content->addWidget(confirm_);
    content->addWidget(samePIN_);
    content->addWidget(button_);
    // The first refresh draws the model's initial state before any edit arrives.
    refresh();
}

ClassicChangePINScreen::~ClassicChangePINScreen()
{
    // After a change the logout is due in a moment: the form outlives the screen until it has
    // logged out, so that leaving the screen does not leave the old session open.
    ChangePINViewModel* model = viewModel_;
    // The hand-over happens only while a success message shows and the model has not yet asked to
    // be dismissed. The model stops signalling this screen, becomes a child of the authentication
    // service and deletes itself once shouldDismissChanged fires. In every other case it is still
    // the screen's child and is destroyed with it.
    if (model && auth_ && model->successMessage() && !model->shouldDismiss()) {
        model->disconnect(this);
        model->setParent(auth_);
        connect(model, &ChangePINViewModel::shouldDismissChanged, model, &QObject::deleteLater);
    }
}

void ClassicChangePINScreen::refresh()
{
    const ChangePINViewModel& model = *viewModel_;
    // The five flags depend on the new and confirmed PINs alone; requirements_ stores them for
    // checklist().
    const std::array<bool, 5> met = PINChecklist::rows(model.newPin(), model.confirmPin());
    for (std::size_t i = 0; i < requirements_.size(); ++i) {
        Requirement& requirement = requirements_[i];
        requirement.met = met[i];
        requirement.symbol->setSymbol(met[i] ? ScreenSymbols::checkmarkCircleFill : ScreenSymbols::circle);
        requirement.symbol->setTint(met[i] ? Tint { Color::green } : Tint { Color::labelGray, 0.5 });
        requirement.text->setTint(met[i] ? Tint { Color::primary } : Tint { Color::labelGray });
    }

    // value_or gives an empty text whenever the banner is hidden.
    success_->setVisible(model.successMessage().has_value());
    success_->setText(QString::fromStdString(model.successMessage().value_or("")));
    error_->setVisible(model.errorMessage().has_value());
    error_->setText(QString::fromStdString(model.errorMessage().value_or("")));

    // The model's values, written back only where they differ (a success empties the fields).
    const auto show = [](ClassicSecureField* field, const std::string& value, bool showSecret) {
        const QString text = QString::fromStdString(value);
        if (field->text() != text)
            field->setText(text);
        field->setShowSecret(showSecret);
    };
    show(current_, model.currentPin(), model.showCurrentPassword());
    show(new_, model.newPin(), model.showNewPassword());
    show(confirm_, model.confirmPin(), model.showConfirmPassword());
    // The new PIN's outline is judged against the current PIN, and the confirmation's outline
    // against the new PIN.
    newOutline_ = PINChecklist::newPinOutline(model.newPin(), model.currentPin());
    confirmOutline_ = PINChecklist::confirmOutline(model.confirmPin(), model.newPin());
    new_->setBorder(outlineTint(newOutline_));
    confirm_->setBorder(outlineTint(confirmOutline_));

    // The note appears only when a new PIN has been typed and it matches the current one, so an
    // empty new PIN never shows it.
    samePIN_->setVisible(!model.newPin().empty() && MenuPINValidator::samePIN(model.newPin(), model.currentPin()));
    // The button needs a valid form and no running change; setLoading shows on the button that a
    // change is running.
    button_->setEnabled(model.isFormValid() && !model.isLoading());
    button_->setLoading(model.isLoading());

    // A dismiss request from the model reaches this point through changed, whenever it arrives,
    // and leaves the screen.
    if (model.shouldDismiss())
        panel_.setRoute(ClassicRoute::home());
}

QLabel* ClassicChangePINScreen::samePINNote() const
{
    return samePIN_;
}

ChangePINViewModel& ClassicChangePINScreen::viewModel() const
{
    return *viewModel_;
}

std::array<bool, 5> ClassicChangePINScreen::checklist() const
{
    // Returns the flags stored by the last refresh; the constructor already ran one.
    std::array<bool, 5> met {};
    for (std::size_t i = 0; i < requirements_.size(); ++i)
        met[i] = requirements_[i].met;
    return met;
}

} // namespace orvo

#include "moc_ClassicChangePINScreen.cpp"
