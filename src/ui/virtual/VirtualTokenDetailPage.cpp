/*
 * Shows one VirtualTokenRecord and the actions on it. setRecord stores a copy, rebuilds the info
 * card from the view model's rows, then redraws the active-certificate row and the rest of the
 * page. refresh derives every section's visibility and each button's state from the record's
 * status and the page's own flags (form open, busy, errors, PIN changed), so each handler sets
 * flags and then calls refresh. PIN change and delete run as coroutines on the view model, guarded
 * by a QPointer, and drop their outcome if the page is gone. The active switch writes to the
 * optional ActiveSignCertStore, whose revisionChanged signal redraws the row.
 */
#include "ui/virtual/VirtualTokenDetailPage.h"

#include "app/VirtualTokenViewModel.h"
#include "core/Conversions.h"
#include "l10n/LanguageService.h"
#include "signing/X509CertificateParser.h"
#include "store/ActiveSignCertStore.h"
#include "ui/main/ActivationWarning.h"
#include "ui/main/ClassicSwitch.h"
#include "ui/shell/QuestionDialog.h"
#include "ui/virtual/VirtualTokenParts.h"
#include "ui_VirtualTokenDetailPage.h"

#include <QPointer>
#include <QPushButton>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;
namespace Style = VirtualTokenStyle;

namespace
{

// An empty string counts as absent, so a record with a blank serial or thumbprint hides the switch
// row just as a missing one does.
bool present(const std::optional<std::string>& text)
{
    return text && !text->empty();
}

} // namespace

VirtualTokenDetailPage::VirtualTokenDetailPage(VirtualTokenViewModel& viewModel, LanguageService& language,
    ActiveSignCertStore* activeCertificate, QWidget* parent)
    : VirtualTokenFormPage(viewModel, language, parent)
    , activeCertificate_(activeCertificate)
{
    for (RoundedPanel* panel : { ui_->infoCard, ui_->activeRow, ui_->changePINForm }) {
        panel->setFill(Style::card);
        panel->setOutline(Style::hair);
    }
    ui_->infoCard->setRadius(12);
    ui_->activeRow->setRadius(10);
    ui_->changePINForm->setRadius(10);

    ui_->activeDot->setDiameter(7);
    ui_->activeSwitch->setControlSize(ClassicSwitch::Size::small);
    // The switch asks rather than flips: its shown state is set only in refreshActive, from the
    // store.
    connect(ui_->activeSwitch, &ClassicSwitch::toggleRequested, this, &VirtualTokenDetailPage::toggleActive);
    if (activeCertificate_)
        connect(
            activeCertificate_, &ActiveSignCertStore::revisionChanged, this, &VirtualTokenDetailPage::refreshActive);

    ui_->changePINButton->setSecondary(Style::Symbol::key, text("Change PIN"));
    // Each press opens or closes the form and clears the last error and the "PIN changed" notice,
    // so reopening starts fresh.
    connect(ui_->changePINButton, &QAbstractButton::clicked, this, [this] {
        showChangePIN_ = !showChangePIN_;
        changePINError_.reset();
        pinChanged_ = false;
        refresh();
    });
    changePINDone_ = new TintedLabel(ui_->changePINSection);
    changePINDone_->setObjectName(QStringLiteral("changePINDone"));
    changePINDone_->setText(text("PIN changed. Use the new PIN from now on."));
    changePINDone_->setTint({ Color::green });
    changePINDone_->setFont(ClassicStyle::font(12, QFont::DemiBold));
    changePINDone_->setWordWrap(true);
    changePINDone_->hide();
    // Placed at index 1 of the section's layout, after its first item.
    ui_->changePINLayout->insertWidget(1, changePINDone_);

    const std::pair<VirtualTokenField*, const char*> pinFields[] = {
        { ui_->oldPINField, "Current PIN" },
        { ui_->newPINField, "New PIN" },
        { ui_->confirmPINField, "Repeat new PIN" },
        { ui_->deletePINField, "PIN to delete" },
    };
    for (const auto& [field, placeholder] : pinFields) {
        field->setSecure(true);
        field->setPlaceholder(text(placeholder));
        // Every PIN field reruns refresh on typing, because the save and delete buttons are
        // enabled by whether these fields are empty.
        connect(field, &VirtualTokenField::textChanged, this, &VirtualTokenDetailPage::refresh);
    }
    for (TintedLabel* message : { ui_->changePINError, ui_->deleteError }) {
        message->setTint({ Color::errorText });
        message->setFont(ClassicStyle::font(11));
        message->setWordWrap(true);
    }

    ui_->saveButton->setTitle(text("Save new PIN"));
    ui_->saveButton->setVerticalPadding(9);
    connect(ui_->saveButton, &QAbstractButton::clicked, this, &VirtualTokenDetailPage::performChangePIN);

    ui_->deleteButton->setShapeTint({ Color::red });
    ui_->deleteButton->setSymbol(Style::Symbol::trash);
    ui_->deleteButton->setTitle(text("Delete"));
    connect(ui_->deleteButton, &QAbstractButton::clicked, this, &VirtualTokenDetailPage::deleteRecord);

    // Starts with no record, so every section is hidden until the view passes one in.
    setRecord(std::nullopt);
}

void VirtualTokenDetailPage::setRecord(std::optional<VirtualTokenRecord> record)
{
    // Order matters: the card is rebuilt from the new record before the active row and visibility
    // are derived from it.
    record_ = std::move(record);
    rebuildCard();
    refreshActive();
    refresh();
}

void VirtualTokenDetailPage::resetForm()
{
    ui_->deletePINField->setText(QString());
    deleteError_.reset();
    showChangePIN_ = false;
    ui_->oldPINField->setText(QString());
    ui_->newPINField->setText(QString());
    ui_->confirmPINField->setText(QString());
    changePINError_.reset();
    pinChanged_ = false;
    refresh();
}

void VirtualTokenDetailPage::rebuildCard()
{
    QLayout* rows = ui_->infoLayout;
    // takeAt(0) until it returns null empties the layout. Old rows are hidden at once so they
    // vanish immediately, and their destruction is deferred to the event loop; delete frees only
    // the layout item.
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    // With no record the card is left empty (refresh also hides it).
    if (!record_)
        return;
    for (const auto& row : vm_.infoRows(*record_)) {
        auto* block = new QWidget(ui_->infoCard);
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto* label = new TintedLabel(QString::fromStdString(row.label), Style::sub, block);
        label->setFont(ClassicStyle::font(11));
        auto* value = new SelectableValue(block);
        value->setObjectName(QStringLiteral("infoValue"));
        // Mono rows get the digits font and may break at any character, so a long unbroken value
        // such as a serial wraps inside the card.
        value->setFont(row.mono ? ClassicStyle::digitsFont(12) : ClassicStyle::font(13, QFont::Medium));
        value->setBreakAnywhere(row.mono);
        value->setValue(QString::fromStdString(row.value));
        column->addWidget(label);
        column->addWidget(value);
        rows->addWidget(block);
    }
}

std::vector<std::pair<QString, QString>> VirtualTokenDetailPage::shownRows() const
{
    std::vector<std::pair<QString, QString>> shown;
    // Reads back from the widgets rather than from record_; a block lacking a label or value is
    // skipped.
    for (int i = 0; i < ui_->infoLayout->count(); ++i) {
        QWidget* block = ui_->infoLayout->itemAt(i)->widget();
        const auto* label = block ? block->findChild<TintedLabel*>() : nullptr;
        const auto* value = block ? block->findChild<SelectableValue*>() : nullptr;
        if (label && value)
            shown.emplace_back(label->text(), value->value());
    }
    return shown;
}

void VirtualTokenDetailPage::refreshActive()
{
    // The row needs status 1, a non-empty serial and thumbprint, and a store; any one missing
    // hides it and stops here.
    const bool shown = record_ && record_->status == 1 && present(record_->certSN) && present(record_->certThumb)
        && activeCertificate_;
    ui_->activeRow->setVisible(shown);
    if (!shown)
        return;
    const bool active = activeCertificate_->isActive(*record_->certSN, *record_->certThumb);
    // Inactive shows a gray dot at 0.45 instead of green.
    ui_->activeDot->setTint(active ? Tint { Color::green } : Tint { Color::gray, 0.45 });
    ui_->activeText->setText(active ? text("Active (registered)") : text("Inactive"));
    ui_->activeText->setTint(active ? Tint { Color::green } : Style::sub);
    ui_->activeText->setFont(ClassicStyle::font(12, active ? QFont::DemiBold : QFont::Normal));
    ui_->activeSwitch->setOn(active);
}

void VirtualTokenDetailPage::toggleActive(bool on)
{
    // The switch follows the store once it announces the change.
    if (!record_ || !activeCertificate_)
        return;
    // Turning off clears the store; the row updates when the store signals the change.
    if (!on) {
        activeCertificate_->clear();
        return;
    }
    ActiveSignCertStore* store = activeCertificate_;
    const std::string serial = record_->certSN.value_or("");
    const std::string thumbprint = record_->certThumb.value_or("");
    // The lambda captures the store pointer and copies of the serial and thumbprint rather than
    // this or record_, so it activates this record's certificate even if the page shows another
    // one by the time it runs.
    const auto activate = [store, serial, thumbprint] { store->setActive(serial, thumbprint, true); };
    // The token's certificate is judged like any other before it becomes the one that signs.
    const std::optional<Bytes> der = base64Data(record_->certB64.value_or(""));
    std::optional<CertificateInfo> certificate;
    if (der && !der->empty()) {
        try {
            certificate = X509CertificateParser::parse(*der, "virtual");
        } catch (const std::exception&) {
            // Unreadable: no dates to judge; the switch does what it always did.
        }
    }
    // With no parsed certificate there are no dates to check, so activation happens at once with
    // no warning.
    if (!certificate) {
        activate();
        return;
    }
    // activateWithWarning receives the parsed certificate, the current time, the activation and a
    // callback that redraws the row from the store.
    activateWithWarning(this, *certificate, Clock::now(), activate, [this] { refreshActive(); });
}

void VirtualTokenDetailPage::refresh()
{
    const bool hasRecord = record_.has_value();
    // Only status 1 shows the PIN change section and the delete PIN block; any other status with a
    // record shows just the delete button.
    const bool active = hasRecord && record_->status == 1;
    ui_->infoCard->setVisible(hasRecord);
    ui_->changePINSection->setVisible(active);
    ui_->deleteBlock->setVisible(active);
    ui_->deleteButton->setVisible(hasRecord);

    ui_->changePINForm->setVisible(showChangePIN_);
    // The notice stays hidden while the form is open, since opening it clears pinChanged_ anyway.
    changePINDone_->setVisible(pinChanged_ && !showChangePIN_);
    ui_->changePINError->setVisible(changePINError_.has_value());
    ui_->changePINError->setText(QString::fromStdString(changePINError_.value_or(std::string {})));
    ui_->saveButton->setLoading(changePINBusy_);
    // Save needs all three PIN fields non-empty; whether the new PIN and its repeat match is
    // checked only on press, in performChangePIN.
    ui_->saveButton->setEnabled(!changePINBusy_ && !ui_->oldPINField->text().isEmpty()
        && !ui_->newPINField->text().isEmpty() && !ui_->confirmPINField->text().isEmpty());

    ui_->deleteError->setVisible(deleteError_.has_value());
    ui_->deleteError->setText(QString::fromStdString(deleteError_.value_or(std::string {})));
    ui_->deleteButton->setLoading(deleteBusy_);
    // Blanks count as a PIN: they are passed on as typed.
    ui_->deleteButton->setEnabled(!deleteBusy_ && !(active && ui_->deletePINField->text().isEmpty()));
}

void VirtualTokenDetailPage::performChangePIN()
{
    if (!record_)
        return;
    changePINError_.reset();
    const std::string newPin = ui_->newPINField->text().toStdString();
    // An exact text comparison. On mismatch the error is set and nothing is sent, and the busy
    // flag is never raised.
    if (newPin != ui_->confirmPINField->text().toStdString()) {
        changePINError_ = language_.translate("PIN codes do not match");
        refresh();
        return;
    }
    // The busy flag and refresh come before the task starts, so the save button shows loading and
    // cannot be pressed again meanwhile.
    changePINBusy_ = true;
    refresh();
    [[maybe_unused]] auto running = runChangePIN(*record_, ui_->oldPINField->text().toStdString(), newPin);
}

QCoro::Task<> VirtualTokenDetailPage::runChangePIN(VirtualTokenRecord record, std::string oldPin, std::string newPin)
{
    QPointer<VirtualTokenDetailPage> self(this);
    auto changing = vm_.changePIN(std::move(record), std::move(oldPin), std::move(newPin));
    const auto result = co_await std::move(changing);
    // If the page was destroyed while waiting, no member may be touched.
    if (!self)
        co_return;
    changePINBusy_ = false;
    // On success the form closes and the three PIN fields are cleared; with pinChanged_ set and
    // the form closed, refresh shows the done notice.
    if (result.kind == VirtualTokenViewModel::ChangePINResult::Kind::changed) {
        showChangePIN_ = false;
        pinChanged_ = true;
        ui_->oldPINField->setText(QString());
        ui_->newPINField->setText(QString());
        ui_->confirmPINField->setText(QString());
    } else {
        changePINError_ = vm_.changePINMessage(result);
    }
    refresh();
}

void VirtualTokenDetailPage::deleteRecord()
{
    // The busy check stops a second delete from starting while one runs.
    if (!record_ || deleteBusy_)
        return;
    // Records with any status other than 1 go through a confirmation dialog first; status 1
    // deletes at once, with the typed PIN.
    if (record_->status != 1) {
        confirmPendingDelete();
        return;
    }
    startDelete();
}

void VirtualTokenDetailPage::confirmPendingDelete()
{
    // The id is captured so the dialog's answer can be checked against the record shown when it
    // returns.
    const auto id = record_->id;
    QPointer<VirtualTokenDetailPage> self(this);
    ask({ .name = "confirmDelete",
            .actName = "confirmDeleteButton",
            .keepName = "keepRequestButton",
            .title = text("Delete the request?"),
            .text = text("Its key exists only on this computer: once deleted, the certificate the bank "
                         "issues for it cannot be used."),
            .actTitle = text("Delete"),
            .actRole = QMessageBox::DestructiveRole,
            .keepTitle = text("Cancel") },
        this, [self, id](bool remove) {
            // The page may show another token by now.
            if (remove && self && self->record_ && self->record_->id == id && !self->deleteBusy_)
                self->startDelete();
        });
}

void VirtualTokenDetailPage::startDelete()
{
    deleteBusy_ = true;
    refresh();
    // The PIN is passed as typed, which for a record without status 1 may be empty.
    [[maybe_unused]] auto running = runDelete(*record_, ui_->deletePINField->text().toStdString());
}

QCoro::Task<> VirtualTokenDetailPage::runDelete(VirtualTokenRecord record, std::string pin)
{
    QPointer<VirtualTokenDetailPage> self(this);
    // record is passed without being moved because its id and the record itself are still needed
    // after the await.
    auto deleting = vm_.deleteToken(record, std::move(pin));
    const auto result = co_await std::move(deleting);
    if (!self)
        co_return;
    deleteBusy_ = false;
    // Compares ids, since the page may show another token once the delete returns.
    const bool stillShown = record_ && record_->id == record.id;
    // On success the page refreshes and hands its own copy of the record to the view, leaving
    // record_ as it is; the view decides what to show next.
    if (result.kind == VirtualTokenViewModel::DeleteResult::Kind::deleted) {
        refresh();
        emit deleted(record);
        co_return;
    }
    // A message for a token the user has left behind would land under another one.
    if (stillShown)
        deleteError_ = vm_.deleteMessage(result);
    refresh();
}

QLabel* VirtualTokenDetailPage::changePINDone() const
{
    return changePINDone_;
}

} // namespace orvo

#include "moc_VirtualTokenDetailPage.cpp"
