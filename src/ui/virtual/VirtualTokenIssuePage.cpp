/*
 * Builds the bank issuance form: a bank picker filled from VirtualTokenViewModel::banks(), phone
 * and INN fields used to request an SMS code, and the code and PIN fields used to issue the
 * certificate. The selected bank, code state, errors and busy flags live in the view model;
 * refresh, handed to follow, copies them into the controls. The page's only state of its own is
 * shownProblem_, the form-check message it last put into the view model's error. requestOtp and
 * issue both strip blanks from the phone and INN before sending; issue first runs the view model's
 * form check and stops on a problem. issued is emitted only on success while the page still
 * exists.
 */
#include "ui/virtual/VirtualTokenIssuePage.h"

#include "app/TokenTexts.h"
#include "app/VirtualTokenViewModel.h"
#include "l10n/LanguageService.h"
#include "ui/virtual/VirtualTokenParts.h"
#include "ui_VirtualTokenIssuePage.h"

#include <QPointer>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;
namespace Style = VirtualTokenStyle;

// The list is copied once, so the picker's item indices line up with banks_ for the page's whole
// life.
VirtualTokenIssuePage::VirtualTokenIssuePage(
    VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent)
    : VirtualTokenFormPage(viewModel, language, parent)
    , banks_(VirtualTokenViewModel::banks())
{
    // The heading text takes the row's width and wraps only where it must.
    ui_->headingRow->setStretch(1, 1);
    ui_->headingRow->setStretch(2, 0);

    ui_->headingSymbol->setSymbol(Style::Symbol::buildingColumnsFill);
    ui_->headingSymbol->setPixelSize(15);
    ui_->headingSymbol->setTint(Style::accent);
    ui_->headingText->setText(text("Issue a certificate through your bank"));
    ui_->headingText->setTint(Style::sub);
    ui_->headingText->setFont(ClassicStyle::font(12));
    ui_->headingText->setWordWrap(true);

    ui_->bankLabel->setText(text("Bank"));
    ui_->bankLabel->setTint(Style::sub);
    ui_->bankLabel->setFont(ClassicStyle::font(11));
    for (const auto& bank : banks_)
        ui_->bankPicker->addItem(QString::fromStdString(bank.name));
    ui_->bankPicker->setFont(ClassicStyle::font(12));
    // The bounds check ignores an index outside banks_. The picker's shown index is set back from
    // the view model in refresh, not kept here.
    connect(ui_->bankPicker, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < int(banks_.size()))
            vm_.setSelectedBank(banks_[std::size_t(index)]);
    });

    ui_->phoneField->setLabel(text("Phone"), true);
    ui_->innField->setLabel(text("INN"), true);
    ui_->smsField->setLabel(text("SMS code"), false);
    ui_->smsField->setSecure(true);
    ui_->pinField->setLabel(text("PIN for the certificate"), true);
    ui_->pinField->setSecure(true);
    ui_->pinConfirmField->setLabel(text("Repeat PIN"), true);
    ui_->pinConfirmField->setSecure(true);
    // Only the phone and INN rerun refresh, because only they decide whether the code button is
    // enabled.
    connect(ui_->phoneField, &VirtualTokenField::textChanged, this, &VirtualTokenIssuePage::refresh);
    connect(ui_->innField, &VirtualTokenField::textChanged, this, &VirtualTokenIssuePage::refresh);
    // Any field edit may make the form's own complaint obsolete, so every one of the five fields
    // triggers dropSolvedProblem.
    for (VirtualTokenField* field :
        { ui_->phoneField, ui_->innField, ui_->smsField, ui_->pinField, ui_->pinConfirmField })
        connect(field, &VirtualTokenField::textChanged, this, [this] { dropSolvedProblem(); });

    ui_->otpButton->setLook(VirtualTokenButton::Look::outlined);
    ui_->otpButton->setShapeTint(Style::accent);
    ui_->otpButton->setForeground(Style::accent);
    ui_->otpButton->setTextStyle(12, QFont::DemiBold);
    ui_->otpButton->setRadius(8);
    ui_->otpButton->setVerticalPadding(8);
    connect(ui_->otpButton, &QAbstractButton::clicked, this, &VirtualTokenIssuePage::requestOtp);

    ui_->otpHint->setText(text("SMS code sent — enter it below"));
    ui_->otpHint->setTint(Style::sub);
    ui_->otpHint->setFont(ClassicStyle::font(11));
    ui_->otpHint->setWordWrap(true);

    ui_->issueButton->setSymbol(Style::Symbol::checkmarkSeal);
    ui_->issueButton->setTitle(text("Issue certificate"));
    connect(ui_->issueButton, &QAbstractButton::clicked, this, &VirtualTokenIssuePage::issue);

    follow([this] { refresh(); });
}

QWidget* VirtualTokenIssuePage::firstFocus() const
{
    // With no bank selected (index -1) focus starts on the picker; otherwise on the phone field.
    return ui_->bankPicker->currentIndex() < 0 ? static_cast<QWidget*>(ui_->bankPicker) : ui_->phoneField;
}

void VirtualTokenIssuePage::clearForm()
{
    for (VirtualTokenField* field :
        { ui_->phoneField, ui_->innField, ui_->smsField, ui_->pinField, ui_->pinConfirmField })
        field->setText(QString());
}

void VirtualTokenIssuePage::refresh()
{
    // A selected bank not in banks_ yields index -1, which shows the picker with no choice.
    const auto found = std::find(banks_.begin(), banks_.end(), vm_.selectedBank());
    ui_->bankPicker->setCurrentIndex(found == banks_.end() ? -1 : int(found - banks_.begin()));

    const bool sending = vm_.isSendingOtp();
    ui_->otpButton->setLoading(sending);
    ui_->otpButton->setSymbol(vm_.otpSent() ? Style::Symbol::checkmarkCircle : Style::Symbol::message);
    ui_->otpButton->setTitle(vm_.otpSent() ? text("Code sent — resend") : text("Get password"));
    // Blank means empty after trimming, so a field holding only spaces disables the code button.
    const bool blank = trimmedBlanks(ui_->phoneField->text().toStdString()).empty()
        || trimmedBlanks(ui_->innField->text().toStdString()).empty();
    ui_->otpButton->setEnabled(!sending && !blank);
    ui_->otpBanner->showMessage(vm_.otpError());
    // The "code sent" hint is hidden whenever a code error is shown, so the two never appear
    // together.
    ui_->otpHint->setVisible(vm_.otpSent() && !vm_.otpError());

    ui_->errorBanner->showMessage(vm_.errorMessage());
    ui_->issueButton->setLoading(vm_.isBusy());
    ui_->issueButton->setEnabled(!vm_.isBusy());
}

void VirtualTokenIssuePage::requestOtp()
{
    std::string phone = trimmedBlanks(ui_->phoneField->text().toStdString());
    std::string inn = trimmedBlanks(ui_->innField->text().toStdString());
    // The same rule as the button's enablement in refresh: both values must be non-empty after
    // trimming.
    if (phone.empty() || inn.empty())
        return;
    [[maybe_unused]] auto running = runRequestOtp(std::move(phone), std::move(inn));
}

QCoro::Task<> VirtualTokenIssuePage::runRequestOtp(std::string phone, std::string inn)
{
    // The outcome arrives through the view model's published values.
    auto request = vm_.requestOtp(std::move(phone), std::move(inn));
    co_await std::move(request);
}

void VirtualTokenIssuePage::issue()
{
    const std::string phone = ui_->phoneField->text().toStdString();
    const std::string inn = ui_->innField->text().toStdString();
    const std::string pin = ui_->pinField->text().toStdString();
    // Any earlier message, including a bank's answer, is cleared before the form is checked again.
    vm_.setErrorMessage(std::nullopt);
    shownProblem_.reset();
    // The check gets the untrimmed text plus the repeated PIN. A problem is stored in
    // shownProblem_ as well, so dropSolvedProblem can tell the form's own complaint from a bank's
    // answer.
    if (auto problem = vm_.issueFormProblem(phone, inn, pin, ui_->pinConfirmField->text().toStdString())) {
        shownProblem_ = problem;
        vm_.setErrorMessage(std::move(problem));
        return;
    }
    // The bank gets the phone and INN as the code request sent them: without the blanks.
    [[maybe_unused]] auto running
        = runIssue(trimmedBlanks(phone), trimmedBlanks(inn), ui_->smsField->text().toStdString(), pin);
}

void VirtualTokenIssuePage::dropSolvedProblem()
{
    // The form's own complaint goes once the fields no longer earn it; the next press says what
    // is still wrong. A bank's answer stays until the next press.
    if (!shownProblem_ || vm_.errorMessage() != shownProblem_)
        return;
    // The form is checked again with the current text. If the same message still applies, it
    // stays; if another one or none applies, the message is cleared. For example, fixing the
    // repeated PIN while the phone is still empty clears the message until the next press reports
    // the phone.
    const std::optional<std::string> now
        = vm_.issueFormProblem(ui_->phoneField->text().toStdString(), ui_->innField->text().toStdString(),
            ui_->pinField->text().toStdString(), ui_->pinConfirmField->text().toStdString());
    if (now == shownProblem_)
        return;
    shownProblem_.reset();
    vm_.setErrorMessage(std::nullopt);
}

QCoro::Task<> VirtualTokenIssuePage::runIssue(std::string phone, std::string inn, std::string password, std::string pin)
{
    // The page may be gone (the panel left the route) by the time the bank answers.
    QPointer<VirtualTokenIssuePage> self(this);
    // The SMS code is sent as typed; only the phone and INN were trimmed by issue.
    auto issuing = vm_.issueViaKMS(std::move(phone), std::move(inn), std::move(password), std::move(pin));
    const bool ok = co_await std::move(issuing);
    // Only a successful issuance on a page that still exists emits issued; a failure is shown
    // through the view model's error message.
    if (self && ok)
        emit issued();
}

} // namespace orvo

#include "moc_VirtualTokenIssuePage.cpp"
