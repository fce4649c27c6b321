/*
 * Renders one certificate as a clickable row: glyph, name with an optional Virtual badge,
 * organisation, validity dates and an active status, ending in a chevron or an active switch. The
 * status sits beside the texts while the dates fit and moves to a line below them otherwise.
 * `fitStatus` makes that choice from the text column's width on each resize of the dates' label
 * and each status change. Free helpers build loading and empty cards and a list whose rows route
 * to details. Others re-mark rows from the store and subscribe a screen to store revisions and
 * certificate updates.
 */
#include "ui/main/ClassicCertificateRow.h"

#include "app/CertificateDisplay.h"
#include "app/ClassicPanelState.h"
#include "app/MainWindowServices.h"
#include "l10n/LanguageService.h"
#include "platform/NotificationCenter.h"
#include "store/ActiveSignCertStore.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/ScreenParts.h"
#include "ui/main/ScreenSymbols.h"
#include "ui/main/Symbols.h"
#include "ui_ClassicCertificateRow.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

ClassicCertificateRow::ClassicCertificateRow(
    CertificateInfo certificate, bool isActive, Ending ending, const LanguageService& language, QWidget* parent)
    : QWidget(parent)
    , ui_(std::make_unique<Ui::ClassicCertificateRow>())
    , certificate_(std::move(certificate))
    , isActive_(isActive)
    , ending_(ending)
    , language_(language)
{
    // Symbol resources are made ready before the generated form creates its symbol views.
    ScreenSymbols::ensureResources();
    ui_->setupUi(this);
    setObjectName(QStringLiteral("certificateRow"));
    const auto tr = [this](std::string_view english) { return QString::fromStdString(language_.translate(english)); };
    const bool isVirtual = CertificateDisplay::isVirtual(certificate_);

    ui_->glyph->setSymbol(isVirtual ? Symbols::squareStack3dUpFill : ScreenSymbols::lockFill);
    ui_->glyph->setGlyphSize(34);
    ui_->glyph->setCorner(9);
    ui_->glyph->setForeground({ Color::accent });
    ui_->glyph->setBackground({ Color::accent, 0.12 });

    ui_->nameLabel->setFont(ClassicStyle::font(13, QFont::DemiBold));
    ui_->nameLabel->setText(QString::fromStdString(CertificateDisplay::commonName(certificate_.subject)));
    ui_->virtualBadge->setText(tr("Virtual"));
    ui_->virtualBadge->setFont(ClassicStyle::font(9, QFont::DemiBold));
    ui_->virtualBadge->setVisible(isVirtual);
    ui_->organisationLabel->setFont(ClassicStyle::font(11));
    ui_->organisationLabel->setText(QString::fromStdString(CertificateDisplay::organisation(certificate_.subject)));
    // `formatDate` below gives each date as dd.MM.yyyy in local time, joined by an en dash.
    ui_->validityLabel->setFont(ClassicStyle::font(11));
    // Only the dates: the row does not judge them against the clock.
    ui_->validityLabel->setText(
        formatDate(certificate_.validFrom) + QStringLiteral(" \u2013 ") + formatDate(certificate_.validTo));

    ui_->statusDot->setDiameter(7);
    // The below-status line is built here as a copy of the pill's dot and text, with matching
    // spacing. It starts hidden until `fitStatus` moves the status down.
    statusBelow_ = new QWidget(ui_->rowButton);
    statusBelow_->setObjectName(QStringLiteral("statusBelow"));
    auto* belowLine = new QHBoxLayout(statusBelow_);
    belowLine->setContentsMargins(0, 1, 0, 0);
    belowLine->setSpacing(ui_->statusPill->spacing());
    belowDot_ = new ColorDot(7, Tint { Color::gray, 0.45 }, statusBelow_);
    belowText_ = new TintedLabel(statusBelow_);
    belowText_->setObjectName(QStringLiteral("statusBelowText"));
    belowLine->addWidget(belowDot_, 0, Qt::AlignVCenter);
    belowLine->addWidget(belowText_);
    belowLine->addStretch(1);
    ui_->textColumn->addWidget(statusBelow_);
    statusBelow_->hide();
    ui_->chevron->setSymbol(ScreenSymbols::chevronRight);
    ui_->chevron->setPixelSize(10);
    ui_->chevron->setTint({ Color::labelGray, 0.7 });
    ui_->chevron->setVisible(ending_ == Ending::chevron);
    ui_->activeSwitch->setControlSize(ClassicSwitch::Size::mini);
    // The row's switch is spoken with the certificate it makes active.
    ui_->activeSwitch->setAccessibleName(QString::fromStdString(language_.translate("Active signing certificate"))
        + QStringLiteral(": ") + ui_->nameLabel->text());
    ui_->activeSwitch->setVisible(ending_ == Ending::activeSwitch);
    // With a chevron ending, the margin kept for the switch collapses to nothing.
    if (ending_ == Ending::chevron)
        ui_->switchMargin->changeSize(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);

    // The row watches its dates' label so it can refit the status on each resize.
    ui_->validityLabel->installEventFilter(this);
    // A click anywhere on the row button emits `opened`. The switch's request is forwarded as is,
    // and the row does not change its own state for it.
    connect(ui_->rowButton, &QAbstractButton::clicked, this, &ClassicCertificateRow::opened);
    connect(ui_->activeSwitch, &ClassicSwitch::toggleRequested, this, &ClassicCertificateRow::activeToggleRequested);
    // Fills the status texts, dots and switch now. `fitStatus` returns early while the column has
    // no width yet.
    refreshStatus();
}

ClassicCertificateRow::~ClassicCertificateRow() = default;

void ClassicCertificateRow::setActive(bool active)
{
    // An unchanged state does nothing, so repeated marking from the store causes no refit.
    if (active == isActive_)
        return;
    isActive_ = active;
    refreshStatus();
}

void ClassicCertificateRow::refreshStatus()
{
    const std::string text = language_.translate(isActive_ ? "Active (registered)" : "Inactive");
    // The beside and below copies always get the same text, weight and tint, so moving between
    // them changes only where the status shows.
    for (TintedLabel* label : { ui_->statusText, belowText_ }) {
        label->setText(QString::fromStdString(text));
        label->setFont(ClassicStyle::font(11, isActive_ ? QFont::DemiBold : QFont::Normal));
        label->setTint(isActive_ ? Tint { Color::green } : Tint { Color::labelGray });
    }
    for (ColorDot* dot : { ui_->statusDot, belowDot_ }) {
        dot->setTint(isActive_ ? Tint { Color::green } : Tint { Color::gray, 0.45 });
        dot->setToolTip(QString::fromStdString(text));
    }
    ui_->activeSwitch->setOn(isActive_);
    fitStatus();
}

bool ClassicCertificateRow::eventFilter(QObject* watched, QEvent* event)
{
    // The dates' label is resized once the row's layout has placed the text column.
    if (watched == ui_->validityLabel && event->type() == QEvent::Resize)
        fitStatus();
    return QWidget::eventFilter(watched, event);
}

void ClassicCertificateRow::fitStatus()
{
    // Showing or hiding a part may resize the dates' label before this call has ended.
    if (fitting_)
        return;
    // A width of zero or less means the layout has not placed the column yet, and the last
    // decision stays.
    const int room = ui_->textColumn->geometry().width();
    if (room <= 0)
        return;
    // The name elides and so never asks for room; the dates are whole or the status moves.
    const int needed = ui_->validityLabel->sizeHint().width();
    // With some slack, so that a row at the edge does not move its status back and forth.
    constexpr int slack = 12;
    const int pillWidth = ui_->statusDot->sizeHint().width() + ui_->statusPill->spacing()
        + ui_->statusText->sizeHint().width() + ui_->buttonLayout->spacing() + slack;
    // While beside, the column has lost the pill's width already; while below it would lose it.
    const bool fits = statusBeside_ ? room >= needed : room - pillWidth >= needed;
    if (fits == statusBeside_)
        return;
    fitting_ = true;
    statusBeside_ = fits;
    statusBelow_->setVisible(!fits);
    ui_->statusDot->setVisible(fits);
    ui_->statusText->setVisible(fits);
    fitting_ = false;
}

QString ClassicCertificateRow::name() const
{
    return ui_->nameLabel->text();
}

QString ClassicCertificateRow::organisation() const
{
    return ui_->organisationLabel->text();
}

QString ClassicCertificateRow::validity() const
{
    return ui_->validityLabel->text();
}

QString ClassicCertificateRow::status() const
{
    return ui_->statusText->text();
}

bool ClassicCertificateRow::showsStatusBeside() const
{
    // `isHidden` reports only an explicit hide, so the answer holds before the row itself is on
    // screen.
    return statusBeside_ && !ui_->statusText->isHidden();
}

bool ClassicCertificateRow::showsStatusBelow() const
{
    return !statusBeside_ && !statusBelow_->isHidden();
}

bool ClassicCertificateRow::showsVirtualBadge() const
{
    return !ui_->virtualBadge->isHidden();
}

bool ClassicCertificateRow::showsChevron() const
{
    return !ui_->chevron->isHidden();
}

bool ClassicCertificateRow::showsSwitch() const
{
    return !ui_->activeSwitch->isHidden();
}

QString ClassicCertificateRow::formatDate(CertificateTime when)
{
    // The time point's count is taken as whole seconds since the epoch.
    return QDateTime::fromSecsSinceEpoch(when.time_since_epoch().count())
        .toLocalTime()
        .toString(QStringLiteral("dd.MM.yyyy"));
}

ClassicCard* makeLoadingCard(int padding, QWidget* parent)
{
    auto* card = new ClassicCard(parent);
    card->setObjectName(QStringLiteral("loadingCard"));
    auto* row = new QHBoxLayout(card);
    // The padding applies to top and bottom only; the stretches on both sides centre the spinner.
    row->setContentsMargins(0, padding, 0, padding);
    row->addStretch(1);
    auto* spinner = new ClassicSpinner(card);
    spinner->setTint({ ClassicStyle::Color::labelGray });
    row->addWidget(spinner);
    row->addStretch(1);
    return card;
}

ClassicCard* makeEmptyCard(const QString& text, int padding, QWidget* parent)
{
    auto* card = new ClassicCard(parent);
    card->setObjectName(QStringLiteral("emptyCard"));
    auto* label = new QLabel(text, card);
    label->setFont(ClassicStyle::font(13));
    label->setProperty("tone", QStringLiteral("secondary"));
    label->setAlignment(Qt::AlignCenter);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(0, padding, 0, padding);
    row->addWidget(label);
    return card;
}

// Each row's active state is read from the store once here, and a null store means none is active.
// Later changes reach the rows through `markActive`.
ClassicRowList* makeCertificateList(const std::vector<CertificateInfo>& certificates, const ActiveSignCertStore* store,
    ClassicCertificateRow::Ending ending, const LanguageService& language, ClassicPanelState& panel, QWidget* parent)
{
    auto* list = new ClassicRowList(parent);
    list->setObjectName(QStringLiteral("certificateList"));
    QList<QWidget*> rows;
    for (const CertificateInfo& certificate : certificates) {
        const bool active = store && store->isActive(certificate.serialNumber, certificate.thumbprint);
        auto* row = new ClassicCertificateRow(certificate, active, ending, language);
        // Each connection copies its own certificate, so opening routes to that certificate's
        // details after the source vector is gone. The panel is also the connection's context, so
        // the connection ends with it.
        QObject::connect(row, &ClassicCertificateRow::opened, &panel,
            [&panel, certificate] { panel.setRoute(ClassicRoute::certificateDetail(certificate)); });
        rows.push_back(row);
    }
    list->setRows(rows);
    return list;
}

// Re-reads every row's state from the store; `setActive` skips rows that have not changed.
void markActive(const QList<ClassicCertificateRow*>& rows, const ActiveSignCertStore& store)
{
    for (ClassicCertificateRow* row : rows) {
        const CertificateInfo& certificate = row->certificate();
        row->setActive(store.isActive(certificate.serialNumber, certificate.thumbprint));
    }
}

// `screen` is the context of both subscriptions: store revisions run `remark`, and
// certificate-update notifications run `reload`. Without a store only the notification is
// followed.
void followCertificates(
    QObject* screen, const MainWindowServices& services, std::function<void()> remark, std::function<void()> reload)
{
    if (services.activeCertificate)
        QObject::connect(services.activeCertificate, &ActiveSignCertStore::revisionChanged, screen, std::move(remark));
    services.notifications.addObserver(
        Notifications::certificatesUpdated, screen, [reload = std::move(reload)](const Notification&) { reload(); });
}

} // namespace orvo

#include "moc_ClassicCertificateRow.cpp"
