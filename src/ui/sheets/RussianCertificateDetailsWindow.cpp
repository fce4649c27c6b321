/*
 * Builds a scrollable dialog that shows one certificate with Russian captions: header, subject,
 * issuer, validity period and status, serial, algorithm, both thumbprints, key usages and a CA
 * note. The constructor reads the time once, from the given now function or the clock, and
 * russianPeriod derives the status text and colour from it. Helpers build each block as widgets
 * under the scroll content, and section reparents the given content into its captioned box.
 * showRussianCertificateDetails opens a self-deleting, non-modal instance and brings it to the
 * front.
 */
#include "ui/sheets/RussianCertificateDetailsWindow.h"

#include "ui/main/FitScrollArea.h"
#include "ui/sheets/CertificateText.h"
#include "ui/sheets/DetailComponents.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace orvo
{
namespace
{

using namespace CertificateText;

QFont mono(const QWidget* w, qreal scale = 1.0)
{
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    // The point size is scaled from the given widget's own font, so 0.85 gives 85 % of it.
    font.setPointSizeF(w->font().pointSizeF() * scale);
    return font;
}

QLabel* value(const QString& text, QWidget* parent, qreal scale = 1.0, bool selectable = true)
{
    auto* l = new QLabel(text, parent);
    l->setFont(mono(parent, scale));
    // Word wrap lets long names and thumbprints break instead of widening the dialog.
    l->setWordWrap(true);
    if (selectable)
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// A caption in capitals over its content.
QWidget* section(const QString& title, QWidget* content, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("section"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(4);
    auto* heading = new QLabel(title.toUpper(), box);
    heading->setObjectName(QStringLiteral("sectionTitle"));
    QFont font = heading->font();
    // Headings are drawn at 85 % of the default size.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    heading->setFont(font);
    // The placeholder text role gives a muted colour that follows the palette in both themes.
    heading->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(heading);
    // Content may be created under another parent; it is moved into this box before being added.
    content->setParent(box);
    layout->addWidget(content);
    return box;
}

// Makes one label per item, each the symbol, a space and the text; an empty list gives an empty
// box, and the callers skip those.
QWidget* entries(const std::vector<std::string>& items, const QString& symbol, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    for (const auto& item : items) {
        auto* l = new QLabel(symbol + QStringLiteral(" ") + QString::fromStdString(item), box);
        QFont font = l->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        l->setFont(font);
        layout->addWidget(l);
    }
    return box;
}

// The symbol beside the certificate's name and what it is.
QHBoxLayout* russianHeader(const CertificateInfo& c, QWidget* content)
{
    auto q = [](const std::string& s) { return QString::fromStdString(s); };
    auto* header = new QHBoxLayout;
    auto* icon = new QLabel(QStringLiteral("⚷"), content);
    QFont big = icon->font();
    big.setPointSize(30);
    icon->setFont(big);
    // The icon's blue is fixed and does not follow the palette.
    icon->setStyleSheet(QStringLiteral("color: rgb(0,122,255);"));
    header->addWidget(icon);
    auto* titles = new QVBoxLayout;
    auto* id = new QLabel(q(c.id), content);
    id->setObjectName(QStringLiteral("certificateID"));
    QFont bold = id->font();
    bold.setWeight(QFont::DemiBold);
    id->setFont(bold);
    titles->addWidget(id);
    auto* subtitle = new QLabel(QStringLiteral("Сертификат X.509"), content);
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    titles->addWidget(subtitle);
    titles->setSpacing(2);
    header->addLayout(titles);
    // The two lines stay together beside the icon instead of spreading over its height.
    header->setAlignment(titles, Qt::AlignVCenter);
    header->addStretch(1);
    return header;
}

// From when to when the certificate is valid, and whether it is now.
QWidget* russianPeriod(const CertificateInfo& c, TimePoint at, bool dark, QWidget* parent)
{
    auto* period = new QWidget(parent);
    auto* periodLayout = new QVBoxLayout(period);
    periodLayout->setContentsMargins(0, 0, 0, 0);
    auto* dates = new QHBoxLayout;
    // The lambda captures period by reference and returns a layout for the caller to add.
    auto dateColumn = [&](const QString& caption, CertificateTime when, const char* name) {
        auto* col = new QVBoxLayout;
        auto* cap = new QLabel(caption, period);
        cap->setForegroundRole(QPalette::PlaceholderText);
        col->addWidget(cap);
        auto* text = value(russianDate(when), period, 1.0, false);
        // Dates override value's word wrap and stay on one line, and they are built without mouse
        // selection.
        text->setWordWrap(false);
        text->setObjectName(QString::fromLatin1(name));
        col->addWidget(text);
        return col;
    };
    dates->addLayout(dateColumn(QStringLiteral("С:"), c.validFrom, "validFrom"));
    // The stretch pushes the end date to the right edge.
    dates->addStretch(1);
    dates->addLayout(dateColumn(QStringLiteral("По:"), c.validTo, "validTo"));
    periodLayout->addLayout(dates);
    const RussianStatus status = russianStatus(c, at);
    // A green shade gets ✔; any other shade gets ⚠.
    auto* statusLabel = new QLabel(
        (status.shade == Shade::green ? QStringLiteral("✔ ") : QStringLiteral("⚠ ")) + status.text, period);
    statusLabel->setObjectName(QStringLiteral("status"));
    // The dark flag picks the theme's variant of the shade, and name() gives it as #rrggbb.
    statusLabel->setStyleSheet(QStringLiteral("color: %1;").arg(color(status.shade, dark).name()));
    periodLayout->addWidget(statusLabel);
    return period;
}

} // namespace

CertificateDetailsView::CertificateDetailsView(CertificateInfo certificate, Now now, QWidget* parent)
    : QDialog(parent)
    , certificate_(std::move(certificate))
{
    // The time is read once, so the status does not change while the window stays open.
    const TimePoint at = now ? now() : Clock::now();
    const auto& c = certificate_;
    auto q = [](const std::string& s) { return QString::fromStdString(s); };
    setWindowTitle(QStringLiteral("Сертификат X.509"));
    resize(520, 640);

    auto* scroll = new QScrollArea(this);

    focusOnlyWhenScrolling(scroll);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The vertical bar is always shown, so the content width does not jump when scrolling becomes
    // needed.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* content = new QWidget(scroll);
    // The minimum size makes the content scroll inside the 520 × 640 window instead of being
    // squeezed.
    content->setMinimumSize(480, 500);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);

    layout->addLayout(russianHeader(c, content));
    auto* line = new QFrame(content);
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);

    layout->addWidget(section(QStringLiteral("Владелец (Subject)"), value(q(c.subject), content), content));
    layout->addWidget(section(QStringLiteral("Издатель (Issuer)"), value(q(c.issuer), content), content));

    // The palette counts as dark when the window colour's lightness is below 128 out of 255; for
    // example, lightness 40 gives dark, 240 does not.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    auto* period = russianPeriod(c, at, dark, content);
    layout->addWidget(section(QStringLiteral("Срок действия"), period, content));

    layout->addWidget(section(QStringLiteral("Серийный номер"), value(q(c.serialNumber), content), content));
    layout->addWidget(section(QStringLiteral("Алгоритм ключа"),
        value(QStringLiteral("%1 (%2)").arg(q(c.algorithm), q(c.algorithmOID)), content), content));
    // Thumbprints are upper-cased and drawn at 85 % of the monospace size.
    layout->addWidget(
        section(QStringLiteral("Отпечаток (SHA-1)"), value(q(c.thumbprint).toUpper(), content, 0.85), content));
    layout->addWidget(
        section(QStringLiteral("Отпечаток (SHA-256)"), value(q(c.thumbprintSHA256).toUpper(), content, 0.85), content));
    // The key-usage sections appear only when their lists are non-empty.
    if (!c.keyUsage.empty())
        layout->addWidget(
            section(QStringLiteral("Использование ключа"), entries(c.keyUsage, QStringLiteral("⚷"), content), content));
    if (!c.extendedKeyUsage.empty())
        layout->addWidget(section(QStringLiteral("Расширенное использование"),
            entries(c.extendedKeyUsage, QStringLiteral("✔"), content), content));
    if (c.isCA) {
        auto* ca = new QLabel(QStringLiteral("⌂ Сертификат удостоверяющего центра (CA)"), content);
        ca->setObjectName(QStringLiteral("authority"));
        ca->setStyleSheet(QStringLiteral("color: %1; padding-top: 8px;").arg(color(Shade::orange, dark).name()));
        layout->addWidget(ca);
    }
    layout->addStretch(1);
    auto* closeRow = new QHBoxLayout;
    closeRow->addStretch(1);
    closeRow->addWidget(makeCloseButton(QStringLiteral("Закрыть"), this, content));
    layout->addLayout(closeRow);
    // The content is set only after it is filled, and widgetResizable lets it follow the
    // viewport's width.
    scroll->setWidget(content);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

CertificateDetailsView* showRussianCertificateDetails(const CertificateInfo& certificate)
{
    auto* view = new CertificateDetailsView(certificate);
    // The view deletes itself on close, so the returned pointer is invalid after that.
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->show();
    // Raising and activating bring the window to the front even when it opens behind others.
    view->raise();
    view->activateWindow();
    return view;
}

} // namespace orvo

#include "moc_RussianCertificateDetailsWindow.cpp"
