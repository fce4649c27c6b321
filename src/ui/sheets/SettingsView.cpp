/*
 * Builds the settings sheet and keeps it in step with the server services and two models. The
 * constructor lays out a header, a scrolling column of groups and a footer. It then wires the
 * controls and calls redraw(), which rebuilds every check box, number, status row and button
 * visibility from the models. Rows of the shown-settings table become switches or port fields,
 * each remembered by its table index in toggles_ or numbers_. Edits flow back through
 * ShownSettingsModel::setValue or the sheet model, and its changed signal brings redraw() round
 * again. Text colours are computed in paintInks(), which runs again whenever the palette changes.
 */
#include "ui/sheets/SettingsView.h"

#include "app/ShownSettings.h"
#include "app/UIBusinessService.h"
#include "l10n/LanguageService.h"
#include "platform/SettingsStore.h"
#include "server/http/HTTPServerService.h"
#include "server/ws/WebSocketService.h"
#include "ui/main/FitScrollArea.h"
#include "ui/main/ServerStopQuestion.h"
#include "ui/main/ShownSettingsControls.h"
#include "ui/sheets/CertificateText.h"
#include "ui/shell/QuestionDialog.h"
#include "ui/shell/WindowAppearance.h"

#include <QCheckBox>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvo
{
namespace
{

QString toQString(std::string_view text)
{
    // The size is passed explicitly because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A caption at 85% of the inherited point size, dimmed. The optional object name lets paintInks()
// and lookups by name find it.
QLabel* small(const QString& text, QWidget* parent, const char* name = nullptr)
{
    auto* l = new QLabel(text, parent);
    if (name)
        l->setObjectName(QString::fromLatin1(name));
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    l->setFont(f);
    CertificateText::dim(l);
    return l;
}

// A switch over its note, both in one holder that shows and hides them together. A warning's note
// is named so, and inked by paintInks().
QCheckBox* toggle(
    const QString& title, const QString& note, QWidget* parent, QVBoxLayout* into, int indent = 0, bool warns = false)
{
    // The holder is what redraw() shows or hides for a row that depends on another flag, reached
    // there through the box's parentWidget().
    auto* holder = new QWidget(parent);
    auto* row = new QVBoxLayout(holder);
    row->setSpacing(2);
    row->setContentsMargins(indent, 0, 0, 0);
    auto* box = new QCheckBox(title, holder);
    outlineIndicator(*box);
    QFont f = box->font();
    f.setWeight(QFont::DemiBold);
    box->setFont(f);
    row->addWidget(box);
    auto* n = small(note, holder);
    // The note is indented 24 px relative to the switch above it.
    n->setContentsMargins(24, 0, 0, 0);
    n->setWordWrap(true);
    if (warns)
        n->setObjectName(QStringLiteral("warningNote"));
    row->addWidget(n);
    into->addWidget(holder);
    return box;
}

// A switch that is off for good. A desktop palette whose disabled words are its enabled ones (dark
// themes often) would draw it as a switch to use: its words go part of the way to the window's
// colour, still well above 4.5:1.
void dimWhenOff(QCheckBox* box)
{
    QPalette dimmed = box->palette();
    const QColor ink = dimmed.color(QPalette::Active, QPalette::WindowText);
    const QColor ground = dimmed.color(QPalette::Active, QPalette::Window);
    // Only acts when the disabled ink equals the active one; otherwise the palette already tells
    // the states apart and is left alone.
    if (dimmed.color(QPalette::Disabled, QPalette::WindowText) == ink) {
        // Each channel is 65% ink and 35% window. For example, a white ink (1.0) on a 0.2 ground
        // gives 0.72.
        const auto mix = [](double a, double b) { return a * 0.65 + b * 0.35; };
        const QColor muted = QColor::fromRgbF(float(mix(ink.redF(), ground.redF())),
            float(mix(ink.greenF(), ground.greenF())), float(mix(ink.blueF(), ground.blueF())));
        for (const auto role : { QPalette::WindowText, QPalette::ButtonText, QPalette::Text })
            dimmed.setColor(QPalette::Disabled, role, muted);
        box->setPalette(dimmed);
    }
}

// A titled group in the sheet's column; "&" would mark a shortcut letter in its title.
std::pair<QGroupBox*, QVBoxLayout*> settingsGroup(
    QVBoxLayout& column, QWidget* content, const QString& text, const QString& symbol)
{
    QString title = text;
    // For example, "Security & API Reference" becomes "Security && API Reference", which Qt draws
    // with a single "&".
    title.replace(QLatin1Char('&'), QStringLiteral("&&"));
    auto* box = new QGroupBox(symbol + QStringLiteral("  ") + title, content);
    auto* v = new QVBoxLayout(box);
    v->setSpacing(12);
    column.addWidget(box);
    return std::make_pair(box, v);
}

// One row of the endpoint list in the security group, with plain Latin-1 literals.
struct Endpoint {
    const char* method;
    const char* name;
    const char* description;
};
// Each entry is shown as "/api/v1/<name>". paintInks() colours the GET methods in the accent ink
// and the others in orange.
constexpr Endpoint endpoints[] = { { "GET", "status", "Service status" }, { "GET", "tokens", "List tokens" },
    { "GET", "slots", "List slots" }, { "POST", "login", "Authenticate" }, { "POST", "logout", "Logout" },
    { "GET", "certificates", "List certificates" }, { "POST", "sign", "Sign data" },
    { "POST", "verify", "Verify signature" } };

} // namespace

// shownSettings_ is built from *model_, so it depends on model_ being declared, and so
// initialised, before it in the class.
SettingsView::SettingsView(
    HTTPServerService& http, WebSocketService& webSocket, LogExporting* logs, Dismiss dismiss, QWidget* parent)
    : QWidget(parent)
    , model_(new SettingsSheetModel(http, webSocket, this))
    , shownSettings_(new ShownSettingsModel(shownSettings(), SettingsStore::shared(), *model_, this))
    , http_(http)
    , webSocket_(webSocket)
    , dismiss_(std::move(dismiss))
{
    setObjectName(QStringLiteral("settingsSheet"));
    // The fixed 450×500 size means the groups must scroll inside the QScrollArea rather than grow
    // the sheet.
    setFixedSize(450, 500);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    addHeader(*outer);

    auto* scroll = new QScrollArea(this);
    setVerticalOnly(scroll);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setSpacing(20);
    // Computed before the groups because the ports and status groups both size their captions with
    // it.
    const int captionWidth = captionsWidth();
    addAPIGroup(*column, content);
    addPortsGroup(*column, content, captionWidth);
    addStatusGroup(*column, content, captionWidth);
    addLogGroup(*column, content, logs);
    addSecurityGroup(*column, content);
    addShownSettingsGroup(*column, content);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
    addFooter(*outer);
    // Runs after all groups exist, since it connects apply_, start_, stop_ and saveTrusted_, which
    // the groups create.
    connectControls();
    showTrustedOrigins();
    paintInks();
    // Gives every control its first state; until this call the check boxes, fields and status
    // labels are empty.
    redraw();
}

void SettingsView::addHeader(QVBoxLayout& outer)
{
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    auto* title = new QLabel(QStringLiteral("⚙  ") + LanguageService::text("Settings"), this);
    QFont big = title->font();
    // Title at 1.5 times the default point size.
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setWeight(QFont::DemiBold);
    title->setFont(big);
    header->addWidget(title, 1);
    auto* close = new QPushButton(QStringLiteral("✖"), this);
    close->setObjectName(QStringLiteral("closeSymbol"));
    close->setFlat(true);
    close->setToolTip(LanguageService::text("Close"));
    // The close symbol and the footer's Close button both only call dismiss_, and nothing happens
    // if it is empty.
    connect(close, &QPushButton::clicked, this, [this] {
        if (dismiss_)
            dismiss_();
    });
    header->addWidget(close);
    outer.addLayout(header);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    outer.addWidget(line);
}

int SettingsView::captionsWidth() const
{
    // One width for the captions of both boxes, at least 100, so that no caption is cut.
    QStringList captions = { LanguageService::text("HTTP Server:"), LanguageService::text("HTTPS Server:"),
        LanguageService::text("WebSocket:") };
    // Port rows shown on the sheet add their labels, so the ports group and the status group line
    // up in one column.
    for (const ShownSetting& shown : shownSettings_->rows()) {
        if (shown.group == ShownGroup::ports && shown.shownOn(ShownOn::sheet))
            captions << LanguageService::text(shown.label);
    }
    int captionWidth = 100;
    for (const auto& caption : captions)
        captionWidth = std::max(captionWidth, fontMetrics().horizontalAdvance(caption) + 4);
    return captionWidth;
}

void SettingsView::addAPIGroup(QVBoxLayout& column, QWidget* content)
{
    auto [apiBox, apiLayout] = settingsGroup(column, content, LanguageService::text("API Server"), QStringLiteral("◎"));
    addShownRows(ShownGroup::apiServer, apiBox, *apiLayout, 0);
}

void SettingsView::addShownRows(ShownGroup group, QWidget* box, QVBoxLayout& layout, int captionWidth)
{
    // row is the index in the whole table, not within the group; it is what setValue, value and
    // the stored entries use later.
    const auto rows = shownSettings_->rows();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (rows[row].group != group || !rows[row].shownOn(ShownOn::sheet))
            continue;
        // A row holding a Flag pointer becomes a switch; any other record is taken to be a Number.
        if (std::holds_alternative<const Settings::Flag*>(rows[row].record))
            addShownToggle(row, box, layout);
        else
            addShownNumber(row, box, layout, captionWidth);
    }
}

void SettingsView::addShownToggle(std::size_t row, QWidget* box, QVBoxLayout& layout)
{
    const ShownSetting& shown = shownSettings_->rows()[row];
    // A row under another's flag is indented below it.
    QCheckBox* toggled = toggle(LanguageService::text(shown.label), LanguageService::text(shown.noteOn(ShownOn::sheet)),
        box, &layout, shown.under ? 20 : 0, shown.warns);
    // The setting's key names the box, which toggleOf() also matches by.
    toggled->setObjectName(toQString(shown.key()));
    if (shown.effect == ShownEffect::shownOnly) {
        // A shown-only row is disabled and never connected, so the user cannot change its value
        // from here.
        toggled->setEnabled(false);
        dimWhenOff(toggled);
    } else {
        // toggled, not clicked: a screen reader's Toggle action checks the box without a click.
        connect(toggled, &QCheckBox::toggled, this, [this, row](bool on) { shownSettings_->setValue(row, on); });
    }
    // Stored so that redraw() can set its checked state and toggleOf() can find it.
    toggles_.push_back({ row, toggled });
}

void SettingsView::addShownNumber(std::size_t row, QWidget* box, QVBoxLayout& layout, int captionWidth)
{
    const ShownSetting& shown = shownSettings_->rows()[row];
    // std::get throws if the row's record is not a Number, so only non-Flag rows may reach here.
    const auto* record = std::get<const Settings::Number*>(shown.record);
    auto* line = new QHBoxLayout;
    auto* caption = new QLabel(LanguageService::text(shown.label), box);
    caption->setFixedWidth(captionWidth);
    line->addWidget(caption);
    // Exactly one of field or text is set below, depending on whether the row may be edited.
    ShownNumber number { row, nullptr, nullptr };
    if (shown.effect == ShownEffect::shownOnly) {
        number.text = new QLabel(box);
        number.text->setObjectName(toQString(shown.key()));
        number.text->setFixedWidth(80);
        line->addWidget(number.text);
    } else {
        number.field = new QLineEdit(box);
        number.field->setObjectName(toQString(shown.key()));
        number.field->setFixedWidth(80);
        number.field->setPlaceholderText(LanguageService::text("Port"));
        connect(number.field, &QLineEdit::editingFinished, this,
            [this, row, field = number.field] { commitPort(field, row); });
        line->addWidget(number.field);
    }
    line->addWidget(
        small(LanguageService::text("(default: %1)").arg(QLocale().toString(qlonglong(record->defaultValue))), box));
    line->addStretch(1);
    layout.addLayout(line);
    numbers_.push_back(number);
}

// Linear search over the switches built; returns null when the key has no switch on the sheet.
QCheckBox* SettingsView::toggleOf(std::string_view key) const
{
    for (const ShownToggle& shown : toggles_) {
        if (shownSettings_->rows()[shown.row].key() == key)
            return shown.box;
    }
    return nullptr;
}

QLineEdit* SettingsView::fieldOf(std::string_view key) const
{
    for (const ShownNumber& shown : numbers_) {
        if (shownSettings_->rows()[shown.row].key() == key)
            return shown.field;
    }
    return nullptr;
}

void SettingsView::addPortsGroup(QVBoxLayout& column, QWidget* content, int captionWidth)
{
    auto [portBox, portLayout]
        = settingsGroup(column, content, LanguageService::text("Port Configuration"), QStringLiteral("#"));
    ports_ = portBox;
    ports_->setObjectName(QStringLiteral("portsBox"));
    addShownRows(ShownGroup::ports, ports_, *portLayout, captionWidth);
    // Stays hidden until commitPort() refuses a value, and is hidden again by the next accepted
    // one.
    portMessage_ = small(QString(), ports_, "portMessage");
    portMessage_->hide();
    portLayout->addWidget(portMessage_);
    // Its visibility is decided in redraw(); its click opens askRestart().
    apply_ = new QPushButton(LanguageService::text("Apply Port Changes"), ports_);
    apply_->setObjectName(QStringLiteral("applyPorts"));
    portLayout->addWidget(apply_, 0, Qt::AlignLeft);
}

void SettingsView::addStatusGroup(QVBoxLayout& column, QWidget* content, int captionWidth)
{
    auto [statusBox, statusLayout]
        = settingsGroup(column, content, LanguageService::text("Server Status"), QStringLiteral("▤"));
    auto statusRow = [&, statusBox = statusBox, statusLayout = statusLayout](
                         const QString& caption, QLabel*& dot, QLabel*& state, QLabel*& clients, const char* name) {
        auto* row = new QHBoxLayout;
        dot = new QLabel(QStringLiteral("●"), statusBox);
        row->addWidget(dot);
        auto* c = new QLabel(caption, statusBox);
        c->setFixedWidth(captionWidth);
        row->addWidget(c);
        state = new QLabel(statusBox);
        state->setObjectName(QString::fromLatin1(name));
        row->addWidget(state);
        row->addStretch(1);
        // The client count is shown by redraw() only when at least one client is connected.
        clients = small(QString(), statusBox);
        row->addWidget(clients);
        statusLayout->addLayout(row);
    };
    statusRow(LanguageService::text("HTTP Server:"), httpDot_, httpStatus_, httpClients_, "httpStatus");
    statusRow(LanguageService::text("HTTPS Server:"), httpsDot_, httpsStatus_, httpsClients_, "httpsStatus");
    statusRow(LanguageService::text("WebSocket:"), wsDot_, wsStatus_, wsClients_, "wsStatus");
    auto* buttons = new QHBoxLayout;
    start_ = new QPushButton(LanguageService::text("Start Servers"), statusBox);
    start_->setObjectName(QStringLiteral("startServers"));
    stop_ = new QPushButton(LanguageService::text("Stop Servers"), statusBox);
    // In the button's own ink: a red one reads on neither appearance's button face. The question
    // Stop asks is the warning.
    stop_->setObjectName(QStringLiteral("stopServers"));
    // The "…" label is shown by redraw() only while the model reports a start in progress.
    starting_ = small(QStringLiteral("…"), statusBox);
    buttons->addWidget(start_);
    buttons->addWidget(stop_);
    buttons->addWidget(starting_);
    buttons->addStretch(1);
    statusLayout->addLayout(buttons);
    // Shown only while the model holds an error message.
    error_ = small(QString(), statusBox, "startError");
    error_->setWordWrap(true);
    statusLayout->addWidget(error_);
}

void SettingsView::addLogGroup(QVBoxLayout& column, QWidget* content, LogExporting* logs)
{
    auto [logBox, logLayout]
        = settingsGroup(column, content, LanguageService::text("Encrypted Logs"), QStringLiteral("⚷"));
    logLayout->setSpacing(10);
    auto* note
        = small(LanguageService::text(
                    "Logs are encrypted — you cannot read them here; only the developer can decrypt them. Saving "
                    "or sending the file is safe."),
            logBox);
    note->setWordWrap(true);
    logLayout->addWidget(note);
    auto* exportButton = new QToolButton(logBox);
    exportButton->setObjectName(QStringLiteral("exportLogs"));
    exportButton->setText(LanguageService::text("Export logs"));
    exportButton->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(exportButton);
    menu->addAction(LanguageService::text("Save…"), this, [logs] {
        if (logs)
            logs->exportLogsSave();
    });
    menu->addAction(LanguageService::text("Send…"), this, [logs] {
        if (logs)
            logs->exportLogsShare();
    });
    exportButton->setMenu(menu);
    exportButton->setEnabled(logs != nullptr);
    logLayout->addWidget(exportButton, 0, Qt::AlignLeft);
}

void SettingsView::addSecurityGroup(QVBoxLayout& column, QWidget* content)
{
    auto [securityBox, securityLayout]
        = settingsGroup(column, content, LanguageService::text("Security & API Reference"), QStringLiteral("◈"));
    security_ = securityBox;
    security_->setObjectName(QStringLiteral("securityBox"));
    // The security group's table rows come first, then the trusted-origins editor and the endpoint
    // list.
    addShownRows(ShownGroup::security, securityBox, *securityLayout, 0);
    // Pages listed here sign without the consent and PIN dialogs: an origin per line.
    auto* trustedTitle
        = new QLabel(LanguageService::text("Trusted origins (one per line, e.g. https://bank.example):"), securityBox);
    trustedTitle->setWordWrap(true);
    trustedTitle->setContentsMargins(0, 8, 0, 0);
    securityLayout->addWidget(trustedTitle);
    trusted_ = new QPlainTextEdit(securityBox);
    trusted_->setObjectName(QStringLiteral("trustedOrigins"));
    // Tab moves focus onward instead of inserting a tab into the list.
    trusted_->setTabChangesFocus(true);
    trusted_->setFixedHeight(64);
    securityLayout->addWidget(trusted_);
    auto* trustedRow = new QHBoxLayout;
    trustedMessage_ = small(QString(), securityBox, "trustedOriginsMessage");
    trustedMessage_->setWordWrap(true);
    trustedMessage_->hide();
    trustedRow->addWidget(trustedMessage_, 1);
    saveTrusted_ = new QPushButton(LanguageService::text("Save"), securityBox);
    saveTrusted_->setObjectName(QStringLiteral("saveTrustedOrigins"));
    trustedRow->addWidget(saveTrusted_, 0, Qt::AlignRight);
    securityLayout->addLayout(trustedRow);
    auto* endpointsTitle = new QLabel(LanguageService::text("API Endpoints:"), securityBox);
    endpointsTitle->setContentsMargins(0, 8, 0, 0);
    securityLayout->addWidget(endpointsTitle);
    // One row per entry of the endpoints table: method, path and translated description.
    for (const auto& e : endpoints) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(8, 0, 0, 0);
        row->setSpacing(8);
        auto* method = small(QString::fromLatin1(e.method), securityBox);
        method->setFixedWidth(35);
        method->setObjectName(QStringLiteral("endpointMethod"));
        row->addWidget(method);
        auto* path = new QLabel(QStringLiteral("/api/v1/") + QString::fromLatin1(e.name), securityBox);
        path->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 8));
        row->addWidget(path);
        row->addWidget(small(QStringLiteral("- ") + LanguageService::text(e.description), securityBox), 1);
        securityLayout->addLayout(row);
    }
}

void SettingsView::addShownSettingsGroup(QVBoxLayout& column, QWidget* content)
{
    auto* box = new QGroupBox(content);
    // Returns null when there is nothing to show on the sheet; the empty group box is then deleted
    // instead of added.
    QWidget* controls = shownSettingsControls(
        *shownSettings_, ShownOn::sheet, [](std::string_view text) { return LanguageService::text(text); }, box);
    if (!controls) {
        delete box;
        return;
    }
    box->setObjectName(QStringLiteral("shownSettingsBox"));
    auto* layout = new QVBoxLayout(box);
    layout->addWidget(controls);
    column.addWidget(box);
}

void SettingsView::addFooter(QVBoxLayout& outer)
{
    auto* line2 = new QFrame(this);
    line2->setFrameShape(QFrame::HLine);
    outer.addWidget(line2);
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 8, 12, 8);
    footer_ = small(QString(), this, "baseURL");
    footer->addWidget(footer_, 1);
    auto* done = new QPushButton(LanguageService::text("Close"), this);
    done->setObjectName(QStringLiteral("close"));
    // Ctrl+Escape also triggers Close.
    done->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Escape));
    connect(done, &QPushButton::clicked, this, [this] {
        if (dismiss_)
            dismiss_();
    });
    footer->addWidget(done);
    outer.addLayout(footer);
}

void SettingsView::connectControls()
{
    connect(apply_, &QPushButton::clicked, this, &SettingsView::askRestart);
    // Start only asks the model; the resulting state arrives through its changed signal and
    // redraw().
    connect(start_, &QPushButton::clicked, this, [this] { model_->start(); });
    // A stop cuts every page off: asked first, Cancel the default.
    connect(stop_, &QPushButton::clicked, this, [this] {
        // The guard makes the answer do nothing if the model has been destroyed before the
        // question is answered.
        QPointer<SettingsSheetModel> model(model_);
        // The open question is kept in stopQuestion_, a QPointer that clears itself when the box
        // goes away.
        stopQuestion_ = askToStopServers(this, [model] {
            if (model)
                model->stop();
        });
    });
    // Both models' changes redraw the whole sheet; redraw() blocks the switches' signals so this
    // does not feed back into setValue.
    connect(model_, &SettingsSheetModel::changed, this, &SettingsView::redraw);
    connect(shownSettings_, &ShownSettingsModel::changed, this, &SettingsView::redraw);
    connect(saveTrusted_, &QPushButton::clicked, this, &SettingsView::commitTrustedOrigins);
}

// The trusted origins as the settings hold them, one per line.
void SettingsView::showTrustedOrigins()
{
    QStringList lines;
    // Called once, from the constructor; later saves refresh the field in commitTrustedOrigins().
    for (const std::string& origin : model_->trustedOrigins())
        lines.push_back(QString::fromStdString(origin));
    trusted_->setPlainText(lines.join(QLatin1Char('\n')));
    // An entry written in the file by hand that trusts nothing is named with why.
    if (const auto problem = model_->unusableTrustedOrigin()) {
        trustedMessage_->setText(
            LanguageService::text("Not an origin") + QStringLiteral(" - ") + QString::fromStdString(*problem));
        trustedMessage_->show();
    }
}

void SettingsView::changeEvent(QEvent* event)
{
    // The base handler runs first so the widget's own palette is up to date before inks are
    // chosen.
    QWidget::changeEvent(event);
    // A light or dark desktop palette arriving later.
    if (event->type() == QEvent::PaletteChange)
        paintInks();
}

void SettingsView::paintInks()
{
    // The window colour's lightness, on a 0–255 scale, below 128 counts as a dark background.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    const auto ink = [](QLabel* label, const QColor& colour) {
        const QString style = QStringLiteral("color: %1;").arg(colour.name());
        // Not a placeholder: a style sheet's colour gives that role only half its opacity.
        label->setForegroundRole(QPalette::WindowText);
        // The style sheet is set only when it differs, so repeated calls do not re-polish labels
        // that already have the right colour.
        if (label->styleSheet() != style)
            label->setStyleSheet(style);
    };
    // The three message labels share the error ink.
    for (QLabel* message : { portMessage_, error_, trustedMessage_ })
        ink(message, CertificateText::errorText(dark));
    // Found by the object name that toggle() gives a warning's note.
    for (QLabel* note : findChildren<QLabel*>(QStringLiteral("warningNote")))
        ink(note, CertificateText::textColor(CertificateText::Shade::orange, dark));
    for (QLabel* method : findChildren<QLabel*>(QStringLiteral("endpointMethod")))
        ink(method,
            method->text() == QLatin1String("GET") ? CertificateText::accentText(dark)
                                                   : CertificateText::textColor(CertificateText::Shade::orange, dark));
}

void SettingsView::commitPort(QLineEdit* field, std::size_t row)
{
    bool ok = false;
    // The text is read with the same locale that formatted it, so a grouped number shown by the
    // field parses back.
    const qlonglong value = QLocale().toLongLong(field->text(), &ok);
    const std::int64_t stored = std::get<std::int64_t>(shownSettings_->value(row));
    // Rejected if it is not a whole number or lies outside the range of the row's Number record.
    if (!ok || !std::get<const Settings::Number*>(shownSettings_->rows()[row].record)->range.contains(value)) {
        // Refused: the field goes back to the stored port.
        portMessage_->setText(LanguageService::text("Port must be a number from 1 to 65535"));
        portMessage_->show();
        field->setText(QLocale().toString(qlonglong(stored)));
        return;
    }
    portMessage_->clear();
    portMessage_->hide();
    // An unchanged value is not written, so no change signal follows.
    if (value != stored)
        shownSettings_->setValue(row, std::int64_t(value));
    // Rewrites the field in the locale's form; setText also clears isModified, so redraw() may
    // refresh it again once it loses focus.
    field->setText(QLocale().toString(value));
}

void SettingsView::commitTrustedOrigins()
{
    // A returned problem means the model refused the list; the typed text stays in the field for
    // correction.
    if (const auto problem = model_->setTrustedOrigins(trusted_->toPlainText().toStdString())) {
        // Nothing is stored: the user mends the line and saves again.
        trustedMessage_->setText(
            LanguageService::text("Not an origin") + QStringLiteral(" - ") + QString::fromStdString(*problem));
        trustedMessage_->show();
        return;
    }
    QStringList lines;
    for (const std::string& origin : model_->trustedOrigins())
        lines.push_back(QString::fromStdString(origin));
    // On success the field is rewritten from the model's stored list, not from what was typed.
    trusted_->setPlainText(lines.join(QLatin1Char('\n')));
    trustedMessage_->clear();
    trustedMessage_->hide();
}

void SettingsView::askRestart()
{
    // Only one restart question at a time: a second request raises the open one. alert_ becomes
    // null once the box is destroyed.
    if (alert_) {
        alert_->raise();
        return;
    }
    // Guards the answer against the sheet having been destroyed while the question was open.
    QPointer<SettingsView> self(this);
    alert_ = ask({ .name = "restartRequired",
                     .actName = "restartNowButton",
                     .keepName = "laterButton",
                     .title = LanguageService::text("Restart Required"),
                     .text = LanguageService::text("Port changes require restarting the API servers."),
                     .actTitle = LanguageService::text("Restart Now"),
                     .keepTitle = LanguageService::text("Later"),
                     .actIsDefault = true },
        this, [self](bool restart) {
            if (restart && self)
                self->model_->restart();
        });
}

void SettingsView::redraw()
{
    const bool enabled = model_->apiEnabled();
    for (const ShownToggle& shown : toggles_) {
        // Blocks toggled while the state is set, so the setValue connection is not called back.
        const QSignalBlocker quiet(shown.box);
        shown.box->setChecked(std::get<bool>(shownSettings_->value(shown.row)));
        // The holder of the switch and its note.
        if (const Settings::Flag* under = shownSettings_->rows()[shown.row].under)
            shown.box->parentWidget()->setVisible(SettingsStore::shared().read(*under));
    }
    for (QGroupBox* box : { ports_, security_ }) {
        // With the API off, the ports and security groups are disabled and drawn at 60% opacity;
        // each call replaces the group's previous effect.
        box->setEnabled(enabled);
        auto* effect = new QGraphicsOpacityEffect(box);
        effect->setOpacity(enabled ? 1.0 : 0.6);
        box->setGraphicsEffect(effect);
    }
    const bool anyRunning = model_->anyRunning();
    // Apply is offered only while the API is enabled and at least one server runs, since it leads
    // to a restart.
    apply_->setVisible(enabled && anyRunning);
    const QColor runningText = CertificateText::textColor(
        CertificateText::Shade::green, palette().color(QPalette::Window).lightness() < 128);
    // Fixed green and red dots; the running text uses the green shade for the present background,
    // and the stopped text keeps the default colour.
    auto status = [&](bool running, quint16 port, int clients, QLabel* dot, QLabel* state, QLabel* count) {
        dot->setStyleSheet(
            running ? QStringLiteral("color: rgb(52,199,89);") : QStringLiteral("color: rgb(255,59,48);"));
        state->setText(
            running ? LanguageService::text("Running on port %1").arg(port) : LanguageService::text("Stopped"));
        state->setStyleSheet(running ? QStringLiteral("color: %1;").arg(runningText.name()) : QString());
        // Hidden for zero clients, so the HTTPS row, given 0, never shows a count.
        count->setVisible(clients >= 1);
        count->setText(LanguageService::text("%1 client(s)").arg(clients));
    };
    status(http_.isRunning(), http_.port(), http_.connectedClients(), httpDot_, httpStatus_, httpClients_);
    // HTTPS shares the HTTP server's connections, counted on the HTTP row.
    status(http_.isHTTPSRunning(), http_.httpsPort(), 0, httpsDot_, httpsStatus_, httpsClients_);
    status(webSocket_.isRunning(), webSocket_.port(), webSocket_.connectedClients(), wsDot_, wsStatus_, wsClients_);
    stop_->setVisible(enabled && anyRunning);
    start_->setVisible(enabled && !anyRunning);
    // Start is greyed out while a start is in progress, so it cannot be pressed twice.
    start_->setEnabled(!model_->isStarting());
    starting_->setVisible(enabled && model_->isStarting());
    error_->setVisible(model_->errorMessage().has_value());
    error_->setText(QString::fromStdString(model_->errorMessage().value_or("")));
    // The footer always shows the model's HTTP port on localhost.
    footer_->setText(
        LanguageService::text("Base URL: %1").arg(QStringLiteral("http://localhost:%1").arg(model_->httpPort())));
    // Ports stored from elsewhere show up, but never under the user's typing.
    for (const ShownNumber& shown : numbers_) {
        const QString stored = QLocale().toString(qlonglong(std::get<std::int64_t>(shownSettings_->value(shown.row))));
        // A shown-only number is always refreshed; an editable field is left alone while it has
        // focus or holds an uncommitted edit.
        if (shown.text)
            shown.text->setText(stored);
        else if (!shown.field->hasFocus() && !shown.field->isModified())
            shown.field->setText(stored);
    }
}

} // namespace orvo

#include "moc_SettingsView.cpp"
