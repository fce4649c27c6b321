#include "ui/shell/OriginBlock.h"

#include "core/OriginDisplay.h"
#include "l10n/LanguageService.h"

#include <QFontMetrics>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

namespace orvo
{

namespace
{

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Text that stays together on a line: a host label with its dot, and what is glued to it (the
// scheme before the first, the port after the last).
struct Run {
    QString text;
    bool bold = false;
};
struct Atom {
    std::vector<Run> runs;
    bool startsLine = false; // the registrable domain begins a line of its own
};

int widthOf(const Atom& atom, const QFontMetrics& normal, const QFontMetrics& bold)
{
    int width = 0;
    for (const Run& run : atom.runs)
        width += (run.bold ? bold : normal).horizontalAdvance(run.text);
    return width;
}

// Greedy lines of at most `room` pixels, never breaking an atom unless it alone is wider: such an
// atom (a label longer than the screen) is broken between its characters, still never elided.
std::vector<Atom> packLines(std::vector<Atom> atoms, const QFontMetrics& normal, const QFontMetrics& bold, int room)
{
    std::vector<Atom> split;
    for (Atom& atom : atoms) {
        if (widthOf(atom, normal, bold) <= room) {
            split.push_back(std::move(atom));
            continue;
        }
        bool first = true;
        for (const Run& run : atom.runs) {
            for (const QChar c : run.text) {
                split.push_back(Atom { { Run { QString(c), run.bold } }, first && atom.startsLine });
                first = false;
            }
        }
    }
    std::vector<Atom> lines;
    int used = 0;
    for (Atom& atom : split) {
        const int width = widthOf(atom, normal, bold);
        if (lines.empty() || atom.startsLine || used + width > room) {
            lines.push_back(Atom {});
            used = 0;
        }
        for (Run& run : atom.runs) {
            Atom& line = lines.back();
            if (!line.runs.empty() && line.runs.back().bold == run.bold)
                line.runs.back().text += run.text;
            else
                line.runs.push_back(std::move(run));
        }
        used += width;
    }
    return lines;
}

QString html(const std::vector<Atom>& lines)
{
    QStringList rendered;
    for (const Atom& line : lines) {
        QString text;
        for (const Run& run : line.runs)
            text += run.bold ? "<b>" + run.text.toHtmlEscaped() + "</b>" : run.text.toHtmlEscaped();
        rendered << text;
    }
    // Left to right whatever script a label is in, so that its parts keep their order.
    return "<p dir=\"ltr\" align=\"center\" style=\"white-space:pre; margin:0\">" + rendered.join("<br>") + "</p>";
}

int widestLine(const std::vector<Atom>& lines, const QFontMetrics& normal, const QFontMetrics& bold)
{
    int widest = 0;
    for (const Atom& line : lines)
        widest = std::max(widest, widthOf(line, normal, bold));
    return widest;
}

bool hasRightToLeft(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const QChar::Direction direction = c.direction();
        return direction == QChar::DirR || direction == QChar::DirAL;
    });
}

// A right-to-left label is isolated (FSI..PDI) so that it cannot pull its neighbours' dots and
// letters into its own order: the host reads label by label, left to right, as sent.
QString isolatedPiece(const std::string& piece)
{
    QString text = fromUtf8(piece);
    if (!hasRightToLeft(text))
        return text;
    const bool dot = text.endsWith(QChar('.'));
    if (dot)
        text.chop(1);
    return QChar(0x2068) + text + QChar(0x2069) + (dot ? QStringLiteral(".") : QString());
}

std::vector<Atom> hostAtoms(const std::string& host, bool bold)
{
    std::vector<Atom> atoms;
    for (const std::string& piece : hostPieces(host)) {
        if (!piece.empty())
            atoms.push_back(Atom { { Run { isolatedPiece(piece), bold } } });
    }
    return atoms;
}

QLabel* linesLabel(const QString& name, int pixelSize)
{
    auto* label = new QLabel;
    label->setObjectName(name);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(false);
    label->setAlignment(Qt::AlignCenter);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Selectable, yet never the keyboard's: a click on the origin leaves it in the PIN field, where
    // the person goes on typing.
    label->setFocusPolicy(Qt::NoFocus);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    return label;
}

// The origin as drawn: pieces that stay on one line, the deciding part of a host in bold.
std::vector<Atom> originAtoms(const OriginDisplay& shown, const std::string& origin, QString& registrableDomain)
{
    using Kind = OriginDisplay::Kind;
    std::vector<Atom> atoms;
    switch (shown.kind) {
    case Kind::site:
    case Kind::address:
    case Kind::localName: {
        // The part before the registrable domain in plain letters; the deciding part in bold. A
        // host without a registrable domain (an address, localhost) is the deciding part whole.
        const bool site = shown.kind == Kind::site;
        atoms = hostAtoms(site ? shown.subdomain : std::string(), false);
        std::vector<Atom> deciding = hostAtoms(site ? shown.registrableDomain : shown.host, true);
        if (!atoms.empty())
            deciding.front().startsLine = true;
        atoms.insert(atoms.end(), deciding.begin(), deciding.end());
        atoms.front().runs.insert(atoms.front().runs.begin(), Run { fromUtf8(shown.scheme) + "://", false });
        if (!shown.port.empty())
            atoms.back().runs.push_back(Run { ":" + fromUtf8(shown.port), false });
        registrableDomain = fromUtf8(site ? shown.registrableDomain : shown.host);
        break;
    }
    case Kind::opaque:
        atoms.push_back(Atom { { Run { LanguageService::text("A page with no address (null)"), true } } });
        break;
    case Kind::unreadable:
        // Not an origin a browser sends: shown as it came, letter by letter where it must break.
        for (const QChar c : fromUtf8(origin))
            atoms.push_back(Atom { { Run { QString(c), false } } });
        break;
    }
    return atoms;
}

} // namespace

OriginBlock::OriginBlock(const std::string& origin, int room, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("originBlock"));
    const OriginDisplay shown = describeOrigin(origin);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    auto* label = linesLabel(QStringLiteral("originLabel"), 13);
    QFont boldFont = label->font();
    boldFont.setBold(true);
    const QFontMetrics normal(label->font());
    const QFontMetrics bold(boldFont);

    using Kind = OriginDisplay::Kind;
    std::vector<Atom> atoms = originAtoms(shown, origin, registrableDomain_);
    const std::vector<Atom> lines = packLines(std::move(atoms), normal, bold, room);
    label->setText(html(lines));
    // What the label asks for, which may round a pixel above the measured letters.
    linesWidth_ = std::max(widestLine(lines, normal, bold), label->sizeHint().width());
    // A screen reader speaks the host as it is drawn: a lookalike in its punycode.
    const bool named = shown.kind == Kind::site || shown.kind == Kind::address || shown.kind == Kind::localName;
    label->setAccessibleName(named
            ? fromUtf8(shown.scheme + "://" + shown.host + (shown.port.empty() ? "" : ":" + shown.port))
            : shown.kind == Kind::opaque ? LanguageService::text("A page with no address (null)")
                                         : fromUtf8(origin));
    column->addWidget(label);

    // A page that came over plain http could have been changed on its way: say so under its name,
    // whether a site, a name of the local network or an address names it; only a page of this
    // computer itself never crossed the network.
    if (shown.scheme == "http" && named && !shown.onThisComputer()) {
        auto* plain = new QLabel(LanguageService::text("Not encrypted: the page came over http://"));
        plain->setObjectName(QStringLiteral("originNotEncryptedLabel"));
        plain->setAlignment(Qt::AlignCenter);
        plain->setWordWrap(true);
        QFont font = plain->font();
        font.setPixelSize(11);
        font.setBold(true);
        plain->setFont(font);
        column->addWidget(plain);
    }

    if (shown.hasPunycode()) {
        auto* puny = linesLabel(QStringLiteral("originPunycodeLabel"), 11);
        const QFontMetrics small(puny->font());
        std::vector<Atom> ascii = hostAtoms(shown.asciiHost, false);
        ascii.front().runs.insert(ascii.front().runs.begin(), Run { QStringLiteral("("), false });
        ascii.back().runs.push_back(Run { QStringLiteral(")"), false });
        const std::vector<Atom> asciiLines = packLines(std::move(ascii), small, small, room);
        puny->setText(html(asciiLines));
        puny->setAccessibleName(fromUtf8(shown.asciiHost));
        linesWidth_ = std::max({ linesWidth_, widestLine(asciiLines, small, small), puny->sizeHint().width() });
        column->addWidget(puny);
    }
}

} // namespace orvo
