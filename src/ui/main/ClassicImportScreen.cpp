/*
 * Builds the import route and forwards the user's input to an ImportCertificateViewModel made by
 * the services' factory, when one is given. All drawing happens in refresh, which the constructor
 * calls once and which runs again on each changed signal of the model. The controls' signals only
 * write into the model or start the import, and refresh reads everything back from it. Without a
 * model, connectViewModel disables the chooser and the name field, and refresh hides the password
 * and banners and turns the button off. ChooserCard only adds the chosen outline to a
 * ClickableArea.
 */
#include "ui/main/ClassicImportScreen.h"

#include "app/ClassicPanelState.h"
#include "app/ImportCertificateViewModel.h"
#include "app/MainWindowServices.h"
#include "l10n/LanguageService.h"
#include "token/AuthenticationService.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/KeyboardFocus.h"
#include "ui/main/ScreenParts.h"
#include "ui/main/ScreenSymbols.h"
#include "ui/main/Symbols.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <filesystem>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

namespace
{

// The file chooser's face: a card whose outline turns to the accent once a file is chosen.
class ChooserCard : public ClickableArea
{
public:
    explicit ChooserCard(QWidget* parent)
        : ClickableArea(parent)
    {
        setHoverRadius(12);
    }

    void setChosen(bool chosen)
    {
        chosen_ = chosen;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Accent at half strength once a file is chosen, the plain hairline otherwise; setChosen's
        // update() repaints with the new outline.
        paintClassicCard(*this, chosen_ ? Tint { Color::accent, 0.5 } : Tint { Color::hairline });
    }

private:
    bool chosen_ = false;
};

} // namespace

ClassicImportScreen::ClassicImportScreen(const MainWindowServices& services, ClassicPanelState& panel, QWidget* parent)
    : QWidget(parent)
    , panel_(panel)
    , header_(new ClassicScreenHeader(QString::fromStdString(services.language.translate("Import Certificate")), this))
    , chooser_(new ChooserCard(this))
    , fileTitle_(new ElidedLabel(chooser_))
    , filePath_(new MiddleElidedLabel(chooser_))
    , label_(new ClassicPlainField(this))
    , password_(new ClassicSecureField(this))
    , success_(new ClassicBanner(ScreenSymbols::checkmarkCircleFill, Color::green, this))
    , error_(new ClassicBanner(Symbols::exclamationmarkTriangleFill, Color::red, this))
    , button_(new ClassicPrimaryButton(this))
{
    ScreenSymbols::ensureResources();
    const LanguageService& language = services.language;
    const auto l
        = [&language](std::string_view english) { return QString::fromStdString(language.translate(english)); };
    // Back always returns to the certificates route, whatever state the form is in.
    connect(header_, &ClassicScreenHeader::back, &panel_, [this] { panel_.setRoute(ClassicRoute::certificates()); });

    if (services.makeImportViewModel) {
        // The factory's object is released from its unique_ptr into Qt ownership; setParent(this)
        // makes the screen its parent, so it is deleted with the screen.
        viewModel_ = services.makeImportViewModel(this).release();
        viewModel_->setParent(this);
    }

    buildChooserFace();
    label_->setObjectName(QStringLiteral("labelField"));
    label_->setSymbol(ScreenSymbols::tagFill);
    label_->setPlaceholder(l("Certificate name"));
    password_->setObjectName(QStringLiteral("passwordField"));
    password_->setSymbol(ScreenSymbols::lockFill);
    password_->setPlaceholder(l("Password (P12/PFX)"));
    password_->setAlwaysSecure(true);
    password_->setBorder({ Color::hairline });
    success_->setObjectName(QStringLiteral("successBanner"));
    error_->setObjectName(QStringLiteral("errorBanner"));
    button_->setObjectName(QStringLiteral("importButton"));
    button_->setTitle(l("Import Certificate"));
    button_->setSymbol(ScreenSymbols::squareAndArrowDownFill);

    connectViewModel();

    auto* content = screenContent(this, header_, 12);
    content->addWidget(chooser_);
    content->addWidget(label_);
    content->addWidget(password_);
    content->addWidget(success_);
    content->addWidget(error_);
    content->addWidget(button_);

    // The translated prompt is stored as a property of the title label so that refresh can restore
    // it whenever no file is chosen.
    const QString prompt = l("Select certificate file");
    fileTitle_->setProperty("prompt", prompt);
    // The first refresh draws the empty form, or the disabled form when there is no model.
    refresh();
}

// The chooser's face: the document symbol, the file's name over its path, the folder symbol.
void ClassicImportScreen::buildChooserFace()
{
    chooser_->setObjectName(QStringLiteral("chooserButton"));
    fileTitle_->setObjectName(QStringLiteral("fileTitle"));
    fileTitle_->setFont(ClassicStyle::font(13, QFont::DemiBold));
    filePath_->setObjectName(QStringLiteral("filePath"));
    filePath_->setFont(ClassicStyle::font(10));
    filePath_->setProperty("tone", QStringLiteral("secondary"));
    auto* lines = columnOf(2, { fileTitle_, filePath_ });
    auto* face = new QHBoxLayout(chooser_);
    face->setContentsMargins(14, 14, 14, 14);
    face->setSpacing(12);
    face->addWidget(new SymbolView(ScreenSymbols::docBadgePlus, 20, Tint { Color::accent }, chooser_));
    face->addLayout(lines, 1);
    face->addSpacing(4);
    face->addWidget(new SymbolView(ScreenSymbols::folder, 13, Tint { Color::labelGray }, chooser_));
}

// The controls call the form; without one the chooser and the name field stay off.
void ClassicImportScreen::connectViewModel()
{
    if (viewModel_) {
        connect(chooser_, &QAbstractButton::clicked, viewModel_, &ImportCertificateViewModel::selectCertificateFile);
        connect(label_, &ClassicPlainField::textEdited, viewModel_,
            [this](const QString& text) { viewModel_->setCertificateLabel(text.toStdString()); });
        connect(password_, &ClassicPlainField::textEdited, viewModel_,
            [this](const QString& text) { viewModel_->setPasswordInput(text.toStdString()); });
        connect(button_, &QAbstractButton::clicked, viewModel_, [this] {
            // Ignored while the button is off or an import is running; a Return forwarded from a
            // field arrives through click() and passes this same guard.
            if (button_->isEnabled() && !viewModel_->isLoading()) [[maybe_unused]]
                auto running = viewModel_->importCertificate();
        });
        connect(viewModel_, &ImportCertificateViewModel::changed, this, &ClassicImportScreen::refresh);
        // Return in a field imports, as the button would.
        for (ClassicPlainField* field : { label_, static_cast<ClassicPlainField*>(password_) })
            connect(field, &ClassicPlainField::submitted, button_, &QAbstractButton::click);
        focusWhenShown(this, chooser_);
    } else {
        chooser_->setEnabled(false);
        label_->setEnabled(false);
    }
}

ClassicImportScreen::~ClassicImportScreen() = default;

void ClassicImportScreen::refresh()
{
    // An empty path means no file chosen, which is also the case without a model.
    const std::string path = viewModel_ ? viewModel_->selectedFilePath() : std::string();
    const bool chosen = !path.empty();
    static_cast<ChooserCard*>(chooser_)->setChosen(chosen);
    // Only the file name is the title: a chosen path /home/a/cert.p12 shows cert.p12 above the
    // full path.
    fileTitle_->setText(chosen ? QString::fromStdString(std::filesystem::path(path).filename().string())
                               : fileTitle_->property("prompt").toString());
    // The kinds offered, untranslated.
    filePath_->setText(chosen ? QString::fromStdString(path)
                              : QStringLiteral("PEM \u00B7 DER \u00B7 CER \u00B7 CRT \u00B7 P12 \u00B7 PFX"));
    // Everything below reads the model, so the model-less form is finished here.
    if (!viewModel_) {
        password_->hide();
        success_->hide();
        error_->hide();
        button_->setEnabled(false);
        return;
    }
    ImportCertificateViewModel& model = *viewModel_;
    // A password typed for a PKCS#12 file is not kept behind a field that went away.
    if (passwordShown_ && !model.showPasswordField() && !model.passwordInput().empty()) {
        passwordShown_ = false;
        model.setPasswordInput({});
        return; // the model's change signal redraws
    }
    passwordShown_ = model.showPasswordField();
    const QString label = QString::fromStdString(model.certificateLabel());
    // Set only on a difference, so the echo of the user's own edit is not written back into the
    // field.
    if (label_->text() != label)
        label_->setText(label);
    const QString password = QString::fromStdString(model.passwordInput());
    if (password_->text() != password)
        password_->setText(password);
    password_->setVisible(model.showPasswordField());
    success_->setVisible(model.successMessage().has_value());
    success_->setText(QString::fromStdString(model.successMessage().value_or("")));
    error_->setVisible(model.errorMessage().has_value());
    error_->setText(QString::fromStdString(model.errorMessage().value_or("")));
    // The button is on only for a valid form with no import running; setLoading shows the running
    // state on the same button.
    button_->setEnabled(model.isFormValid() && !model.isLoading());
    button_->setLoading(model.isLoading());
}

QAbstractButton* ClassicImportScreen::chooserButton() const
{
    return chooser_;
}

QString ClassicImportScreen::fileTitle() const
{
    return fileTitle_->text();
}

QString ClassicImportScreen::filePath() const
{
    return filePath_->shownText();
}

} // namespace orvo

#include "moc_ClassicImportScreen.cpp"
