/*
 * Builds a stand-alone dialog for one certificate. It shows a coloured status banner, subject and
 * issuer sections, the validity dates with a progress bar, copyable serial and thumbprints,
 * public-key details, optional key usages, properties and a Copy/Close row. The constructor reads
 * the injected clock once and hands that instant to statusBanner and validitySection, so both
 * judge validity at the same moment; only the Copy Details button reads the clock again, when it
 * is clicked. A process-wide controller keeps a guarded pointer to the last dialog it opened and
 * destroys that dialog before opening the next.
 */
#include "ui/sheets/CertificateDetailWindow.h"

#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicStyle.h"
#include "ui/main/FitScrollArea.h"
#include "ui/main/ScreenSymbols.h"
#include "ui/main/Symbols.h"
#include "ui/sheets/CertificateText.h"
#include "ui/sheets/DetailComponents.h"
#include "ui/sheets/FlowLayout.h"
#include "ui/shell/WindowAppearance.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace orvo
{
namespace
{

using namespace CertificateText;

bool isDark(const QWidget* widget)
{
    // Lightness runs from 0 to 255, so a window colour of lightness 40 counts as dark and one of
    // 200 as light; every colour choice below passes this flag on.
    return chosenPalette(*widget).color(QPalette::Window).lightness() < 128;
}

// The elapsed part of the validity period over a gray track.
class ValidityBar : public QWidget
{
public:
    // Draws a rounded gray track, then a fill over the elapsed share of it; the fill colour is
    // chosen by the caller.
    ValidityBar(double fraction, QColor fill, QWidget* parent)
        : QWidget(parent)
        , fraction_(fraction)
        , fill_(fill)
    {
        setFixedHeight(8);
        setObjectName(QStringLiteral("validityBar"));
        // Fraction and fill are also stored as dynamic properties, so they can be read by name
        // from outside the widget.
        setProperty("fraction", fraction);
        setProperty("fill", fill_);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor track(Qt::gray);
        track.setAlphaF(0.2);
        painter.setBrush(track);
        painter.drawRoundedRect(rect(), 4, 4);
        painter.setBrush(fill_);
        // The fill width is the widget width times the fraction; for example, 0.25 of a 400 px bar
        // fills the left 100 px.
        painter.drawRoundedRect(QRectF(0, 0, width() * fraction_, height()), 4, 4);
    }

private:
    double fraction_;
    QColor fill_;
};

// Wraps the given widgets in a new container laid out by columnOf, 12 px apart unless a spacing is
// given.
QWidget* column(QWidget* parent, std::initializer_list<QWidget*> children, int spacing = 12)
{
    auto* box = new QWidget(parent);
    columnOf(spacing, children, box);
    return box;
}

// A distinguished name's section: its common name, its organisation and the whole of it.
QWidget* nameSection(
    std::string_view title, const QString& symbol, const std::string& name, std::string_view fullTitle, QWidget* parent)
{
    // Shows three rows: the CN and O pulled out of the name, then the whole name under fullTitle.
    return makeSection(translated(title), symbol,
        column(parent,
            { makeDetailRow(translated("Common Name (CN)"), QString::fromStdString(extractCN(name))),
                makeDetailRow(translated("Organization (O)"), QString::fromStdString(extractO(name))),
                makeDetailRow(translated(fullTitle), QString::fromStdString(name)) }),
        parent);
}

} // namespace

QString CertificateDetailView::formatDate(CertificateTime when)
{
    // Joins the long date and the time with a comma; the list panel's longDate lambda builds the
    // same form, and Copy Details passes this function so its text matches.
    return ClassicStyle::formatDate(when, ClassicStyle::DateStyle::longDate) + QStringLiteral(", ")
        + ClassicStyle::formatTime(when);
}

CertificateDetailView::CertificateDetailView(CertificateInfo certificate, Now now, QWidget* parent)
    : QDialog(parent)
    , certificate_(std::move(certificate))
    , now_(now ? std::move(now) : Now([] { return Clock::now(); }))
{
    // In the appearance chosen in the agent, as the sheets.
    applyAppearance(*this);
    // One instant, reused by the banner and the validity section, so they cannot disagree near a
    // boundary.
    const TimePoint at = now_();
    setWindowTitle(translated("Certificate Details") + QStringLiteral(" - ")
        + QString::fromStdString(extractCN(certificate_.subject)));
    // Size is bounded between 550x650 and 800x900 and opens at 600x700.
    setMinimumSize(550, 650);
    setMaximumSize(800, 900);
    resize(600, 700);

    auto* scroll = new QScrollArea(this);
    setVerticalOnly(scroll);
    // With the bar always shown, the content width stays the same whether or not the sections
    // overflow.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);
    const auto& c = certificate_;

    layout->addWidget(statusBanner(at));
    layout->addWidget(nameSection("Subject Information", QStringLiteral("◉"), c.subject, "Full Subject", content));
    layout->addWidget(nameSection("Issuer Information", QStringLiteral("▦"), c.issuer, "Full Issuer", content));
    layout->addWidget(makeSection(translated("Validity Period"), QStringLiteral("◷"), validitySection(at), content));
    layout->addWidget(makeSection(translated("Identification"), QStringLiteral("#"),
        column(content,
            { new DetailRowCopyable(translated("Serial Number"), QString::fromStdString(c.serialNumber)),
                new DetailRowCopyable(
                    translated("Thumbprint (SHA-1)"), formatThumbprint(QString::fromStdString(c.thumbprint))),
                new DetailRowCopyable(translated("Thumbprint (SHA-256)"),
                    formatThumbprint(QString::fromStdString(c.thumbprintSHA256))) }),
        content));
    layout->addWidget(makeSection(translated("Public Key"), QStringLiteral("⚷"),
        column(content,
            { makeDetailRow(translated("Algorithm"), QString::fromStdString(c.algorithm)),
                makeDetailRow(translated("Algorithm OID"), QString::fromStdString(c.algorithmOID)) }),
        content));
    // The section appears only if at least one list has entries; addGroup then skips an empty
    // list, so a certificate with only extended usages shows just that group.
    if (!c.keyUsage.empty() || !c.extendedKeyUsage.empty()) {
        auto* usages = new QWidget(content);
        usages->setObjectName(QStringLiteral("keyUsage"));
        auto* usageLayout = new QVBoxLayout(usages);
        usageLayout->setContentsMargins(0, 0, 0, 0);
        auto addGroup = [&](const char* title, const std::vector<std::string>& items, const QColor& colour) {
            if (items.empty())
                return;
            auto* heading = makeLabel(translated(title), usages);
            dim(heading);
            usageLayout->addWidget(heading);
            auto* tags = new QWidget(usages);
            auto* flow = new FlowLayout(tags, 6);
            for (const auto& item : items)
                flow->addWidget(makeKeyUsageTag(translated(item), colour, tags));
            usageLayout->addWidget(tags);
        };
        // Basic usages are tagged in the accent colour and extended ones in green, each matched to
        // the dark or light appearance.
        addGroup("Basic Key Usage:", c.keyUsage, accentText(isDark(this)));
        addGroup("Extended Key Usage:", c.extendedKeyUsage, textColor(Shade::green, isDark(this)));
        layout->addWidget(makeSection(translated("Key Usage"), QStringLiteral("⚷"), usages, content));
    }
    auto* properties = new QWidget(content);
    auto* propertyRow = new QHBoxLayout(properties);
    propertyRow->setContentsMargins(0, 0, 0, 0);
    propertyRow->addWidget(
        makePropertyBadge(translated("Type"), c.isCA ? translated("CA Certificate") : translated("End Entity"),
            c.isCA ? QStringLiteral("◈") : QStringLiteral("◉"), properties));
    // The stretch pushes the Token badge to the right edge, with Type on the left.
    propertyRow->addStretch(1);
    propertyRow->addWidget(
        makePropertyBadge(translated("Token"), QString::fromStdString(c.tokenID), QStringLiteral("▣"), properties));
    layout->addWidget(makeSection(translated("Properties"), QStringLiteral("≡"), properties, content));
    layout->addWidget(actionsRow());
    layout->addSpacing(20);
    // The trailing stretch keeps the sections at the top when they are shorter than the window.
    layout->addStretch(1);
    // The content is handed to the scroll area only after every section is added.
    scroll->setWidget(content);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

QWidget* CertificateDetailView::statusBanner(TimePoint now)
{
    // Only the valid state is green; expired and not-yet-valid are both red and differ only in
    // headline text.
    const Validity state = validity(certificate_, now);
    const Shade shade = state == Validity::valid ? Shade::green : Shade::red;
    const QColor c = color(shade, isDark(this));
    const QColor ink = textColor(shade, isDark(this));
    auto* banner = new QFrame(this);
    banner->setObjectName(QStringLiteral("statusBanner"));
    // One colour, passed through cssColor with 0.1 for the fill and 0.3 for the border.
    banner->setStyleSheet(QStringLiteral("#statusBanner { background: %1; border: 1px solid %2; border-radius: 10px; }")
                              .arg(cssColor(c, 0.1), cssColor(c, 0.3)));
    auto* layout = new QHBoxLayout(banner);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    auto* seal = makeLabel(state == Validity::valid ? QStringLiteral("✔") : QStringLiteral("✖"), banner, "seal");
    QFont big = seal->font();
    // Doubles the point size; a 10 pt default becomes 20 pt.
    big.setPointSize(big.pointSize() * 2);
    seal->setFont(big);
    seal->setStyleSheet(QStringLiteral("color: %1;").arg(c.name()));
    layout->addWidget(seal);
    const QString headline = state == Validity::valid ? translated("Valid Certificate")
        : state == Validity::expired                  ? translated("Certificate Expired")
                                                      : translated("Not yet valid");
    auto* title = makeLabel(headline, banner, "statusHeadline");
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    title->setStyleSheet(QStringLiteral("color: %1;").arg(ink.name()));
    auto* days = makeLabel(dayLine(certificate_, now), banner, "dayLine");
    // When the certificate is not valid, the day line takes the warning ink; otherwise it is
    // dimmed as secondary text.
    if (state != Validity::valid)
        days->setStyleSheet(QStringLiteral("color: %1;").arg(ink.name()));
    else
        dim(days);
    layout->addWidget(column(banner, { title, days }, 2));
    layout->addStretch(1);
    auto* cn = makeLabel(QString::fromStdString(extractCN(certificate_.subject)), banner, "commonName");
    QFont medium = cn->font();
    // Multiplies the point size by 1.2, so 10 pt becomes 12 pt.
    medium.setPointSizeF(medium.pointSizeF() * 1.2);
    medium.setWeight(QFont::Medium);
    cn->setFont(medium);
    cn->setMaximumWidth(260);
    // The name is cut with a trailing ellipsis to fit 260 px in the enlarged font. This happens
    // once here, so the cut does not change when the dialog is resized.
    cn->setText(cn->fontMetrics().elidedText(cn->text(), Qt::ElideRight, 260));
    layout->addWidget(cn);
    return banner;
}

QWidget* CertificateDetailView::validitySection(TimePoint now)
{
    auto* box = new QWidget(this);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* dates = new QHBoxLayout;
    dates->setSpacing(20);
    auto* fromCaption = makeLabel(translated("Valid From"), box);
    dim(fromCaption);
    dates->addWidget(column(box, { fromCaption, makeLabel(formatDate(certificate_.validFrom), box, "validFrom") }, 4));
    dates->addStretch(1);
    auto* toCaption = makeLabel(translated("Valid To"), box);
    dim(toCaption);
    toCaption->setAlignment(Qt::AlignRight);
    auto* to = makeLabel(formatDate(certificate_.validTo), box, "validTo");
    to->setAlignment(Qt::AlignRight);
    // Uses isValid rather than the three-way state, so any invalid certificate turns the end date
    // red.
    if (!certificate_.isValid(now))
        to->setStyleSheet(QStringLiteral("color: %1;").arg(textColor(Shade::red, isDark(this)).name()));
    dates->addWidget(column(box, { toCaption, to }, 4));
    layout->addLayout(dates);
    const double fraction = elapsedFraction(certificate_, now);
    // The bar colour comes from fractionShade for the same fraction that sets the fill width, so
    // colour and length always describe one value.
    layout->addWidget(new ValidityBar(fraction, color(fractionShade(fraction), isDark(this)), box));
    auto* percent = makeLabel(percentLine(fraction), box, "percentLine");
    dim(percent);
    layout->addWidget(percent);
    return box;
}

QWidget* CertificateDetailView::actionsRow()
{
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(12);
    auto* copy = new QPushButton(translated("Copy Details"), row);
    copy->setObjectName(QStringLiteral("copyDetails"));
    ScreenSymbols::ensureResources();
    copy->setIcon(QIcon(
        Symbols::pixmap(ScreenSymbols::docOnDoc, 16, palette().color(QPalette::ButtonText), devicePixelRatioF())));
    // In a QDialog an auto-default button becomes the default when focused; turning it off keeps
    // Enter from copying.
    copy->setAutoDefault(false);
    connect(copy, &QPushButton::clicked, this, [this] {
        // Reads the clock at click time, so day counts in the copied text reflect the moment of
        // copying, not of opening.
        QApplication::clipboard()->setText(detailsText(certificate_, now_(), &CertificateDetailView::formatDate));
    });
    layout->addWidget(copy);
    layout->addStretch(1);
    layout->addWidget(makeCloseButton(translated("Close"), this, row));
    return row;
}

CertificateDetailWindowController& CertificateDetailWindowController::shared()
{
    // A function-local static, created on the first call and kept until the program exits.
    static CertificateDetailWindowController controller;
    return controller;
}

CertificateDetailView* CertificateDetailWindowController::showCertificateDetails(const CertificateInfo& certificate)
{
    // Closes and destroys any previous dialog before the new one is made, so at most one exists
    // through this controller.
    if (window_) {
        window_->close();
        delete window_.data();
    }
    auto* view = new CertificateDetailView(certificate);
    // The dialog deletes itself when the user closes it; the QPointer then turns null, so window()
    // never returns a dead pointer.
    view->setAttribute(Qt::WA_DeleteOnClose);
    window_ = view;
    view->show();
    // Raising and activating bring the dialog to the front even when the application is not
    // focused.
    view->raise();
    view->activateWindow();
    return view;
}

} // namespace orvo

#include "moc_CertificateDetailWindow.cpp"
