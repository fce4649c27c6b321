/*
 * Shows one certificate as three cards under a header whose Back always routes to the certificate
 * list. The summary card is judged against the session clock when it is built. The second card
 * reports and switches whether this is the active signing certificate. The third holds selectable
 * detail values. Only the active card changes afterwards: `refreshActive` recomputes it from the
 * store at construction, on every store revision, and when the user declines the warning. That
 * last case puts a declined switch back to what the store holds.
 */
#include "ui/main/ClassicCertificateDetailScreen.h"

#include "app/CertificateDisplay.h"
#include "app/ClassicPanelState.h"
#include "app/MainWindowServices.h"
#include "l10n/LanguageService.h"
#include "store/ActiveSignCertStore.h"
#include "token/AuthenticationService.h"
#include "ui/main/ActivationWarning.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicSwitch.h"
#include "ui/main/ScreenParts.h"
#include "ui/main/ScreenSymbols.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvo
{

using CertificateDisplay::Validity;
using ClassicStyle::Color;
using ClassicStyle::Tint;

namespace
{

// An empty field shows as an em dash rather than a blank line.
QString em(const std::string& value)
{
    return value.empty() ? QStringLiteral("\u2014") : QString::fromStdString(value);
}

} // namespace

ClassicCertificateDetailScreen::ClassicCertificateDetailScreen(
    CertificateInfo certificate, const MainWindowServices& services, ClassicPanelState& panel, QWidget* parent)
    : QWidget(parent)
    , certificate_(std::move(certificate))
    , services_(services)
    , panel_(panel)
    , header_(new ClassicScreenHeader(QString::fromStdString(services.language.translate("Certificates")), this))
{
    // Symbol resources are made ready before any SymbolView below is built.
    ScreenSymbols::ensureResources();
    // Back leads to the list, wherever the details were opened from.
    connect(header_, &ClassicScreenHeader::back, &panel_, [this] { panel_.setRoute(ClassicRoute::certificates()); });
    auto* content = screenContent(this, header_, 12);
    content->addWidget(makeSummary());
    content->addWidget(makeActiveCard());
    content->addWidget(makeDetails());

    // Without an active-certificate store there is nothing to follow, and `makeActiveCard` has
    // already disabled the switch.
    if (services_.activeCertificate)
        connect(services_.activeCertificate, &ActiveSignCertStore::revisionChanged, this,
            &ClassicCertificateDetailScreen::refreshActive);
    // Sets the first symbol, text and switch state, which the card builders leave unset.
    refreshActive();
}

QWidget* ClassicCertificateDetailScreen::makeSummary()
{
    const LanguageService& language = services_.language;
    // Falls back to the system clock when the services carry none. Validity is judged once here
    // and never refreshed while the screen lives.
    const SessionClock& clock = services_.clock ? *services_.clock : SessionClock::system();
    const Validity validity = CertificateDisplay::validity(certificate_, clock.now());
    struct Look {
        std::string_view symbol;
        Color color;
    };
    // Valid gets a green checked seal and expired a red crossed seal; any other validity gets an
    // orange clock badge.
    const Look look = validity == Validity::valid ? Look { ScreenSymbols::checkmarkSealFill, Color::green }
        : validity == Validity::expired           ? Look { ScreenSymbols::xmarkSealFill, Color::red }
                                                  : Look { ScreenSymbols::clockBadgeFill, Color::orange };

    auto* card = new ClassicCard(this);
    card->setObjectName(QStringLiteral("summaryCard"));
    auto* seal = new SymbolView(look.symbol, 32, Tint { look.color }, card);
    seal->setObjectName(QStringLiteral("validitySymbol"));
    name_ = new QLabel(QString::fromStdString(CertificateDisplay::commonName(certificate_.subject)), card);
    name_->setObjectName(QStringLiteral("nameLabel"));
    name_->setFont(ClassicStyle::font(15, QFont::Bold));
    // As many lines as the name needs: a holder's full name is what the user checks here.
    name_->setWordWrap(true);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    nameRow->addWidget(name_, 1);
    // The Virtual badge appears only for virtual certificates and does not stretch, leaving the
    // spare width to the name.
    if (CertificateDisplay::isVirtual(certificate_)) {
        auto* badge = new ClassicBadge(QString::fromStdString(language.translate("Virtual")), 9, card);
        badge->setObjectName(QStringLiteral("virtualBadge"));
        nameRow->addWidget(badge, 0, Qt::AlignVCenter);
    }
    validity_ = new TintedLabel(QString::fromStdString(language.translate(CertificateDisplay::validityText(validity))),
        Tint { look.color }, card);
    validity_->setFont(ClassicStyle::font(11, QFont::Medium));
    // The name row is inserted at index 0, above the validity line.
    auto* texts = columnOf(4, { validity_ });
    texts->insertLayout(0, nameRow);
    leadingRow(card, 12, seal, texts);
    return card;
}

QWidget* ClassicCertificateDetailScreen::makeActiveCard()
{
    auto* card = new ClassicCard(this);
    card->setObjectName(QStringLiteral("activeCard"));
    activeSymbol_ = new SymbolView(ScreenSymbols::circle, 16, Tint { Color::labelGray }, card);
    auto* title = new QLabel(QString::fromStdString(services_.language.translate("Active signing certificate")), card);
    title->setFont(ClassicStyle::font(13, QFont::DemiBold));
    activeText_ = new TintedLabel(card);
    activeText_->setFont(ClassicStyle::font(11));
    auto* texts = columnOf(2, { title, activeText_ });
    switch_ = new ClassicSwitch(card);
    switch_->setObjectName(QStringLiteral("activeSwitch"));
    switch_->setAccessibleName(title->text());
    switch_->setControlSize(ClassicSwitch::Size::small);
    // With no store the switch is disabled, and the handler below returns early as well.
    switch_->setEnabled(services_.activeCertificate != nullptr);
    // The switch only requests a change: `switchActiveCertificate` may ask first. The shown state
    // is set by `refreshActive`, either from the store's revision signal or from the declined
    // callback.
    connect(switch_, &ClassicSwitch::toggleRequested, this, [this](bool on) {
        ActiveSignCertStore* store = services_.activeCertificate;
        if (!store)
            return;
        switchActiveCertificate(this, *store, certificate_, on,
            (services_.clock ? *services_.clock : SessionClock::system()).now(), [this] { refreshActive(); });
    });
    leadingRow(card, 10, activeSymbol_, texts)->addWidget(switch_, 0, Qt::AlignVCenter);
    return card;
}

QWidget* ClassicCertificateDetailScreen::makeDetails()
{
    const auto tr
        = [this](std::string_view english) { return QString::fromStdString(services_.language.translate(english)); };
    auto* card = new ClassicCard(this);
    card->setObjectName(QStringLiteral("detailsCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(detailRow("subject", tr("Subject"), em(certificate_.subject), false));
    // An empty issuer reads as Self-signed rather than a dash.
    const QString issuer
        = certificate_.issuer.empty() ? tr("Self-signed") : QString::fromStdString(certificate_.issuer);
    column->addWidget(detailRow("issuer", tr("Issuer"), issuer, false));
    // Both dates share one row. Each gets an equal stretch and is top-aligned, so a wrapped date
    // does not shift the other.
    auto* dates = new QHBoxLayout;
    dates->setSpacing(16);
    dates->addWidget(
        detailRow("validFrom", tr("Valid from"), mediumDate(certificate_.validFrom), false), 1, Qt::AlignTop);
    dates->addWidget(detailRow("validTo", tr("Valid to"), mediumDate(certificate_.validTo), false), 1, Qt::AlignTop);
    column->addLayout(dates);
    // Serial and SHA-1 pass `mono`, which gives them the digits font and breaking anywhere in
    // `detailRow`.
    column->addWidget(detailRow("serial", tr("Serial"), em(certificate_.serialNumber), true));
    column->addWidget(detailRow("sha1", QStringLiteral("SHA-1"), em(certificate_.thumbprint), true));
    return card;
}

QWidget* ClassicCertificateDetailScreen::detailRow(
    const char* name, const QString& label, const QString& value, bool mono)
{
    auto* box = new QWidget(this);
    auto* caption = new QLabel(label, box);
    caption->setFont(ClassicStyle::font(11));
    caption->setProperty("tone", QStringLiteral("secondary"));
    auto* text = new SelectableValue(box);
    // The object name is the key `value()` finds this row by.
    text->setObjectName(QString::fromLatin1(name));
    // A screen reader names the value by its caption, as a sighted reader sees it above.
    text->setAccessibleName(label);
    text->setFont(mono ? ClassicStyle::digitsFont(11) : ClassicStyle::font(12, QFont::Medium));
    // Serials and thumbprints have no blanks: they break anywhere, and copy as they stand.
    text->setBreakAnywhere(mono);
    // Applies the dash to every row, including the dates and the issuer, which do not pass through
    // `em()`.
    text->setValue(value.isEmpty() ? QStringLiteral("\u2014") : value);
    columnOf(2, { caption, text }, box);
    return box;
}

bool ClassicCertificateDetailScreen::isActive() const
{
    // A screen without a store is never active. Identity is by serial and thumbprint together.
    return services_.activeCertificate
        && services_.activeCertificate->isActive(certificate_.serialNumber, certificate_.thumbprint);
}

void ClassicCertificateDetailScreen::refreshActive()
{
    const bool active = isActive();
    activeSymbol_->setSymbol(active ? ScreenSymbols::checkmarkCircleFill : ScreenSymbols::circle);
    activeSymbol_->setTint(active ? Tint { Color::green } : Tint { Color::labelGray });
    activeText_->setText(
        QString::fromStdString(services_.language.translate(active ? "Active (registered)" : "Inactive")));
    activeText_->setTint(active ? Tint { Color::green } : Tint { Color::labelGray });
    switch_->setOn(active);
}

QString ClassicCertificateDetailScreen::name() const
{
    return name_->text();
}

QString ClassicCertificateDetailScreen::validityText() const
{
    return validity_->text();
}

QString ClassicCertificateDetailScreen::activeText() const
{
    return activeText_->text();
}

SelectableValue* ClassicCertificateDetailScreen::value(const char* name) const
{
    // Searches all descendants by object name, so a name outside the six rows yields nullptr.
    return findChild<SelectableValue*>(QString::fromLatin1(name));
}

QString ClassicCertificateDetailScreen::mediumDate(CertificateTime when)
{
    return ClassicStyle::formatDate(when, ClassicStyle::DateStyle::medium);
}

} // namespace orvo

#include "moc_ClassicCertificateDetailScreen.cpp"
