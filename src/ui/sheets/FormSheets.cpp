#include "ui/sheets/FormSheets.h"

#include "l10n/LanguageService.h"
#include "l10n/MenuPINValidator.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/FitScrollArea.h"
#include "ui/main/KeyboardFocus.h"
#include "ui/sheets/CertificateText.h"
#include "ui/sheets/DetailComponents.h"
#include "ui/shell/WindowAppearance.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>
#include <utility>

namespace orvo
{
namespace
{

using CertificateText::Shade;

// The sheets take their colours from the palette of the appearance chosen in the agent: the page in
// the window's colour, the card in the base colour, a field's fill the page's again; words in the
// window's text colour. Written into the style sheets: a widget under a style sheet takes the
// application's palette (the desktop's), not its window's, and so does a style sheet's "palette()".
QString role(const QWidget* widget, QPalette::ColorRole colourRole)
{
    return chosenPalette(*widget).color(colourRole).name();
}

QString fieldFill(const QWidget* widget)
{
    return role(widget, QPalette::Window);
}

QString bodyText(const QWidget* widget)
{
    return role(widget, QPalette::WindowText);
}

bool darkPage(const QWidget* widget)
{
    return chosenPalette(*widget).color(QPalette::Window).lightness() < 128;
}

// Secondary words: the text colour most of the way to the window's, 4.5:1 or more on page, card
// and field.
QString quietText(const QWidget* widget)
{
    return CertificateText::secondaryText(chosenPalette(*widget)).name();
}

QString sheetStyle(const QWidget* sheet)
{
    return QStringLiteral(
        "#formSheet { background: %1; }"
        "#formSheet QLabel { color: %2; background: transparent; }"
        "#formSheet QLineEdit { color: %3; background: transparent; border: none; }"
        "#card { background: %4; border-radius: 12px; }"
        "QPushButton#primary { color: white; background: rgb(0,122,255); border-radius: 8px; padding: 12px; }"
        // Disabled: a pale tint instead of the fill, its words the accent's text colour (5:1):
        // plainly not to be pressed, still readable.
        "QPushButton#primary:disabled { color: %5; background: rgba(0,122,255,0.15); }"
        // Its fill is the window's in the light appearance: an outline in the quiet ink sets it apart.
        "QPushButton#secondary { color: %6; background: %7; border: 1px solid %8; border-radius: 8px; "
        "padding: 11px; }")
        .arg(role(sheet, QPalette::Window), bodyText(sheet), role(sheet, QPalette::Text), role(sheet, QPalette::Base),
            CertificateText::accentText(darkPage(sheet)).name(), role(sheet, QPalette::ButtonText),
            role(sheet, QPalette::Button), quietText(sheet));
}

// The symbol over a title and a subtitle, whose texts the sheet sets.
QWidget* header(const QString& symbol, QLabel*& title, QLabel*& subtitle, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 20, 0, 0);
    v->setSpacing(8);
    v->addWidget(
        makeStyledLabel(symbol, 40, QFont::Normal, QStringLiteral("rgb(0,122,255)"), box), 0, Qt::AlignHCenter);
    title = makeStyledLabel(QString(), 24, QFont::Bold, bodyText(parent), box);
    title->setObjectName(QStringLiteral("title"));
    v->addWidget(title);
    title->setWordWrap(true);
    title->setAlignment(Qt::AlignCenter);
    subtitle = makeStyledLabel(QString(), 13, QFont::Normal, quietText(parent), box);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    subtitle->setWordWrap(true);
    subtitle->setAlignment(Qt::AlignCenter);
    v->addWidget(subtitle);
    return box;
}

// A message row in a shade's tint, its words in the shade's text colour for the page's
// appearance; hidden while it has no text.
QLabel* messageRow(const char* name, Shade shade, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(12);
    l->setFont(f);
    const bool dark = darkPage(parent);
    l->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 8px; padding: 12px;")
                         .arg(CertificateText::textColor(shade, dark).name(),
                             CertificateText::cssColor(CertificateText::color(shade, dark), 0.1)));
    l->hide();
    return l;
}

void showMessage(QLabel* row, const QString& symbol, const std::optional<std::string>& text)
{
    row->setVisible(text.has_value());
    if (text)
        row->setText(symbol + QStringLiteral("  ") + QString::fromStdString(*text));
}

// A title over its input, closer to each other than to the next group.
QVBoxLayout* fieldGroup(QVBoxLayout* card)
{
    auto* group = new QVBoxLayout;
    group->setSpacing(8);
    card->addLayout(group);
    return group;
}

// Lays the sheet out again at once when a message row comes or goes, so that no room is left
// where a row was (or missing where one is) until the next pass.
// A form's action: "…" while it runs, else its title after a tick; it takes a press once the form
// is valid and nothing runs.
void showAction(QPushButton* button, std::string_view title, bool loading, bool valid)
{
    button->setText(loading ? QStringLiteral("…") : QStringLiteral("✔  ") + LanguageService::text(title));
    button->setEnabled(valid && !loading);
}

void relayout(QWidget* card)
{
    card->layout()->activate();
    if (QWidget* content = card->parentWidget(); content && content->layout())
        content->layout()->activate();
}

// The card of a form: its padding, and the rows of its success and error messages first.
std::pair<QFrame*, QVBoxLayout*> formCard(QWidget* parent, QLabel*& success, QLabel*& error)
{
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("card"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    success = messageRow("success", Shade::green, card);
    error = messageRow("error", Shade::red, card);
    layout->addWidget(success);
    layout->addWidget(error);
    return { card, layout };
}

// The sheet in the form sheets' style, and its column under the symbol, title and subtitle,
// scrolling in a window shorter than the form (a message row or the password shown makes it taller).
std::pair<QWidget*, QVBoxLayout*> formColumn(
    QWidget* sheet, int spacing, const QString& symbol, QLabel*& title, QLabel*& subtitle)
{
    sheet->setObjectName(QStringLiteral("formSheet"));
    sheet->setAttribute(Qt::WA_StyledBackground);
    sheet->setStyleSheet(sheetStyle(sheet));
    // Texts wrap at the sheet's width; nothing scrolls sideways.
    auto* scroll = new QScrollArea(sheet);
    setVerticalOnly(scroll);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(spacing);
    scroll->setWidget(content);
    auto* outer = new QVBoxLayout(sheet);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(scroll, 1);
    column->addWidget(header(symbol, title, subtitle, content));
    return { content, column };
}

// The sheet takes its form's model over: the model ends with it.
template <typename ViewModel> ViewModel* adopt(std::unique_ptr<ViewModel> viewModel, QObject* sheet)
{
    viewModel->setParent(sheet);
    return viewModel.release();
}

// Cancel dismisses the sheet, which is drawn again whenever its view model changes and in a new
// interface language, and drawn now.
template <typename Sheet, typename ViewModel>
void followViewModel(Sheet* sheet, ViewModel* viewModel, QPushButton* cancel, std::function<void()> dismiss,
    void (Sheet::*retranslate)(), void (Sheet::*redraw)())
{
    QObject::connect(cancel, &QPushButton::clicked, sheet, [dismiss] {
        if (dismiss)
            dismiss();
    });
    QObject::connect(viewModel, &ViewModel::changed, sheet, redraw);
    QObject::connect(&LanguageService::shared(), &LanguageService::changed, sheet, [sheet, retranslate, redraw] {
        (sheet->*retranslate)();
        (sheet->*redraw)();
    });
    (sheet->*retranslate)();
    (sheet->*redraw)();
}

// The form's buttons below its scrolling column, so that they are in reach at any height.
void pinButtons(QWidget* sheet, std::initializer_list<QWidget*> buttons)
{
    static_cast<QVBoxLayout*>(sheet->layout())
        ->addWidget(pinnedFooter("formButtons", QMargins(24, 12, 24, 20), buttons, sheet), 0);
}

QPushButton* wideButton(const QString& text, const char* name, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Qt's own placeholder is the text at half strength, 3.8:1 on the fields' fill: too faint to read.
// The sheet's secondary words instead.
void readablePlaceholders(QWidget& sheet)
{
    const QColor placeholder = CertificateText::secondaryText(chosenPalette(sheet));
    for (auto* field : sheet.findChildren<QLineEdit*>()) {
        // After the style sheet's own palette, which would put its half-strength one back.
        field->ensurePolished();
        QPalette palette = field->palette();
        palette.setColor(QPalette::PlaceholderText, placeholder);
        field->setPalette(palette);
    }
}

// A field's caption over it, its words set with the language.
QLabel* formGroupTitle(const char* name, QWidget* parent)
{
    auto* title = makeStyledLabel(QString(), 13, QFont::DemiBold, bodyText(parent), parent);
    title->setObjectName(QString::fromLatin1(name));
    return title;
}

} // namespace

std::array<bool, 6> changePINChecklist(
    std::string_view currentPin, std::string_view newPin, std::string_view confirmPin)
{
    namespace V = MenuPINValidator;
    return { V::characterCount(newPin) > 5, V::containsUppercase(newPin), V::containsSpecialChar(newPin),
        !newPin.empty() && !V::containsCyrillic(newPin),
        !newPin.empty() && !currentPin.empty() && !V::samePIN(newPin, currentPin),
        !newPin.empty() && !confirmPin.empty() && newPin == confirmPin };
}

ChangePINSheet::ChangePINSheet(std::unique_ptr<ChangePINViewModel> viewModel, Dismiss dismiss, QWidget* parent)
    : QWidget(parent)
    , viewModel_(adopt(std::move(viewModel), this))
    , dismiss_(std::move(dismiss))
{
    auto [content, column] = formColumn(this, 20, QStringLiteral("⚷"), title_, subtitle_);

    column->addWidget(makeRules(content));

    auto [card, cardLayout] = formCard(content, success_, error_);
    validation_ = messageRow("validation", Shade::orange, card);
    cardLayout->addWidget(validation_);
    for (std::size_t i = 0; i < 3; ++i) {
        auto* group = fieldGroup(cardLayout);
        fieldTitles_[i] = makeStyledLabel(QString(), 13, QFont::DemiBold, bodyText(card), card);
        fieldTitles_[i]->setObjectName(QStringLiteral("fieldTitle%1").arg(i));
        group->addWidget(fieldTitles_[i]);
        inputs_[i] = new QFrame(card);
        inputs_[i]->setObjectName(QStringLiteral("input%1").arg(i));
        auto* row = new QHBoxLayout(inputs_[i]);
        row->setContentsMargins(12, 12, 12, 12);
        fields_[i] = new QLineEdit(inputs_[i]);
        fields_[i]->setObjectName(QStringLiteral("pin%1").arg(i));
        fields_[i]->setEchoMode(QLineEdit::Password);
        row->addWidget(fields_[i], 1);
        eyes_[i] = new QPushButton(inputs_[i]);
        eyes_[i]->setObjectName(QStringLiteral("eye%1").arg(i));
        eyes_[i]->setFlat(true);
        eyes_[i]->setStyleSheet(QStringLiteral("color: %1; border: none;").arg(quietText(card)));
        // Out of the Tab chain, so that a repeat typed blind lands in its field; Alt+V in the
        // field does what the button does.
        eyes_[i]->setFocusPolicy(Qt::NoFocus);
        auto* reveal = new QShortcut(QKeySequence(QStringLiteral("Alt+V")), inputs_[i]);
        reveal->setContext(Qt::WidgetWithChildrenShortcut);
        connect(reveal, &QShortcut::activated, eyes_[i], &QPushButton::click);
        row->addWidget(eyes_[i]);
        group->addWidget(inputs_[i]);
    }
    column->addWidget(card);
    change_ = wideButton(QString(), "primary", this);
    cancel_ = wideButton(QString(), "secondary", this);
    column->addStretch(1);
    pinButtons(this, { change_, cancel_ });

    connect(fields_[0], &QLineEdit::textEdited, this,
        [this](const QString& t) { viewModel_->setCurrentPin(t.toStdString()); });
    connect(
        fields_[1], &QLineEdit::textEdited, this, [this](const QString& t) { viewModel_->setNewPin(t.toStdString()); });
    connect(fields_[2], &QLineEdit::textEdited, this,
        [this](const QString& t) { viewModel_->setConfirmPin(t.toStdString()); });
    connect(eyes_[0], &QPushButton::clicked, this,
        [this] { viewModel_->setShowCurrentPassword(!viewModel_->showCurrentPassword()); });
    connect(eyes_[1], &QPushButton::clicked, this,
        [this] { viewModel_->setShowNewPassword(!viewModel_->showNewPassword()); });
    connect(eyes_[2], &QPushButton::clicked, this,
        [this] { viewModel_->setShowConfirmPassword(!viewModel_->showConfirmPassword()); });
    connect(change_, &QPushButton::clicked, this, [this] { [[maybe_unused]] auto task = viewModel_->changePIN(); });
    readablePlaceholders(*this);
    followViewModel(this, viewModel_, cancel_, dismiss_, &ChangePINSheet::retranslate, &ChangePINSheet::redraw);
    focusWhenShown(this, fields_[0]);
}

// The PIN rules, one line each, ticked as the new PIN meets them.
QFrame* ChangePINSheet::makeRules(QWidget* content)
{
    auto* rules = new QFrame(content);
    rules->setObjectName(QStringLiteral("rules"));
    rules->setStyleSheet(
        QStringLiteral("#rules { background: rgba(255,149,0,0.1); border: 1px solid rgba(255,149,0,0.5); "
                       "border-radius: 10px; }"));
    auto* rulesLayout = new QVBoxLayout(rules);
    rulesLayout->setContentsMargins(16, 16, 16, 16);
    rulesLayout->setSpacing(6);
    rulesTitle_ = makeStyledLabel(QString(), 14, QFont::DemiBold, bodyText(rules), rules);
    rulesTitle_->setObjectName(QStringLiteral("rulesTitle"));
    rulesLayout->addWidget(rulesTitle_);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        rows_[i] = makeStyledLabel(QString(), 12, QFont::Normal, quietText(rules), rules);
        rows_[i]->setObjectName(QStringLiteral("rule%1").arg(i + 1));
        rulesLayout->addWidget(rows_[i]);
    }
    return rules;
}

void ChangePINSheet::retranslate()
{
    struct Group {
        std::string_view title, symbol, placeholder;
    };
    static constexpr Group groups[3] = { { "Current PIN", "⚷", "Enter current PIN" },
        { "New PIN", "⚷", "Enter new PIN" }, { "Confirm PIN", "✔", "Confirm new PIN" } };
    title_->setText(LanguageService::text("Change PIN Code"));
    subtitle_->setText(LanguageService::text("Update PIN code for token"));
    rulesTitle_->setText(QStringLiteral("ℹ  ") + LanguageService::text("New PIN requirements:"));
    for (std::size_t i = 0; i < 3; ++i) {
        fieldTitles_[i]->setText(QString::fromUtf8(groups[i].symbol.data(), int(groups[i].symbol.size()))
            + QStringLiteral("  ") + LanguageService::text(groups[i].title));
        fields_[i]->setPlaceholderText(LanguageService::text(groups[i].placeholder));
    }
    cancel_->setText(QStringLiteral("✖  ") + LanguageService::text("Cancel"));
}

void ChangePINSheet::redraw()
{
    const auto& vm = *viewModel_;
    const std::string* texts[3] = { &vm.currentPin(), &vm.newPin(), &vm.confirmPin() };
    const bool shown[3] = { vm.showCurrentPassword(), vm.showNewPassword(), vm.showConfirmPassword() };
    for (std::size_t i = 0; i < 3; ++i) {
        if (fields_[i]->text().toStdString() != *texts[i])
            fields_[i]->setText(QString::fromStdString(*texts[i]));
        fields_[i]->setEchoMode(shown[i] ? QLineEdit::Normal : QLineEdit::Password);
        eyes_[i]->setText(shown[i] ? QStringLiteral("◌") : QStringLiteral("◉"));
        eyes_[i]->setToolTip(LanguageService::text("Show or hide the PIN (Alt+V)"));
        eyes_[i]->setAccessibleName(eyes_[i]->toolTip());
    }
    ticks_ = changePINChecklist(vm.currentPin(), vm.newPin(), vm.confirmPin());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // The tick in green, the text in the body's colour once met; a gray ring and secondary
        // words before.
        rows_[i]->setText(
            QStringLiteral("<span style=\"color:%1\">%2</span>&nbsp;&nbsp;<span style=\"color:%3\">%4</span>")
                .arg(ticks_[i] ? QStringLiteral("rgb(52,199,89)") : QStringLiteral("gray"),
                    ticks_[i] ? QStringLiteral("✔") : QStringLiteral("○"), ticks_[i] ? bodyText(this) : quietText(this),
                    LanguageService::text(changePINChecklistTexts[i]).toHtmlEscaped()));
    }
    fills_[0] = 0;
    fills_[1] = vm.newPin().empty() ? 0 : MenuPINValidator::validate(vm.newPin(), vm.currentPin()) ? 2 : 1;
    fills_[2] = vm.confirmPin().empty() ? 0 : vm.confirmPin() == vm.newPin() ? 1 : 2;
    for (std::size_t i = 0; i < 3; ++i) {
        const QString fill = fills_[i] == 0 ? fieldFill(this)
            : fills_[i] == 1                ? QStringLiteral("rgba(52,199,89,0.2)")
                                            : QStringLiteral("rgba(255,59,48,0.2)");
        inputs_[i]->setStyleSheet(QStringLiteral("#input%1 { background: %2; border-radius: 8px; }").arg(i).arg(fill));
    }
    // A new style sheet above the fields gives them Qt's faint placeholder again.
    readablePlaceholders(*this);
    showMessage(success_, QStringLiteral("✔"), vm.successMessage());
    showMessage(error_, QStringLiteral("⚠"), vm.errorMessage());
    showMessage(validation_, QStringLiteral("!"), vm.validationMessage());
    relayout(validation_->parentWidget());
    showAction(change_, "Change PIN", vm.isLoading(), vm.isFormValid());
    // Closes its own window only, never whichever window has the focus.
    if (vm.shouldDismiss() && !dismissed_) {
        dismissed_ = true;
        if (dismiss_)
            dismiss_();
    }
}

ImportCertificateSheet::ImportCertificateSheet(
    std::unique_ptr<ImportCertificateViewModel> viewModel, Dismiss dismiss, QWidget* parent)
    : QWidget(parent)
    , viewModel_(adopt(std::move(viewModel), this))
    , dismiss_(std::move(dismiss))
{
    auto [content, column] = formColumn(this, 24, QStringLiteral("+"), title_, subtitle_);
    auto [card, cardLayout] = formCard(this, success_, error_);
    const QString inputStyle
        = QStringLiteral("background: %1; border-radius: 8px; padding: 12px;").arg(fieldFill(this));
    addFileGroup(*cardLayout, card, inputStyle);
    auto* labelGroup = fieldGroup(cardLayout);
    labelTitle_ = formGroupTitle("labelTitle", card);
    labelGroup->addWidget(labelTitle_);
    label_ = new QLineEdit(card);
    label_->setObjectName(QStringLiteral("label"));
    label_->setStyleSheet(inputStyle);
    labelGroup->addWidget(label_);
    passwordGroup_ = new QWidget(card);
    auto* passwordLayout = new QVBoxLayout(passwordGroup_);
    passwordLayout->setContentsMargins(0, 0, 0, 0);
    passwordLayout->setSpacing(8);
    passwordTitle_ = formGroupTitle("passwordTitle", passwordGroup_);
    passwordLayout->addWidget(passwordTitle_);
    password_ = new QLineEdit(passwordGroup_);
    password_->setObjectName(QStringLiteral("password"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setStyleSheet(inputStyle);
    passwordLayout->addWidget(password_);
    cardLayout->addWidget(passwordGroup_);
    // The accent's text colour over its tint, readable (5:1) in either appearance.
    const QString accent = CertificateText::accentText(darkPage(card)).name();
    formats_ = makeStyledLabel(QString(), 12, QFont::Normal, accent, card);
    formats_->setObjectName(QStringLiteral("formats"));
    formats_->setWordWrap(true);
    formats_->setStyleSheet(
        QStringLiteral("color: %1; background: rgba(0,122,255,0.1); border-radius: 8px; padding: 12px;").arg(accent));
    formats_->setAlignment(Qt::AlignCenter);
    cardLayout->addWidget(formats_);
    column->addWidget(card);
    // Blue in every state; while disabled the sheet's pale tint with deep-blue words.
    import_ = wideButton(QString(), "primary", this);
    cancel_ = wideButton(QString(), "secondary", this);
    column->addStretch(1);
    pinButtons(this, { import_, cancel_ });

    connect(file_, &QPushButton::clicked, this, [this] { viewModel_->selectCertificateFile(); });
    connect(label_, &QLineEdit::textEdited, this,
        [this](const QString& t) { viewModel_->setCertificateLabel(t.toStdString()); });
    connect(password_, &QLineEdit::textEdited, this,
        [this](const QString& t) { viewModel_->setPasswordInput(t.toStdString()); });
    connect(
        import_, &QPushButton::clicked, this, [this] { [[maybe_unused]] auto task = viewModel_->importCertificate(); });
    readablePlaceholders(*this);
    followViewModel(
        this, viewModel_, cancel_, dismiss_, &ImportCertificateSheet::retranslate, &ImportCertificateSheet::redraw);
    focusWhenShown(this, file_);
}

// The chosen file's row, which opens the file chooser.
void ImportCertificateSheet::addFileGroup(QVBoxLayout& cardLayout, QWidget* card, const QString& inputStyle)
{
    auto* fileGroup = fieldGroup(&cardLayout);
    fileTitle_ = formGroupTitle("fileTitle", card);
    fileGroup->addWidget(fileTitle_);
    file_ = new QPushButton(card);
    file_->setObjectName(QStringLiteral("fileRow"));
    file_->setStyleSheet(QStringLiteral("QPushButton#fileRow { %1 text-align: left; border: none; }").arg(inputStyle));
    auto* fileRow = new QHBoxLayout(file_);
    fileRow->setContentsMargins(12, 8, 12, 8);
    fileRow->addWidget(
        makeStyledLabel(QStringLiteral("▭"), 14, QFont::Normal, QStringLiteral("rgb(0,122,255)"), file_));
    fileName_ = makeStyledLabel(QString(), 13, QFont::Normal, quietText(card), file_);
    fileName_->setObjectName(QStringLiteral("fileName"));
    fileRow->addWidget(fileName_, 1);
    fileRow->addWidget(makeStyledLabel(QStringLiteral("›"), 14, QFont::Normal, QStringLiteral("gray"), file_));
    file_->setMinimumHeight(40);
    fileGroup->addWidget(file_);
}

void ImportCertificateSheet::retranslate()
{
    title_->setText(LanguageService::text("Import Certificate"));
    subtitle_->setText(LanguageService::text("Import a certificate to your token"));
    fileTitle_->setText(QStringLiteral("▤  ") + LanguageService::text("Certificate File"));
    labelTitle_->setText(QStringLiteral("▸  ") + LanguageService::text("Certificate Label"));
    passwordTitle_->setText(QStringLiteral("⚷  ") + LanguageService::text("Certificate Password"));
    label_->setPlaceholderText(LanguageService::text("Enter certificate label"));
    password_->setPlaceholderText(LanguageService::text("Enter certificate password (if encrypted)"));
    formats_->setText(QStringLiteral("ℹ  ") + LanguageService::text("Supported formats: PEM, DER, CER, CRT, P12, PFX"));
    cancel_->setText(QStringLiteral("✖  ") + LanguageService::text("Cancel"));
}

void ImportCertificateSheet::redraw()
{
    const auto& vm = *viewModel_;
    if (vm.selectedFilePath().empty()) {
        fileName_->setText(LanguageService::text("Select Certificate File"));
        fileName_->setStyleSheet(QStringLiteral("color: %1;").arg(quietText(this)));
    } else {
        fileName_->setText(QFileInfo(QString::fromStdString(vm.selectedFilePath())).fileName());
        fileName_->setStyleSheet(QStringLiteral("color: %1;").arg(bodyText(this)));
    }
    if (label_->text().toStdString() != vm.certificateLabel())
        label_->setText(QString::fromStdString(vm.certificateLabel()));
    if (password_->text().toStdString() != vm.passwordInput())
        password_->setText(QString::fromStdString(vm.passwordInput()));
    passwordGroup_->setVisible(vm.showPasswordField());
    showMessage(success_, QStringLiteral("✔"), vm.successMessage());
    showMessage(error_, QStringLiteral("⚠"), vm.errorMessage());
    relayout(error_->parentWidget());
    showAction(import_, "Import Certificate", vm.isLoading(), vm.isFormValid());
}

} // namespace orvo

#include "moc_FormSheets.cpp"
