/*
 * Lists the view model's token records as clickable rows, under a store banner and a PIN-age
 * banner, or shows an empty state when there are none. The constructor styles the form and
 * forwards the two buttons' clicks as signals. follow runs refresh now and on every model change.
 * refresh updates the banners and the empty/list visibility each time, but rebuilds row widgets
 * only when the records differ from those last shown.
 */
#include "ui/virtual/VirtualTokenListPage.h"

#include "app/VirtualTokenViewModel.h"
#include "l10n/LanguageService.h"
#include "ui/virtual/VirtualTokenParts.h"
#include "ui_VirtualTokenListPage.h"

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;
namespace Style = VirtualTokenStyle;

VirtualTokenListPage::VirtualTokenListPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent)
    : VirtualTokenFormPage(viewModel, language, parent)
{
    ui_->pinExpiryBanner->setLook(
        Style::Symbol::clockBadgeExclamationmark, { Color::orange }, { Color::primary }, { Color::orange, 0.12 });

    ui_->emptyState->setFill(Style::card);
    ui_->emptyState->setOutline(Style::hair);
    ui_->emptyState->setRadius(12);
    ui_->emptySymbol->setSymbol(Style::Symbol::squareStack3dUpSlash);
    ui_->emptySymbol->setPixelSize(30);
    ui_->emptySymbol->setTint(Style::sub);
    ui_->emptyText->setTint(Style::sub);
    ui_->emptyText->setFont(ClassicStyle::font(13));
    ui_->emptyText->setText(text("No virtual certificates"));

    ui_->createButton->setSymbol(Style::Symbol::buildingColumns);
    ui_->createButton->setTitle(text("Create via bank"));
    connect(ui_->createButton, &QAbstractButton::clicked, this, &VirtualTokenListPage::createViaBankRequested);

    ui_->manualButton->setLook(VirtualTokenButton::Look::plain);
    ui_->manualButton->setFullWidth(false);
    ui_->manualButton->setTitle(text("Generate CSR manually"));
    ui_->manualButton->setTextStyle(12, QFont::Medium);
    ui_->manualButton->setForeground(Style::accent);
    ui_->manualButton->setRadius(6);
    connect(ui_->manualButton, &QAbstractButton::clicked, this, &VirtualTokenListPage::manualRequested);

    follow([this] { refresh(); });
}

void VirtualTokenListPage::refresh()
{
    ui_->storeBanner->showMessage(vm_.unreadableStoreNotice());
    ui_->pinExpiryBanner->showMessage(vm_.pinExpiryNotice());
    const auto& records = vm_.records();
    ui_->emptyState->setVisible(records.empty());
    ui_->rowList->setVisible(!records.empty());
    // built_ makes the first call always build. For example, a first refresh with no records still
    // runs setRows once, and a later refresh with still no records returns here, leaving the
    // existing rows in place.
    if (built_ && records == shown_)
        return;
    built_ = true;
    shown_ = records;
    QList<QWidget*> rows;
    for (const auto& record : records) {
        // A record with status 1 gets the active row look; any other status gets the pending look.
        auto* row = new VirtualTokenRow(QString::fromStdString(vm_.rowTitle(record)),
            QString::fromStdString(vm_.rowSubtitle(record)), record.status == 1);
        // The record is captured by value, so the signal carries the record as it was when the row
        // was built, whatever shown_ holds later.
        connect(row, &QAbstractButton::clicked, this, [this, record] { emit recordChosen(record); });
        rows.append(row);
    }
    // setRows takes ownership of the new rows and deletes the previous ones later.
    ui_->rowList->setRows(rows);
}

} // namespace orvo

#include "moc_VirtualTokenListPage.cpp"
