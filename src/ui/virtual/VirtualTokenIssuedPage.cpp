/*
 * Shows the outcome of the view model's last issuance. An active outcome gets a green seal and the
 * outcome line as a selectable serial; any other outcome gets an orange clock and the same line as
 * its explanation. The constructor styles the designer form's controls once and turns the done
 * button's click into the page's done signal. follow then runs refresh now and again on each
 * change of the view model, so the screen keeps up with lastOutcome. With no outcome, every
 * outcome part is hidden and no text is touched.
 */
#include "ui/virtual/VirtualTokenIssuedPage.h"

#include "app/VirtualTokenViewModel.h"
#include "l10n/LanguageService.h"
#include "ui/virtual/VirtualTokenParts.h"
#include "ui_VirtualTokenIssuedPage.h"

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;
namespace Style = VirtualTokenStyle;

VirtualTokenIssuedPage::VirtualTokenIssuedPage(
    VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent)
    : VirtualTokenFormPage(viewModel, language, parent)
{
    ui_->outcomeSymbol->setPixelSize(40);
    ui_->outcomeTitle->setFont(ClassicStyle::font(15, QFont::DemiBold));
    ui_->outcomeTitle->setAlignment(Qt::AlignHCenter);
    ui_->outcomeText->setTint(Style::sub);
    ui_->outcomeText->setFont(ClassicStyle::font(12));
    ui_->outcomeText->setAlignment(Qt::AlignHCenter);
    ui_->outcomeText->setWordWrap(true);
    // The serial can be selected and copied; the style sheet's secondary tone is the platform's
    // secondary label colour.
    ui_->serialLine->setProperty("tone", QStringLiteral("secondary"));
    ui_->serialLine->setFont(ClassicStyle::digitsFont(11));
    ui_->serialLine->setAlignment(Qt::AlignHCenter);
    ui_->serialLine->setWordWrap(true);
    ui_->serialLine->setTextInteractionFlags(Qt::TextSelectableByMouse);

    ui_->doneButton->setTitle(text("Done"));
    connect(ui_->doneButton, &QAbstractButton::clicked, this, &VirtualTokenIssuedPage::done);

    // Runs refresh at once, so the page is filled before it is first shown, and again on each
    // model change.
    follow([this] { refresh(); });
}

void VirtualTokenIssuedPage::refresh()
{
    const auto& outcome = vm_.lastOutcome();
    // The symbol, title and text are shown or hidden together. Only their presence depends on an
    // outcome existing; their content is set below.
    for (QWidget* part : { static_cast<QWidget*>(ui_->outcomeSymbol), static_cast<QWidget*>(ui_->outcomeTitle),
             static_cast<QWidget*>(ui_->outcomeText) })
        part->setVisible(outcome.has_value());
    // The serial line appears only for an active outcome. For any other kind, the same line goes
    // into outcomeText instead.
    ui_->serialLine->setVisible(outcome && outcome->kind == VirtualTokenViewModel::IssueOutcome::Kind::active);
    if (!outcome)
        return;
    // One line from the view model serves both branches. Only where it lands differs: the serial
    // line when active, the body text otherwise.
    const QString line = QString::fromStdString(vm_.outcomeLine(*outcome));
    if (outcome->kind == VirtualTokenViewModel::IssueOutcome::Kind::active) {
        ui_->outcomeSymbol->setSymbol(Style::Symbol::checkmarkSealFill);
        ui_->outcomeSymbol->setTint({ Color::green });
        ui_->outcomeTitle->setText(text("Certificate issued"));
        ui_->outcomeText->setText(text("The virtual token is active and ready to sign."));
        ui_->serialLine->setText(line);
    } else {
        ui_->outcomeSymbol->setSymbol(Style::Symbol::clockBadgeCheckmark);
        ui_->outcomeSymbol->setTint({ Color::orange });
        ui_->outcomeTitle->setText(text("Request submitted"));
        ui_->outcomeText->setText(line);
    }
}

} // namespace orvo

#include "moc_VirtualTokenIssuedPage.cpp"
