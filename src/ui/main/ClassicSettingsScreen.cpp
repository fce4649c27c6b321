/*
 * Builds the panel's settings screen as a column of cards: API server switches, server status with
 * start and stop and the answers given to pages, log export, start at login and browser trust,
 * appearance, language, further shown settings and an About link. An APIServerControl exists only
 * when both server services are given; without it the switches are disabled and the start and stop
 * buttons do nothing. refresh re-reads the servers, the shown settings and the control's error,
 * and runs on each of their signals. The page answers and the browser trust state have their own
 * refresh paths. Back and About only change the panel's route.
 */
#include "ui/main/ClassicSettingsScreen.h"

#include "app/APIServerControl.h"
#include "app/AppearanceSettings.h"
#include "app/BrowserTrustControl.h"
#include "app/ClassicAppInfo.h"
#include "app/ClassicPanelState.h"
#include "app/MainWindowServices.h"
#include "app/ServerStatus.h"
#include "app/ShownSettings.h"
#include "app/UIBusinessService.h"
#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "platform/AppConfig.h"
#include "platform/LoginAutostart.h"
#include "platform/SettingsStore.h"
#include "server/common/OriginConsent.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/WebSocketService.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/ClassicSwitch.h"
#include "ui/main/ScreenParts.h"
#include "ui/main/ScreenSymbols.h"
#include "ui/main/ServerStopQuestion.h"
#include "ui/main/ShownSettingsControls.h"
#include "ui/main/Symbols.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

namespace
{

// The label is a child of parent, which owns it.
QLabel* label(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent)
{
    auto* result = new QLabel(text, parent);
    result->setFont(ClassicStyle::font(pixelSize, weight));
    return result;
}

// A card of one setting: its title at the left, its control at the right.
void titleAndControl(QWidget* card, const QString& title, QWidget* control)
{
    // The row becomes the card's layout, so the card must not have a layout yet.
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(label(title, 13, QFont::DemiBold, card));
    row->addStretch(1);
    row->addWidget(control);
}

} // namespace

// Order matters: the control is made before the model that is given it, and every card is built
// before refresh writes into their widgets.
ClassicSettingsScreen::ClassicSettingsScreen(
    const MainWindowServices& services, ClassicPanelState& panel, QWidget* parent)
    : QWidget(parent)
    , services_(services)
    , panel_(panel)
{
    // Made ready before makeAboutButton draws infoCircle and chevronRight.
    ScreenSymbols::ensureResources();
    if (services_.httpService && services_.webSocketService)
        control_ = new APIServerControl(*services_.httpService, *services_.webSocketService, this);
    shownSettings_ = control_ ? new ShownSettingsModel(shownSettings(), SettingsStore::shared(), *control_, this)
                              : new ShownSettingsModel(shownSettings(), SettingsStore::shared(), this);

    auto* header = new ClassicScreenHeader(l("Settings"), this);
    connect(header, &ClassicScreenHeader::back, &panel_, [this] { panel_.setRoute(ClassicRoute::home()); });
    auto* content = screenContent(this, header, 12);
    content->addWidget(makeAPICard());
    content->addWidget(makeStatusCard());
    content->addWidget(makeLogCard());
    content->addWidget(makeDesktopCard());
    content->addWidget(makeAppearanceCard());
    content->addWidget(makeLanguageCard());
    // Null when there are no further settings to show; the card is then left out.
    if (QWidget* shown = makeShownSettingsCard())
        content->addWidget(shown);
    content->addWidget(makeAboutButton());

    if (control_)
        connect(control_, &APIServerControl::changed, this, &ClassicSettingsScreen::refresh);
    // HTTPS comes up after HTTP, once the identity is loaded.
    if (services_.httpService)
        connect(services_.httpService, &HTTPServerService::httpsRunningChanged, this, &ClassicSettingsScreen::refresh);
    // These run even without the server services, when refresh falls back to the two ServerStatus
    // objects.
    connect(&services_.httpServer, &ServerStatus::changed, this, &ClassicSettingsScreen::refresh);
    connect(&services_.webSocketServer, &ServerStatus::changed, this, &ClassicSettingsScreen::refresh);
    connect(shownSettings_, &ShownSettingsModel::changed, this, &ClassicSettingsScreen::refresh);
    refresh();
}

// Translates English text into the current language.
QString ClassicSettingsScreen::l(std::string_view english) const
{
    return QString::fromStdString(services_.language.translate(english));
}

// Only rows of the API server group meant for the panel get a switch. A row's index into rows() is
// kept in switches_ and looked up again by refresh and switchOf, so the model's row order must
// stay the same while the screen lives.
QWidget* ClassicSettingsScreen::makeAPICard()
{
    auto* card = new ClassicCard(this);
    card->setObjectName(QStringLiteral("apiCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    const auto rows = shownSettings_->rows();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (rows[row].group == ShownGroup::apiServer && rows[row].shownOn(ShownOn::panel))
            addSwitchRow(row, card, *column);
    }
    return card;
}

// Builds one switch row and records it in switches_ so refresh can set it from the model.
void ClassicSettingsScreen::addSwitchRow(std::size_t row, QWidget* card, QVBoxLayout& column)
{
    const ShownSetting& shown = shownSettings_->rows()[row];
    // A row under another's flag is one step down: its own holder, a smaller title and switch.
    QWidget* holder = shown.under ? new QWidget(card) : nullptr;
    QWidget* parent = holder ? holder : card;
    auto* control = new ClassicSwitch(parent);
    control->setObjectName(toQString(shown.key()));
    control->setAccessibleName(l(shown.label));
    // A row under another's flag gets the mini switch and, below, a smaller title.
    if (holder)
        control->setControlSize(ClassicSwitch::Size::mini);
    // The servers' switches are kept by their control: without servers there is nothing to switch.
    control->setEnabled(control_ != nullptr);
    // The click does not flip the switch: setValue changes the model, whose changed signal runs
    // refresh, and refresh sets every switch from the model. Without a control the request is
    // dropped.
    connect(control, &ClassicSwitch::toggleRequested, this, [this, row](bool on) {
        if (control_)
            shownSettings_->setValue(row, on);
    });
    auto* title = holder ? label(l(shown.label), 12, QFont::Normal, parent)
                         : label(l(shown.label), 13, QFont::DemiBold, parent);
    auto* texts = columnOf(2, { title });
    // The note appears only when the setting has text for the panel.
    if (const std::string_view text = shown.noteOn(ShownOn::panel); !text.empty()) {
        auto* note = label(l(text), 10, QFont::Normal, parent);
        note->setProperty("tone", QStringLiteral("secondary"));
        note->setWordWrap(true);
        texts->addWidget(note);
    }
    // With a holder, the row's widgets live in the holder and the holder goes into the column;
    // without one, the returned layout itself goes in.
    auto* line = trailingRow(holder, 10, texts, control);
    if (holder)
        column.addWidget(holder);
    else
        column.addLayout(line);
    switches_.push_back({ row, control, holder });
}

// A linear search by setting key; null when no switch on this screen shows that key.
ClassicSwitch* ClassicSettingsScreen::switchOf(std::string_view key) const
{
    for (const ShownSwitch& shown : switches_) {
        if (shownSettings_->rows()[shown.row].key() == key)
            return shown.control;
    }
    return nullptr;
}

ClassicSwitch* ClassicSettingsScreen::apiSwitch() const
{
    return switchOf(Settings::apiServerEnabled.key);
}

ClassicSwitch* ClassicSettingsScreen::autoStartSwitch() const
{
    return switchOf(Settings::autoStartAPI.key);
}

// Fills the line's dot and status, which showServer updates later. The name's fixed 80 pixels line
// up the three statuses.
QWidget* ClassicSettingsScreen::makeServerLine(const QString& name, ServerLine& line, QWidget* parent)
{
    auto* box = new QWidget(parent);
    line.dot = new ColorDot(8, Tint { Color::gray, 0.4 }, box);
    auto* title = label(name, 12, QFont::Medium, box);
    title->setFixedWidth(80);
    line.status = new TintedLabel(box);
    line.status->setFont(ClassicStyle::font(12));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(line.dot, 0, Qt::AlignVCenter);
    row->addWidget(title);
    row->addWidget(line.status, 1);
    return box;
}

QWidget* ClassicSettingsScreen::makeStatusCard()
{
    auto* card = new ClassicCard(this);
    card->setObjectName(QStringLiteral("statusCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(new ClassicSectionHeader(l("Server Status"), card));
    column->addWidget(makeServerLine(QStringLiteral("HTTP"), http_, card));
    column->addWidget(makeServerLine(QStringLiteral("HTTPS"), https_, card));
    column->addWidget(makeServerLine(QStringLiteral("WebSocket"), webSocket_, card));

    // Holds stop, start and the spinner; refresh shows one of the two buttons and hides the whole
    // line when the API server is off.
    buttonLine_ = new QWidget(card);
    stopButton_ = new ClassicSmallButton(l("Stop Servers"), Tint { Color::red }, buttonLine_);
    stopButton_->setObjectName(QStringLiteral("stopButton"));
    startButton_ = new ClassicSmallButton(l("Start Servers"), Tint { Color::accent }, buttonLine_);
    startButton_->setObjectName(QStringLiteral("startButton"));
    spinner_ = new ClassicSpinner(buttonLine_);
    spinner_->setTint({ Color::labelGray });
    // A stop cuts every page off: asked first, Cancel the default.
    connect(stopButton_, &QAbstractButton::clicked, this, [this] {
        if (!control_)
            return;
        // The control is a child of this screen, which goes away on a route change. The question
        // may be answered after that; the QPointer is then null and the answer does nothing.
        QPointer<APIServerControl> control(control_);
        stopQuestion_ = askToStopServers(this, [control] {
            if (control)
                control->stop();
        });
    });
    // Starting needs no question; it does nothing without a control.
    connect(startButton_, &QAbstractButton::clicked, this, [this] {
        if (control_)
            control_->start();
    });
    auto* buttons = new QHBoxLayout(buttonLine_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(10);
    buttons->addWidget(stopButton_);
    buttons->addWidget(startButton_);
    buttons->addWidget(spinner_);
    buttons->addStretch(1);
    column->addWidget(buttonLine_);

    error_ = new TintedLabel(QString(), Tint { Color::errorText }, card);
    error_->setObjectName(QStringLiteral("errorLabel"));
    error_->setFont(ClassicStyle::font(11));
    error_->setWordWrap(true);
    column->addWidget(error_);

    // The pages' "Allow" and "Deny" last for the session; the user may take them back sooner, one
    // origin or all.
    if (services_.pageAnswers) {
        // Built only when the page answers service exists: answersList_, forgetButton_ and
        // forgotten_ stay unset otherwise.
        column->addWidget(new ClassicSectionHeader(l("Answers given to pages"), card));
        answersList_ = new QWidget(card);
        answersList_->setObjectName(QStringLiteral("pageAnswers"));
        auto* rows = new QVBoxLayout(answersList_);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(6);
        column->addWidget(answersList_);
        forgetButton_ = new ClassicSmallButton(l("Forget answers given to pages"), Tint { Color::accent }, card);
        forgetButton_->setObjectName(QStringLiteral("forgetPagesButton"));
        // Said once it is done: a click that changes nothing on the screen reads as a fault.
        forgotten_ = new TintedLabel(QString(), Tint { Color::green }, card);
        forgotten_->setObjectName(QStringLiteral("forgottenLabel"));
        forgotten_->setFont(ClassicStyle::font(11));
        forgotten_->setWordWrap(true);
        forgotten_->hide();
        // The list itself changes through answersChanged; the click only adds the confirmation
        // text.
        connect(forgetButton_, &QAbstractButton::clicked, this, [this] {
            services_.pageAnswers->forgetAnswers();
            forgotten_->setText(l("Forgotten: each page will be asked again."));
            forgotten_->show();
        });
        connect(services_.pageAnswers, &OriginConsent::answersChanged, this, &ClassicSettingsScreen::showPageAnswers);
        column->addWidget(forgetButton_, 0, Qt::AlignLeft);
        column->addWidget(forgotten_);
        // Fills the list once; answersChanged updates it from then on.
        showPageAnswers();
    }
    return card;
}

namespace
{

// The origin as the page sent it (ASCII: a Unicode host comes as its punycode), with places to break
// a long one after its dots and its colon.
QString breakableOrigin(const std::string& origin)
{
    QString shown;
    for (const QChar c : QString::fromStdString(origin)) {
        shown += c;
        if (c == QLatin1Char('.') || c == QLatin1Char(':'))
            shown += QChar(0x200B);
    }
    return shown;
}

} // namespace

void ClassicSettingsScreen::showPageAnswers()
{
    // The rows go after the event that may have come from a button in one of them.
    auto* rows = static_cast<QVBoxLayout*>(answersList_->layout());
    // takeAt(0) empties the layout item by item. The items are deleted now; their row widgets are
    // hidden and deleted later, staying children of answersList_ until then.
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QWidget* row = item->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
    const auto kept = services_.pageAnswers->keptAnswers();
    // An empty list shows one gray line instead of rows.
    if (kept.empty()) {
        auto* none = new TintedLabel(
            l("No page has an answer kept in this session."), Tint { Color::labelGray }, answersList_);
        none->setObjectName(QStringLiteral("noPageAnswers"));
        none->setFont(ClassicStyle::font(11));
        none->setWordWrap(true);
        rows->addWidget(none);
        return;
    }
    for (const auto& answer : kept) {
        auto* row = new QWidget(answersList_);
        row->setObjectName(QStringLiteral("pageAnswer"));
        auto* origin = new QLabel(breakableOrigin(answer.origin), row);
        origin->setObjectName(QStringLiteral("pageOrigin"));
        // The breaks are for the eye: a screen reader says and spells the origin as the page sent it.
        origin->setAccessibleName(QString::fromStdString(answer.origin));
        // Plain text, so an origin is never read as markup.
        origin->setTextFormat(Qt::PlainText);
        origin->setWordWrap(true);
        origin->setFont(ClassicStyle::font(12));
        auto* state = new TintedLabel(
            l(answer.allowed ? "Allowed" : "Denied"), Tint { answer.allowed ? Color::green : Color::errorText }, row);
        state->setObjectName(QStringLiteral("pageAnswerState"));
        state->setFont(ClassicStyle::font(11));
        auto* forget = new ClassicSmallButton(l("Forget"), Tint { Color::accent }, row);
        forget->setObjectName(QStringLiteral("forgetOriginButton"));
        // The origin that keptOrigins and forgetOriginButton read back.
        forget->setProperty("origin", QString::fromStdString(answer.origin));
        // Heard one by one, every row's button would be "Forget": its name says which page.
        forget->setAccessibleName(QString::fromStdString(
            LanguageService::format(services_.language.translate("Forget the answer given to %@"), answer.origin)));
        // The origin is copied into the lambda: the row list it came from is rebuilt once the
        // forget takes effect.
        connect(forget, &QAbstractButton::clicked, this, [this, origin = answer.origin] {
            services_.pageAnswers->forgetOrigin(origin);
            forgotten_->setText(QString::fromStdString(
                LanguageService::format(services_.language.translate("Forgotten: %@ will be asked again."), origin)));
            forgotten_->show();
        });
        trailingRow(row, 10, columnOf(2, { origin, state }), forget);
        rows->addWidget(row);
    }
}

// Only rows still shown count: rows waiting for deletion after a rebuild are hidden and skipped.
// Empty without the page answers service.
QStringList ClassicSettingsScreen::keptOrigins() const
{
    QStringList origins;
    if (answersList_)
        for (auto* button : answersList_->findChildren<ClassicSmallButton*>(QStringLiteral("forgetOriginButton")))
            if (!button->parentWidget()->isHidden())
                origins << button->property("origin").toString();
    return origins;
}

ClassicSmallButton* ClassicSettingsScreen::forgetOriginButton(const QString& origin) const
{
    if (answersList_)
        for (auto* button : answersList_->findChildren<ClassicSmallButton*>(QStringLiteral("forgetOriginButton")))
            if (!button->parentWidget()->isHidden() && button->property("origin").toString() == origin)
                return button;
    return nullptr;
}

QWidget* ClassicSettingsScreen::makeLogCard()
{
    auto* card = new ClassicCard(this);
    card->setObjectName(QStringLiteral("logCard"));
    auto* note = label(l("Logs are encrypted \u2014 you cannot read them here; only the developer can decrypt them. "
                         "Saving or sending the file is safe."),
        10, QFont::Normal, card);
    note->setProperty("tone", QStringLiteral("secondary"));
    note->setWordWrap(true);
    // Export is a menu of two actions, Save and Send; without the logs service the button is
    // disabled.
    auto* button = new ClassicMenuButton(l("Export logs"), card);
    button->setObjectName(QStringLiteral("exportButton"));
    exportMenu_ = new QMenu(button);
    QAction* save = exportMenu_->addAction(l("Save\u2026"));
    save->setObjectName(QStringLiteral("saveLogs"));
    QAction* send = exportMenu_->addAction(l("Send\u2026"));
    send->setObjectName(QStringLiteral("sendLogs"));
    button->setMenu(exportMenu_);
    button->setEnabled(services_.logs != nullptr);
    // The exporter shows its own notices: nothing to export, or a copy that failed.
    connect(save, &QAction::triggered, this, [this] {
        // Checked again on each use, not just when the card is built.
        if (services_.logs)
            services_.logs->exportLogsSave();
    });
    connect(send, &QAction::triggered, this, [this] {
        if (services_.logs)
            services_.logs->exportLogsShare();
    });
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(button);
    buttonRow->addStretch(1);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(new ClassicSectionHeader(l("Encrypted Logs"), card));
    column->addWidget(note);
    column->addLayout(buttonRow);
    return card;
}

QWidget* ClassicSettingsScreen::makeDesktopCard()
{
    auto* card = new ClassicCard(this);
    card->setObjectName(QStringLiteral("desktopCard"));
    loginStartSwitch_ = new ClassicSwitch(card);
    loginStartSwitch_->setObjectName(QStringLiteral("loginStartSwitch"));
    loginStartSwitch_->setAccessibleName(l("Start at login"));
    loginStartSwitch_->setControlSize(ClassicSwitch::Size::mini);
    // Shows the current state of start at login when the card is built.
    loginStartSwitch_->setOn(LoginAutostart().enabled());
    // A failed change is only logged. The switch then shows what LoginAutostart reports, so after
    // a failure it stays as it was.
    connect(loginStartSwitch_, &ClassicSwitch::toggleRequested, this, [this](bool on) {
        try {
            LoginAutostart().setEnabled(on);
        } catch (const std::exception& error) {
            Log::debug("⚠️ Start at login:", error.what());
        }
        loginStartSwitch_->setOn(LoginAutostart().enabled());
    });
    auto* loginNote
        = label(l("Starts the agent in the tray, without a window, each time you log in."), 10, QFont::Normal, card);
    loginNote->setProperty("tone", QStringLiteral("secondary"));
    loginNote->setWordWrap(true);
    // No parent widget: the layout is added to the card's column below.
    auto* loginRow = trailingRow(nullptr, 10,
        columnOf(2, { label(l("Start at login"), 13, QFont::DemiBold, card), loginNote }), loginStartSwitch_);

    auto* note = label(l("Pages on https://localhost reach the agent without a certificate warning. The agent's local "
                         "authority can vouch for localhost only."),
        10, QFont::Normal, card);
    note->setProperty("tone", QStringLiteral("secondary"));
    note->setWordWrap(true);
    browserState_ = new TintedLabel(QString(), Tint { Color::labelGray }, card);
    browserState_->setObjectName(QStringLiteral("browserTrustState"));
    browserState_->setFont(ClassicStyle::font(12));
    browserState_->setWordWrap(true);
    // Uninstalling takes the program, not the users' own browser databases: undone here, or by hand.
    uninstallNote_
        = label(l("Before you uninstall the agent, press Remove: otherwise the browsers keep trusting its authority."),
            10, QFont::Normal, card);
    // Shown only while some browser trusts the authority, like the Remove button.
    uninstallNote_->setObjectName(QStringLiteral("uninstallNote"));
    uninstallNote_->setProperty("tone", QStringLiteral("secondary"));
    uninstallNote_->setWordWrap(true);
    trustButton_ = new ClassicSmallButton(l("Trust in browsers"), Tint { Color::accent }, card);
    trustButton_->setObjectName(QStringLiteral("trustButton"));
    untrustButton_ = new ClassicSmallButton(l("Remove"), Tint { Color::red }, card);
    untrustButton_->setObjectName(QStringLiteral("untrustButton"));
    // A child of the screen; its changed signal redraws the trust state and buttons.
    browserTrust_ = new BrowserTrustControl(this);
    connect(trustButton_, &QAbstractButton::clicked, browserTrust_, &BrowserTrustControl::trust);
    connect(untrustButton_, &QAbstractButton::clicked, browserTrust_, &BrowserTrustControl::remove);
    connect(browserTrust_, &BrowserTrustControl::changed, this, &ClassicSettingsScreen::refreshBrowserTrust);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addWidget(trustButton_);
    buttons->addWidget(untrustButton_);
    buttons->addStretch(1);

    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addLayout(loginRow);
    column->addWidget(new ClassicSectionHeader(l("Browsers"), card));
    column->addWidget(note);
    column->addWidget(browserState_);
    column->addLayout(buttons);
    column->addWidget(uninstallNote_);
    // Asked only after changed is connected, so its answer reaches refreshBrowserTrust.
    browserTrust_->refresh();
    return card;
}

QString ClassicSettingsScreen::browserTrustText() const
{
    return browserState_->text();
}

void ClassicSettingsScreen::refreshBrowserTrust()
{
    // While busy, both buttons are disabled, so a second request cannot start during the first.
    const bool busy = browserTrust_->isBusy();
    trustButton_->setEnabled(!busy);
    // Remove is offered while some browser trusts the authority.
    untrustButton_->setEnabled(!busy);
    // Remove and its note are shown only while the list of trusting browsers is not empty.
    untrustButton_->setVisible(!browserTrust_->trustedIn().empty());
    uninstallNote_->setVisible(!browserTrust_->trustedIn().empty());
    QString text;
    bool failed = false;
    // The text follows this order: busy, error, trusting browsers, known to be trusted nowhere.
    // With the state not known yet it stays empty. Two trusting browsers A and B read "Trusted in:
    // A, B".
    if (busy) {
        text = l("Checking\u2026");
    } else if (browserTrust_->errorMessage()) {
        text = QString::fromStdString(*browserTrust_->errorMessage());
        failed = true;
    } else if (const auto browsers = browserTrust_->trustedIn(); !browsers.empty()) {
        QStringList names;
        for (const auto& browser : browsers)
            names << QString::fromStdString(browser);
        text = l("Trusted in: %1").arg(names.join(QStringLiteral(", ")));
    } else if (browserTrust_->isKnown()) {
        text = l("Not trusted in any browser");
    }
    browserState_->setText(text);
    browserState_->setTint(failed ? Tint { Color::errorText } : Tint { Color::labelGray });
}

QWidget* ClassicSettingsScreen::makeAppearanceCard()
{
    auto* card = new ClassicCard(this);
    card->setObjectName(QStringLiteral("appearanceCard"));
    appearance_ = new ClassicSegmentedPicker(card);
    appearance_->setObjectName(QStringLiteral("appearancePicker"));
    appearance_->setFixedWidth(210);
    // The segments' order must match AppearancePreference's and allAppearances': the index is the
    // enum's value in both directions.
    const std::string_view titles[] = { "System", "Light", "Dark" };
    for (const std::string_view title : titles)
        appearance_->addSegment(l(title));
    appearance_->setCurrentIndex(int(services_.appearance.preference()));
    connect(appearance_, &ClassicSegmentedPicker::segmentChosen, this, [this](int index) {
        // An index outside allAppearances is ignored.
        if (index >= 0 && index < int(allAppearances.size()))
            services_.appearance.setPreference(allAppearances[std::size_t(index)]);
    });
    // The choice may also change elsewhere; the picker shows the stored one.
    connect(&services_.appearance, &AppearanceSettings::changed, appearance_,
        [this](AppearancePreference preference) { appearance_->setCurrentIndex(int(preference)); });
    titleAndControl(card, l("Appearance"), appearance_);
    return card;
}

QWidget* ClassicSettingsScreen::makeLanguageCard()
{
    auto* card = new ClassicCard(this);
    card->setObjectName(QStringLiteral("languageCard"));
    languagePicker_ = new QComboBox(card);
    languagePicker_->setObjectName(QStringLiteral("languagePicker"));
    languagePicker_->setFixedWidth(150);
    languagePicker_->setFont(ClassicStyle::font(12));
    languagePicker_->setIconSize(QSize(20, 10));
    // Items follow allLanguages, so an item's index is the language's value, as setCurrentIndex
    // below assumes. Each item's data is the language's raw value.
    for (const AppLanguage language : allLanguages) {
        languagePicker_->addItem(QIcon(Symbols::flag(language, QSize(20, 10), devicePixelRatioF())),
            toQString(displayName(language)), toQString(rawValue(language)));
    }
    languagePicker_->setCurrentIndex(int(services_.language.currentLanguage()));
    // The window rebuilds itself in the new language; this screen goes with it.
    connect(languagePicker_, &QComboBox::activated, this, [this](int index) {
        // Only a user's choice sends activated. Choosing the current language again changes
        // nothing and so rebuilds nothing.
        if (index >= 0 && index < int(allLanguages.size())
            && allLanguages[std::size_t(index)] != services_.language.currentLanguage())
            services_.language.setCurrentLanguage(allLanguages[std::size_t(index)]);
    });
    titleAndControl(card, l("Language"), languagePicker_);
    return card;
}

QWidget* ClassicSettingsScreen::makeShownSettingsCard()
{
    auto* card = new ClassicCard(this);
    QWidget* controls = shownSettingsControls(
        *shownSettings_, ShownOn::panel, [this](std::string_view text) { return l(text); }, card);
    // The card is not in any layout yet, so it is deleted here and the caller gets null.
    if (!controls) {
        delete card;
        return nullptr;
    }
    card->setObjectName(QStringLiteral("shownSettingsCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(controls);
    return card;
}

QWidget* ClassicSettingsScreen::makeAboutButton()
{
    // The whole card is one clickable area that rounds its hover by 12 pixels; a click sets the
    // About route.
    auto* button = new ClickableArea(this);
    button->setObjectName(QStringLiteral("aboutButton"));
    button->setHoverRadius(12);
    auto* card = new ClassicCard(button);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new SymbolView(ScreenSymbols::infoCircle, 14, Tint { Color::accent }, card));
    row->addWidget(label(l("About"), 13, QFont::DemiBold, card));
    row->addStretch(1);
    auto* version = label(QString::fromStdString(ClassicAppInfo::version()), 12, QFont::Normal, card);
    version->setProperty("tone", QStringLiteral("secondary"));
    row->addWidget(version);
    row->addWidget(new SymbolView(ScreenSymbols::chevronRight, 10, Tint { Color::labelGray, 0.7 }, card));
    auto* frame = new QVBoxLayout(button);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->addWidget(card);
    connect(button, &QAbstractButton::clicked, &panel_, [this] { panel_.setRoute(ClassicRoute::about()); });
    return button;
}

void ClassicSettingsScreen::showServer(ServerLine& line, bool running, bool failed, int port)
{
    // Green while running, red after a failure, faded gray when merely stopped.
    line.dot->setTint(running ? Tint { Color::green } : failed ? Tint { Color::red } : Tint { Color::gray, 0.4 });
    // The port as plain digits, without grouping.
    line.status->setText(running ? l("port") + u' ' + QString::number(port) : l("Stopped"));
    // The status reads "port" and the number while running, "Stopped" otherwise.
    line.status->setTint(running ? Tint { Color::green } : Tint { Color::labelGray });
}

void ClassicSettingsScreen::refresh()
{
    // The servers' own state, whoever started or stopped them.
    const HTTPServerService* http = services_.httpService;
    // Each server is read from its service when there is one, or else from its ServerStatus.
    const WebSocketService* webSocket = services_.webSocketService;
    const bool httpRunning = http ? http->isRunning() : services_.httpServer.isRunning();
    const bool webSocketRunning = webSocket ? webSocket->isRunning() : services_.webSocketServer.isRunning();
    const bool httpFailed = http ? http->hasFailed() : services_.httpServer.hasFailed();
    const bool webSocketFailed = webSocket ? webSocket->hasFailed() : services_.webSocketServer.hasFailed();
    // Without the HTTP service, HTTPS shows as stopped with the default HTTPS port.
    showServer(http_, httpRunning, httpFailed, http ? http->port() : services_.httpServer.port());
    // HTTPS is the HTTP server's second listener: it has no failure of its own to show.
    showServer(https_, http && http->isHTTPSRunning(), false,
        http ? http->httpsPort() : int(Settings::httpsPort.defaultValue));
    showServer(webSocket_, webSocketRunning, webSocketFailed,
        webSocket ? webSocket->port() : services_.webSocketServer.port());

    for (const ShownSwitch& shown : switches_) {
        // Every switch shows the model's value. A row under a flag is shown only while that flag
        // reads true.
        shown.control->setOn(std::get<bool>(shownSettings_->value(shown.row)));
        if (shown.holder)
            shown.holder->setVisible(SettingsStore::shared().read(*shownSettings_->rows()[shown.row].under));
    }
    // Without the API server enabled there is nothing to start or stop: the whole button line is
    // hidden.
    const bool enabled = AppConfig::apiServerEnabled();
    buttonLine_->setVisible(enabled);
    // Stop is shown while either server runs; Start only when both are stopped.
    const bool anyRunning = httpRunning || webSocketRunning;
    stopButton_->setVisible(anyRunning);
    startButton_->setVisible(!anyRunning);
    // The spinner turns only while the control is starting the servers.
    spinner_->setVisible(control_ && control_->isStarting());
    // The error row is shown only while the control holds an error message.
    const bool failed = control_ && control_->errorMessage();
    error_->setText(failed ? QString::fromStdString(*control_->errorMessage()) : QString());
    error_->setVisible(failed);
}

// "HTTP" and "HTTPS" pick their lines; any other name gives the WebSocket line's text.
QString ClassicSettingsScreen::statusText(std::string_view server) const
{
    if (server == "HTTP")
        return http_.status->text();
    return server == "HTTPS" ? https_.status->text() : webSocket_.status->text();
}

} // namespace orvo

#include "moc_ClassicSettingsScreen.cpp"
