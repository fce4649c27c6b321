/*
 * Shows the certificates of one token. On the left is a fixed-width list of summary rows; on the
 * right is a detail panel for the selected certificate. A view model loads the certificates, and
 * each of its change signals runs redraw. Redraw picks one of four stacked pages (loading, error,
 * empty, list) and, for the list, rebuilds every row and the detail pane. Selection is kept as a
 * copy of the chosen certificate, so it survives reloads and is restored by equality when the list
 * is rebuilt. The view reloads on every show and on every certificatesUpdated notification.
 * Double-clicking a row, or choosing View Details from its context menu, opens the shared detail
 * window.
 */
#include "ui/sheets/CertificateListWindow.h"

#include "l10n/LanguageService.h"
#include "platform/NotificationCenter.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicStyle.h"
#include "ui/main/FitScrollArea.h"
#include "ui/sheets/CertificateDetailWindow.h"
#include "ui/sheets/CertificateText.h"
#include "ui/sheets/DetailComponents.h"
#include "ui/shell/WindowAppearance.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace orvo
{
namespace
{

using namespace CertificateText;

// Read from the chosen appearance's palette: a widget under a style sheet (the list's) holds the
// desktop's until it is polished.
bool dark(const QWidget* w)
{
    return chosenPalette(*w).color(QPalette::Window).lightness() < 128;
}

void paint(QLabel* l, Shade shade)
{
    // Sets only the text colour, picking the dark or light variant of the shade from the label's
    // chosen appearance.
    l->setStyleSheet(QStringLiteral("color: %1;").arg(textColor(shade, dark(l)).name()));
}

// A name that ends in "…" when the row is short of room.
ElidedLabel* elided(const QString& text, QWidget* parent, const char* name, qreal scale = 1.0)
{
    auto* l = new ElidedLabel(parent);
    l->setText(text);
    l->setToolTip(text);
    l->setObjectName(QString::fromLatin1(name));
    // With an Ignored horizontal policy, the text width never widens the row; the tooltip keeps
    // the full text reachable once it is cut.
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    if (scale != 1.0) {
        QFont f = l->font();
        // Scales the point size; a scale of 0.85 turns 10 pt into 8.5 pt.
        f.setPointSizeF(f.pointSizeF() * scale);
        l->setFont(f);
    }
    return l;
}

// A hairline in the separator colour, across or down.
QFrame* hairline(Qt::Orientation orientation, QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("hairline"));
    line->setStyleSheet(QStringLiteral("#hairline { background: rgba(128,128,128,0.3); border: none; }"));
    // One pixel thick across the other axis; along its length the layout stretches it.
    if (orientation == Qt::Horizontal)
        line->setFixedHeight(1);
    else
        line->setFixedWidth(1);
    return line;
}

QWidget* centred(QWidget* parent, std::initializer_list<QWidget*> children, int spacing = 12)
{
    // Children may be created without a parent; each is reparented to the page here.
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(spacing);
    // Equal stretches above and below keep the group vertically centred, while each child is
    // centred horizontally.
    layout->addStretch(1);
    for (auto* child : children) {
        child->setParent(page);
        layout->addWidget(child, 0, Qt::AlignHCenter);
    }
    layout->addStretch(1);
    return page;
}

QLabel* headline(const QString& text, QWidget* parent, const char* name = nullptr)
{
    // Same as makeLabel, with the font raised to DemiBold.
    auto* l = makeLabel(text, parent, name);
    QFont f = l->font();
    f.setWeight(QFont::DemiBold);
    l->setFont(f);
    return l;
}

QLabel* secondary(const QString& text, QWidget* parent, const char* name = nullptr, qreal scale = 1.0)
{
    auto* l = makeLabel(text, parent, name, scale);
    // Same as makeLabel, then dimmed as secondary text.
    dim(l);
    return l;
}

// When the certificate starts and stops being valid, the end in red once it has passed.
QWidget* detailValidityRow(const CertificateInfo& c, bool valid, QWidget* parent)
{
    auto* validityRow = new QWidget(parent);
    auto* row = new QHBoxLayout(validityRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    auto* from = new QVBoxLayout;
    from->addWidget(headline(translated("Valid From"), validityRow));
    // Builds the same long-date, comma, time form as CertificateDetailView::formatDate.
    auto longDate = [&](CertificateTime t) {
        return ClassicStyle::formatDate(t, ClassicStyle::DateStyle::longDate) + QStringLiteral(", ")
            + ClassicStyle::formatTime(t);
    };
    from->addWidget(secondary(longDate(c.validFrom), validityRow, "validFrom", 0.85));
    row->addLayout(from);
    row->addStretch(1);
    auto* until = new QVBoxLayout;
    auto* untilTitle = headline(translated("Valid Until"), validityRow);
    auto* untilDate = secondary(longDate(c.validTo), validityRow, "validUntil", 0.85);
    untilTitle->setAlignment(Qt::AlignRight);
    untilDate->setAlignment(Qt::AlignRight);
    // Both the Valid Until caption and its date turn red whenever the caller reports the
    // certificate as not valid.
    if (!valid) {
        paint(untilTitle, Shade::red);
        paint(untilDate, Shade::red);
    }
    until->addWidget(untilTitle);
    until->addWidget(untilDate);
    row->addLayout(until);
    return validityRow;
}

// What the key may do, one line a use, on the value boxes' colour.
QWidget* detailKeyUsages(const CertificateInfo& c, const QColor& box, QWidget* parent)
{
    auto* usages = new QWidget(parent);
    usages->setObjectName(QStringLiteral("keyUsage"));
    // The background matches the value boxes in the detail panel because the caller passes the
    // same Base colour.
    usages->setStyleSheet(QStringLiteral("#keyUsage { background: %1; border-radius: 4px; }").arg(box.name()));
    auto* v = new QVBoxLayout(usages);
    v->setContentsMargins(8, 8, 8, 8);
    v->setSpacing(4);
    // Lists only the basic key usages, one check-marked line per entry; extended usages are not
    // shown in this pane.
    for (const auto& usage : c.keyUsage) {
        auto* entry = secondary(QStringLiteral("✔ ") + translated(usage), usages, nullptr, 0.85);
        v->addWidget(entry);
    }
    return usages;
}

// Valid, expired or not yet valid, and when it expires, in green or red.
QFrame* detailStatusBox(const CertificateInfo& c, TimePoint now, bool onDark, QWidget* parent)
{
    // The colour follows isValid, while the wording below follows the three-way state, so expired
    // and not-yet-valid share red but read differently.
    const bool valid = c.isValid(now);
    const Validity state = CertificateText::validity(c, now);
    auto* status = new QFrame(parent);
    status->setObjectName(QStringLiteral("statusBox"));
    const QColor tone = color(valid ? Shade::green : Shade::red, onDark);
    status->setStyleSheet(
        QStringLiteral("#statusBox { background: %1; border-radius: 8px; }").arg(cssColor(tone, 0.1)));
    auto* s = new QHBoxLayout(status);
    s->setContentsMargins(12, 12, 12, 12);
    s->setSpacing(12);
    auto* seal = makeLabel(valid ? QStringLiteral("✔") : QStringLiteral("✖"), status, nullptr, 1.3);
    paint(seal, valid ? Shade::green : Shade::red);
    s->addWidget(seal);
    auto* lines = new QVBoxLayout;
    const QString word = state == Validity::valid ? translated("Valid")
        : state == Validity::expired              ? translated("Expired")
                                                  : translated("Not yet valid");
    auto* title = headline(word, status, "status");
    paint(title, valid ? Shade::green : Shade::red);
    lines->addWidget(title);
    const long days = c.daysUntilExpiry(now);
    // Only the valid state shows a count. For 30 days the text is "Expires in 30" followed by
    // whatever translateCount returns for "days" and 30.
    const QString note = state == Validity::valid
        ? translated("Expires in %1 %2")
              .arg(days)
              .arg(QString::fromStdString(LanguageService::shared().translateCount("days", days)))
        : state == Validity::expired ? translated("This certificate has expired")
                                     : translated("This certificate is not valid yet");
    lines->addWidget(secondary(note, status, "statusNote", 0.85));
    s->addLayout(lines);
    s->addStretch(1);
    return status;
}

} // namespace

CertificateListRow::CertificateListRow(const CertificateInfo& c, TimePoint now, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("certificateRow"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(12);
    // The seal is a check mark in green when valid, otherwise a cross in red, at 1.5 times the
    // label size.
    const bool valid = c.isValid(now);
    auto* seal = makeLabel(valid ? QStringLiteral("✔") : QStringLiteral("✖"), this, "seal", 1.5);
    paint(seal, valid ? Shade::green : Shade::red);
    layout->addWidget(seal);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* cn = elided(QString::fromStdString(extractCN(c.subject)), this, "commonName");
    QFont medium = cn->font();
    medium.setWeight(QFont::Medium);
    cn->setFont(medium);
    texts->addWidget(cn);
    auto* second = new QHBoxLayout;
    second->setSpacing(8);
    // An empty issuer string is shown as "Self-signed" instead of an empty CN.
    auto* issuer = elided(c.issuer.empty() ? translated("Self-signed") : QString::fromStdString(extractCN(c.issuer)),
        this, "issuer", 0.85);
    dim(issuer);
    // The issuer gives way first, down to a few letters and "…"; the line keeps to the left.
    issuer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    second->addWidget(issuer);
    second->addWidget(secondary(QStringLiteral("|"), this, nullptr, 0.85));
    const RowShades shades = rowShades(c, now);
    auto* expiry = makeLabel(
        translated("Expires: %1").arg(ClassicStyle::formatDate(c.validTo, ClassicStyle::DateStyle::shortDate)), this,
        "expiryLine", 0.85);
    // A secondary shade is dimmed like other secondary text; any other shade colours the expiry
    // line.
    if (shades.expiryLine == Shade::secondary)
        dim(expiry);
    else
        paint(expiry, shades.expiryLine);
    // The chosen shades are stored as integer properties, so they can be read back from the row by
    // name.
    expiry->setProperty("shade", int(shades.expiryLine));
    second->addWidget(expiry);
    second->addStretch(1);
    texts->addLayout(second);
    layout->addLayout(texts, 1);
    auto* badge = makeLabel(shades.badge, this, "badge", 0.85);
    const QColor tone = textColor(shades.badgeShade, dark(this));
    badge->setProperty("shade", int(shades.badgeShade));
    // The badge background is its text colour at 15% opacity; a tone of #ff0000 gives
    // rgba(255,0,0,0.15).
    badge->setStyleSheet(
        QStringLiteral("color: %1; background: rgba(%2,%3,%4,0.15); border-radius: 6px; padding: 4px 8px;")
            .arg(tone.name())
            .arg(tone.red())
            .arg(tone.green())
            .arg(tone.blue()));
    layout->addWidget(badge);
    layout->addWidget(secondary(QStringLiteral("›"), this));
}

CertificateDetailPanel::CertificateDetailPanel(const CertificateInfo& c, TimePoint now, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("detailPanel"));
    auto* scroll = new QScrollArea(this);
    setVerticalOnly(scroll);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(20);
    // The Base colour of the chosen appearance, shared by every boxed value and the key-usage box.
    const QColor box = chosenPalette(*this).color(QPalette::Base);
    // Boxed values wrap, can be selected with the mouse and sit on the Base colour.
    auto boxed = [&](QLabel* value) {
        value->setWordWrap(true);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px; padding: 8px;").arg(box.name()));
        return value;
    };
    auto divider = [&] { layout->addWidget(hairline(Qt::Horizontal, content)); };
    // Each section is a DemiBold title over its value; the value is reparented into the section,
    // so helpers may create it under content.
    auto section = [&](const QString& title, QWidget* value) {
        auto* s = new QWidget(content);
        auto* v = new QVBoxLayout(s);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(8);
        v->addWidget(headline(title, s));
        value->setParent(s);
        v->addWidget(value);
        layout->addWidget(s);
    };
    auto mono = [&](const QString& text, const char* name) {
        auto* l = secondary(text, content, name, 0.8);
        // Thumbprints use an 8 pt DejaVu Sans Mono font, so the hex digits line up.
        l->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 8));
        return boxed(l);
    };
    auto notAvailable = [&](const char* name) {
        auto* l = secondary(translated("Not available"), content, name, 0.85);
        QFont f = l->font();
        f.setItalic(true);
        l->setFont(f);
        return l;
    };
    section(translated("Subject"), boxed(secondary(QString::fromStdString(c.subject), content, "subject", 0.85)));
    divider();
    section(translated("Issuer"),
        boxed(secondary(c.issuer.empty() ? translated("Self-signed") : QString::fromStdString(c.issuer), content,
            "issuerValue", 0.85)));
    divider();
    section(
        translated("Serial Number"), boxed(secondary(QString::fromStdString(c.serialNumber), content, "serial", 0.8)));
    divider();
    // An empty thumbprint shows an italic "Not available" instead of an empty box.
    section(translated("Thumbprint (SHA-1)"),
        c.thumbprint.empty() ? notAvailable("sha1") : mono(QString::fromStdString(c.thumbprint), "sha1"));
    divider();
    section(translated("Thumbprint (SHA-256)"),
        c.thumbprintSHA256.empty() ? notAvailable("sha256")
                                   : mono(groupPairs(QString::fromStdString(c.thumbprintSHA256)), "sha256"));
    divider();
    const bool valid = c.isValid(now);
    auto* validityRow = detailValidityRow(c, valid, content);
    layout->addWidget(validityRow);
    divider();
    // The key-usage section and its divider are skipped entirely when there are no basic usages.
    if (!c.keyUsage.empty()) {
        auto* usages = detailKeyUsages(c, box, content);
        section(translated("Key Usage"), usages);
        divider();
    }
    // The status box goes last, and the stretch after it keeps everything at the top of the scroll
    // area.
    auto* status = detailStatusBox(c, now, dark(this), content);
    layout->addWidget(status);
    layout->addStretch(1);
    scroll->setWidget(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

CertificateListView::CertificateListView(std::uint64_t sessionID, std::string tokenID,
    CertificateListViewModel::TokenCertificates tokens, CertificateListViewModel::VirtualCertificates virtuals,
    NotificationCenter& notifications, Now now, QWidget* parent)
    : QWidget(parent)
    , sessionID_(sessionID)
    , tokenID_(std::move(tokenID))
    , viewModel_(new CertificateListViewModel(std::move(tokens), std::move(virtuals), this))
    , now_(now ? std::move(now) : Now([] { return Clock::now(); }))
{
    setObjectName(QStringLiteral("certificateList"));
    pages_ = new QStackedWidget(this);
    auto* spinner = new QProgressBar;
    // A 0..0 range makes QProgressBar show a busy indicator with no percentage.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    loadingPage_ = centred(pages_, { spinner, secondary(translated("Loading certificates..."), nullptr) });
    auto* warn = makeLabel(QStringLiteral("⚠"), nullptr, nullptr, 2.0);
    paint(warn, Shade::orange);
    // Redraw finds this label by its object name to set the error text, so the name must stay
    // "errorMessage".
    auto* message = secondary(QString(), nullptr, "errorMessage");
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    errorPage_ = centred(pages_, { warn, headline(translated("Error"), nullptr), message });
    emptyPage_ = centred(pages_,
        { secondary(QStringLiteral("☰"), nullptr, nullptr, 2.0), headline(translated("No Certificates"), nullptr),
            secondary(translated("No certificates found on this token"), nullptr) });
    listPage_ = new QWidget(pages_);
    listLayout_ = new QHBoxLayout(listPage_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(0);
    list_ = new QListWidget(listPage_);
    // One width, so the rows are never laid out for a wider column than the one shown.
    list_->setFixedWidth(340);
    list_->setFrameShape(QFrame::NoFrame);
    // The filter watches the list's viewport for resizes; see eventFilter.
    list_->viewport()->installEventFilter(this);
    // A light tint keeps the row's own colours (badge, expiry line) readable when selected.
    list_->setStyleSheet(QStringLiteral("QListWidget::item:selected { background: rgba(0,122,255,0.22); }"
                                        "QListWidget::item:hover:!selected { background: rgba(128,128,128,0.1); }"));
    // Rows fit the column; long names are cut rather than scrolled.
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setResizeMode(QListView::Adjust);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    listLayout_->addWidget(list_);
    listLayout_->addWidget(hairline(Qt::Vertical, listPage_));
    for (auto* page : { loadingPage_, errorPage_, emptyPage_, listPage_ })
        pages_->addWidget(page);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(pages_);

    // Moving the current row stores that certificate and rebuilds the detail pane.
    connect(list_, &QListWidget::currentRowChanged, this, &CertificateListView::select);
    connect(
        list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { viewDetails(list_->row(item)); });
    connect(list_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // itemAt returns null over empty space, and row then gives -1, so no menu opens there.
        const int row = list_->row(list_->itemAt(at));
        if (row < 0)
            return;
        QMenu menu(this);
        // Each action captures the row index at the moment the menu opens.
        menu.addAction(translated("View Details"), this, [this, row] { viewDetails(row); });
        menu.addSeparator();
        menu.addAction(translated("Copy Subject"), this, [this, row] { copySubject(row); });
        menu.exec(list_->viewport()->mapToGlobal(at));
    });
    connect(viewModel_, &CertificateListViewModel::changed, this, &CertificateListView::redraw);
    // Any certificatesUpdated notification reloads the same session and token; the reload reaches
    // the screen through the model's changed signal.
    notifications.addObserver(Notifications::certificatesUpdated, this,
        [this](const Notification&) { viewModel_->load(sessionID_, tokenID_); });
    // Draws whatever state the new view model is in before any load is started.
    redraw();
}

bool CertificateListView::eventFilter(QObject* watched, QEvent* event)
{
    // A scroll bar coming or going changes the room; the rows follow it.
    if (watched == list_->viewport() && event->type() == QEvent::Resize)
        QMetaObject::invokeMethod(
            list_, [list = list_] { list->doItemsLayout(); }, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

void CertificateListView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Every show starts a fresh load, so reopening the view never shows stale certificates.
    viewModel_->load(sessionID_, tokenID_);
}

void CertificateListView::redraw()
{
    // Loading outranks an error, and an error outranks an empty result; only when none applies is
    // the list rebuilt.
    if (viewModel_->isLoading()) {
        state_ = State::loading;
        pages_->setCurrentWidget(loadingPage_);
        return;
    }
    if (const auto& error = viewModel_->errorMessage()) {
        state_ = State::error;
        errorPage_->findChild<QLabel*>(QStringLiteral("errorMessage"))->setText(QString::fromStdString(*error));
        pages_->setCurrentWidget(errorPage_);
        return;
    }
    if (viewModel_->certificates().empty()) {
        state_ = State::empty;
        pages_->setCurrentWidget(emptyPage_);
        return;
    }
    state_ = State::list;
    const TimePoint now = now_();
    // Blocks currentRowChanged while the list is cleared and refilled, so select is not called and
    // the stored selection is not replaced on the way.
    const QSignalBlocker quiet(list_);
    list_->clear();
    int selectedRow = -1;
    for (const auto& certificate : viewModel_->certificates()) {
        auto* item = new QListWidgetItem(list_);
        auto* row = new CertificateListRow(certificate, now);
        // A width of 1 keeps the item from asking for more than the fixed column; the height is
        // taken from the row's own size hint.
        item->setSizeHint(QSize(1, row->sizeHint().height()));
        list_->setItemWidget(item, row);
        // The stored selection is matched by equality against the new certificates; with no match
        // the row stays -1 and nothing is highlighted.
        if (selected_ && *selected_ == certificate)
            selectedRow = list_->row(item);
    }
    list_->setCurrentRow(selectedRow);
    // The detail pane is rebuilt for the stored selection even when no row matched it.
    showDetail();
    pages_->setCurrentWidget(listPage_);
}

void CertificateListView::showDetail()
{
    // The pane keeps the stored selection, as it was when chosen.
    if (detail_) {
        // The old pane is hidden at once but deleted only when control returns to the event loop.
        detail_->hide();
        detail_->deleteLater();
    }
    if (selected_) {
        // A selection shows the full panel at the current time; without one, a centred placeholder
        // prompts the user to pick a certificate.
        detail_ = new CertificateDetailPanel(*selected_, now_(), listPage_);
    } else {
        auto* icon = secondary(QStringLiteral("☰"), nullptr, nullptr, 3.0);
        detail_ = centred(listPage_,
            { icon, secondary(translated("Select a certificate"), nullptr),
                secondary(translated("Click on a certificate to view its details"), nullptr, nullptr, 0.85) },
            16);
        detail_->setObjectName(QStringLiteral("placeholder"));
    }
    // Added after the list and the hairline with stretch 1, so the pane takes all the width left
    // over from the 340 px column.
    listLayout_->addWidget(detail_, 1);
}

void CertificateListView::select(int row)
{
    const auto& certificates = viewModel_->certificates();
    // Rejects -1 and any index past the end, so clearing the list leaves the stored selection
    // untouched.
    if (row < 0 || row >= int(certificates.size()))
        return;
    // Keeps a copy of the certificate, not an index, so it survives list rebuilds.
    selected_ = certificates[std::size_t(row)];
    showDetail();
}

void CertificateListView::viewDetails(int row)
{
    const auto& certificates = viewModel_->certificates();
    // An out-of-range row does nothing; otherwise the shared controller replaces any detail window
    // already open.
    if (row >= 0 && row < int(certificates.size()))
        CertificateDetailWindowController::shared().showCertificateDetails(certificates[std::size_t(row)]);
}

void CertificateListView::copySubject(int row)
{
    const auto& certificates = viewModel_->certificates();
    if (row >= 0 && row < int(certificates.size()))
        QApplication::clipboard()->setText(QString::fromStdString(certificates[std::size_t(row)].subject));
}

} // namespace orvo

#include "moc_CertificateListWindow.cpp"
