/*
 * Builds the page that shows the view model's last generated certificate request as read-only text
 * and lets the user copy it or finish. The constructor styles the heading, the boxed text field
 * and the two buttons, wires Copy to copy and Done to the done signal, and passes refresh to
 * follow. Both refresh and copy read vm_.lastCSR() and treat a missing request as empty text.
 */
#include "ui/virtual/VirtualTokenResultPage.h"

#include "app/VirtualTokenViewModel.h"
#include "l10n/LanguageService.h"
#include "ui/virtual/VirtualTokenParts.h"
#include "ui_VirtualTokenResultPage.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTextDocument>

namespace orvo
{

using ClassicStyle::Color;
namespace Style = VirtualTokenStyle;

VirtualTokenResultPage::VirtualTokenResultPage(
    VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent)
    : VirtualTokenFormPage(viewModel, language, parent)
{
    // The heading text takes the row's width and wraps only where it must.
    ui_->headingRow->setStretch(1, 1);
    // Index 2 keeps its natural width, so the title at index 1 gets all the spare width.
    ui_->headingRow->setStretch(2, 0);
    ui_->headingSymbol->setSymbol(Style::Symbol::checkmarkCircleFill);
    ui_->headingSymbol->setPixelSize(24);
    ui_->headingSymbol->setTint({ Color::green });
    ui_->headingTitle->setText(text("CSR generated"));
    ui_->headingTitle->setFont(ClassicStyle::font(14, QFont::DemiBold));
    ui_->headingHint->setText(text("Send it to the certification authority; certToDB will activate the token."));
    ui_->headingHint->setTint(Style::sub);
    ui_->headingHint->setFont(ClassicStyle::font(11));
    ui_->headingHint->setWordWrap(true);

    ui_->requestBox->setFill(Style::card);
    ui_->requestBox->setOutline(Style::hair);
    ui_->requestBox->setRadius(10);
    QPlainTextEdit* request = ui_->requestText;
    request->setReadOnly(true);
    request->setFrameShape(QFrame::NoFrame);
    request->setFont(ClassicStyle::digitsFont(10));
    request->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    request->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // With the horizontal scroll bar off, the request's long runs without spaces must break at any
    // character, or they would run out past the box's right edge.
    request->setWordWrapMode(QTextOption::WrapAnywhere);
    request->document()->setDocumentMargin(10);
    // The box shows through; the text takes the theme's colour from the window's palette.
    QPalette own = request->palette();
    // A transparent base lets the requestBox fill and outline show through the text field.
    own.setColor(QPalette::Base, Qt::transparent);
    request->setPalette(own);
    request->viewport()->setAutoFillBackground(false);

    ui_->copyButton->setSecondary(Style::Symbol::docOnDoc, text("Copy CSR"));
    connect(ui_->copyButton, &QAbstractButton::clicked, this, &VirtualTokenResultPage::copy);

    ui_->doneButton->setTitle(text("Done"));
    ui_->doneButton->setVerticalPadding(9);
    connect(ui_->doneButton, &QAbstractButton::clicked, this, &VirtualTokenResultPage::done);
    // The two buttons share the row equally.
    ui_->buttonRow->setStretch(0, 1);
    ui_->buttonRow->setStretch(1, 1);

    follow([this] { refresh(); });
}

void VirtualTokenResultPage::refresh()
{
    // The text is replaced only when it changed, because setPlainText resets the cursor and scroll
    // position; a missing request shows as an empty box.
    const QString request = QString::fromStdString(vm_.lastCSR().value_or(std::string {}));
    if (ui_->requestText->toPlainText() != request)
        ui_->requestText->setPlainText(request);
}

void VirtualTokenResultPage::copy()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    // When no request exists, the clipboard is left holding empty text after the clear above.
    clipboard->setText(QString::fromStdString(vm_.lastCSR().value_or(std::string {})));
}

} // namespace orvo

#include "moc_VirtualTokenResultPage.cpp"
