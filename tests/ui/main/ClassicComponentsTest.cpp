// The shared parts and the style: symbols and flags, glyph, server dot, section header, the
// hover highlight, and the theme chosen for each appearance.
#include "ui/main/ClassicComponents.h"

#include "support/Contrast.h"
#include "ui/main/ClassicHover.h"
#include "ui/main/ScreenParts.h"
#include "ui/main/Symbols.h"

#include <QCursor>
#include <QEnterEvent>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

using ClassicStyle::Color;
using ClassicStyle::Theme;
using ClassicStyle::Tint;

// Every name in Symbols::all must resolve to a resource and render as a 24-pixel pixmap in the
// given tint. Every language must also have a flag picture. Fully opaque pixels must match the
// tint's RGB exactly. Partly transparent pixels are counted as ink but their colour is not
// compared.
TEST(Symbols, EverySymbolTheWindowDrawsHasAFileAndDrawsInItsTint)
{
    const QColor tint = ClassicStyle::color(Color::orange, Theme::light);
    for (const std::string_view name : Symbols::all) {
        SCOPED_TRACE(std::string(name));
        EXPECT_TRUE(Symbols::exists(name)) << Symbols::resourcePath(name).toStdString();
        const QImage image = Symbols::pixmap(name, 24, tint).toImage();
        ASSERT_FALSE(image.isNull());
        // inked counts every pixel with any alpha. More than 40 of them shows the symbol drew real
        // strokes, not an empty or near-empty image.
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                inked += pixel.alpha() > 0 ? 1 : 0;
                if (pixel.alpha() == 255) {
                    EXPECT_EQ(pixel.rgb(), tint.rgb());
                }
            }
        }
        EXPECT_GT(inked, 40);
    }
    // A name with no resource must report false, which shows exists() really checks the resource.
    EXPECT_FALSE(Symbols::exists("no.such.symbol"));
    for (const AppLanguage language : allLanguages) {
        EXPECT_TRUE(QFile::exists(Symbols::flagPath(language)))
            << "no picture src/ui/main/flags/" << languageRow(language).flagPicture << ".svg";
        const QImage flag = Symbols::flag(language, QSize(40, 20)).toImage();
        EXPECT_FALSE(flag.isNull());
        // At 40x20, (2,2) lies near the top edge and (2,17) near the bottom. A blank or
        // single-colour render gives equal colours there and fails.
        EXPECT_NE(flag.pixelColor(2, 2), flag.pixelColor(2, 17)) << "a flag, not a blank";
    }
}

TEST(ClassicGlyph, DrawsItsSymbolAtFortyFivePercentOfItsSize)
{
    // Each pair is a glyph size and its expected symbol point size, 0.45 of it: 44 × 0.45 = 19.8,
    // 60 × 0.45 = 27.0, 34 × 0.45 = 15.3. EXPECT_DOUBLE_EQ allows only a few ulps, so the computed
    // value must land on these.
    const std::pair<int, qreal> cases[] = { { 44, 19.8 }, { 60, 27.0 }, { 34, 15.3 } };
    for (const auto& [size, symbol] : cases) {
        ClassicGlyph glyph(Symbols::lockShieldFill, size);
        // The glyph is square: both sides equal the size given to the constructor.
        EXPECT_EQ(glyph.size(), QSize(size, size));
        EXPECT_DOUBLE_EQ(glyph.symbolPointSize(), symbol);
    }
}

TEST(ClassicServerDot, ShowsThePortAsPlainDigitsAndItsState)
{
    // A locale that groups thousands must not change the port.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    ClassicServerDot dot;
    dot.setName(QStringLiteral("HTTP"));
    // German groups thousands, so locale formatting would turn 6210 into "6.210". The expected
    // strings have no separator, so portText must format without the locale.
    const std::pair<int, const char*> cases[] = { { 6210, "6210" }, { 8181, "8181" }, { 13589, "13589" } };
    for (const auto& [port, digits] : cases) {
        dot.setPort(port);
        EXPECT_EQ(dot.portText(), QString::fromLatin1(digits));
    }
    // The lambda looks up the ColorDot child on every call, so it reads the tint left by the
    // latest setRunning.
    const auto dotTint = [&] { return dot.findChild<ColorDot*>()->tint(); };
    dot.setRunning(true);
    EXPECT_EQ(dotTint(), (Tint { Color::green }));
    dot.setRunning(false);
    // Running shows plain green. Stopped shows gray with a second value of 0.45. Tint is compared
    // with ==, so both fields must match.
    EXPECT_EQ(dotTint(), (Tint { Color::gray, 0.45 }));
    // The default locale is process-wide, so it is put back for the tests that follow. A failing
    // EXPECT does not leave the test, so this reset still runs when a check above fails.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

TEST(ClassicSectionHeader, ShowsItsTitleInCapitals)
{
    // The Cyrillic pair checks that upper-casing covers letters beyond ASCII. Both literals are
    // UTF-8, hence fromUtf8.
    const std::pair<const char*, const char*> cases[] = { { "Active", "ACTIVE" }, { "Сертификаты", "СЕРТИФИКАТЫ" } };
    for (const auto& [title, shown] : cases)
        EXPECT_EQ(ClassicSectionHeader(QString::fromUtf8(title)).text(), QString::fromUtf8(shown));
}

TEST(ClassicHover, EnteringAndLeavingShowAndHideTheHighlightAndTheHandCursor)
{
    QWidget window;
    QWidget target(&window);
    target.resize(80, 30);
    // attach returns the highlight widget, and of() must find that same widget again from the
    // target alone.
    ClassicHover* hover = ClassicHover::attach(&target, 6);
    window.show();
    ASSERT_EQ(ClassicHover::of(&target), hover);
    EXPECT_TRUE(hover->testAttribute(Qt::WA_TransparentForMouseEvents)) << "the highlight never takes clicks";

    // (40,15) is the centre of the 80x30 target. Its colour before hovering is the baseline: the
    // highlight must change it and leaving must restore it.
    const QColor before = target.grab().toImage().pixelColor(40, 15);
    // The enter event is sent straight to the target with every position at (10,10), inside it.
    // The test therefore needs no real pointer movement.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QCoreApplication::sendEvent(&target, &enter);
    EXPECT_TRUE(hover->isHovering());
    // WA_SetCursor is set when a cursor is set explicitly on the widget. Its presence shows the
    // hover gave the target its own cursor, not an inherited one.
    EXPECT_TRUE(target.testAttribute(Qt::WA_SetCursor));
    EXPECT_EQ(target.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_NE(target.grab().toImage().pixelColor(40, 15), before);

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&target, &leave);
    EXPECT_FALSE(hover->isHovering());
    EXPECT_FALSE(target.testAttribute(Qt::WA_SetCursor)) << "the cursor set on entering is taken back";
    EXPECT_EQ(target.grab().toImage().pixelColor(40, 15), before);
}

// A layout that moves a row (or the list holding it) away from a pointer that stays still sends
// no Leave: the highlight must still go, and stay where the pointer still is.
TEST(ClassicHover, GoesWhenARebuildMovesThePartFromUnderAStillPointer)
{
    // Each case changes the geometry or visibility of the list, the row or a sibling without
    // moving the pointer. It then states whether the pointer, still at window point (30,25),
    // should count as over the row.
    struct Case {
        const char* name;
        std::function<void(QWidget& list, QWidget& row, QWidget& other)> change;
        bool hovering;
    };
    // Tracing (30,25): the list moved to y=120 puts the row at y 130–160, so the pointer is off
    // it. The row moved to (10,60) covers y 60–90, off. Shrunk to 5x5 it reaches only (15,15),
    // off. Grown to 200x40 it covers (10,10)–(210,50), on. A list moved by (2,2) puts the row at
    // (12,12)–(132,42), on.
    const Case cases[] = {
        { "the list moves down", [](QWidget& list, QWidget&, QWidget&) { list.move(0, 120); }, false },
        { "the row moves within the list", [](QWidget&, QWidget& row, QWidget&) { row.move(10, 60); }, false },
        { "the row shrinks away", [](QWidget&, QWidget& row, QWidget&) { row.resize(5, 5); }, false },
        { "the list is hidden", [](QWidget& list, QWidget&, QWidget&) { list.hide(); }, false },
        { "the row grows under the pointer", [](QWidget&, QWidget& row, QWidget&) { row.resize(200, 40); }, true },
        { "a sibling moves", [](QWidget&, QWidget&, QWidget& other) { other.move(150, 150); }, true },
        { "the list moves a little", [](QWidget& list, QWidget&, QWidget&) { list.move(2, 2); }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case builds a fresh window, so no hover state carries over from the case before.
        QWidget window;
        window.setGeometry(0, 0, 300, 240);
        QWidget list(&window);
        list.setGeometry(0, 0, 300, 100);
        QWidget row(&list);
        row.setGeometry(10, 10, 120, 30);
        ClassicHover* hover = ClassicHover::attach(&row, 6);
        QWidget other(&window);
        other.setGeometry(150, 110, 40, 40);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The pointer first goes to (250,200), over no part of the row. It then moves to (30,25),
        // inside the row's rectangle (10,10)–(130,40), so the hover sees a genuine arrival from
        // outside. processEvents after each move delivers it before the check.
        QCursor::setPos(window.mapToGlobal(QPoint(250, 200)));
        QCoreApplication::processEvents();
        QCursor::setPos(window.mapToGlobal(QPoint(30, 25)));
        QCoreApplication::processEvents();
        ASSERT_TRUE(hover->isHovering()) << "the pointer came over the row";

        // After the change only events are processed. The pointer never moves, so the hover must
        // react to the geometry change itself.
        c.change(list, row, other);
        QCoreApplication::processEvents();
        EXPECT_EQ(hover->isHovering(), c.hovering);
        EXPECT_EQ(row.testAttribute(Qt::WA_SetCursor), c.hovering) << "the hand goes with the highlight";
    }
    // The pointer is parked off-screen so it rests over no widget of a later test.
    QCursor::setPos(QPoint(-100, -100));
    QCoreApplication::processEvents();
}

// Error texts read as well as body text needs (WCAG AA, 4.5:1) where they stand: on a card, in a
// banner under its red veil and in the login's error row, in both themes.
TEST(ClassicStyle, ErrorTextsAreReadableInBothThemes)
{
    // For each theme the window stacks three error texts: a tinted label inside a card, a banner's
    // own text, and a red-toned label inside a frame whose classicRole is errorRow.
    for (const Theme theme : { Theme::light, Theme::dark }) {
        SCOPED_TRACE(theme == Theme::dark ? "dark" : "light");
        QWidget window;
        window.setFixedWidth(ClassicStyle::panelWidth);
        ClassicStyle::apply(&window, theme);
        // The window fills its own background, so the pixels measured behind each text are the
        // theme's colours rather than an unpainted area.
        window.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&window);
        auto* card = new ClassicCard(&window);
        auto* onCard = new TintedLabel(
            QStringLiteral("Session error: CKR_SESSION_HANDLE_INVALID"), Tint { Color::errorText }, card);
        (new QVBoxLayout(card))->addWidget(onCard);
        column->addWidget(card);
        auto* banner = new ClassicBanner(Symbols::exclamationmarkTriangleFill, Color::red, &window);
        banner->setText(QStringLiteral("Wrong PIN. Attempts left: 2"));
        column->addWidget(banner);
        auto* row = new QFrame(&window);
        row->setProperty("classicRole", QStringLiteral("errorRow"));
        auto* inRow = new QLabel(QStringLiteral("Incorrect PIN"), row);
        setTone(inRow, "red");
        (new QVBoxLayout(row))->addWidget(inRow);
        column->addWidget(row);
        window.show();
        // Processing events lets the layouts and styles take effect before any pixels are
        // measured.
        QCoreApplication::processEvents();
        const std::pair<const char*, QWidget*> texts[] = {
            { "on a card", onCard },
            { "in a banner", banner->findChild<TintedLabel*>(QStringLiteral("bannerText")) },
            { "in the error row", inRow },
        };
        for (const auto& [where, text] : texts) {
            SCOPED_TRACE(where);
            ASSERT_TRUE(text);
            EXPECT_GE(drawnContrast(window, *text), 4.5);
        }
    }
}

// Each Case keeps a reference to one of the two palettes above. Both outlive the loop.
TEST(ClassicStyle, SystemFollowsThePaletteAndTheOthersForceTheirTheme)
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    QPalette light;
    light.setColor(QPalette::Window, QColor(236, 236, 236));
    struct Case {
        AppearancePreference preference;
        const QPalette& system;
        Theme theme;
    };
    // With the system preference, the palette's Window colour decides: (30,30,30) resolves to dark
    // and (236,236,236) to light. An explicit light or dark preference wins even against the
    // opposite palette.
    const Case cases[] = {
        { AppearancePreference::system, dark, Theme::dark },
        { AppearancePreference::system, light, Theme::light },
        { AppearancePreference::light, dark, Theme::light },
        { AppearancePreference::dark, light, Theme::dark },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.preference)));
        EXPECT_EQ(ClassicStyle::resolve(c.preference, c.system), c.theme);
    }
    // The panel background is a fixed RGB value in each theme, checked exactly.
    EXPECT_EQ(ClassicStyle::color(Color::panelBg, Theme::light), QColor(242, 242, 247));
    EXPECT_EQ(ClassicStyle::color(Color::panelBg, Theme::dark), QColor(28, 28, 31));
    EXPECT_FALSE(ClassicStyle::styleSheet(Theme::light).isEmpty());
    EXPECT_FALSE(ClassicStyle::styleSheet(Theme::dark).isEmpty());
}

TEST(ClassicStyle, DatesAndTimesFollowTheLocale)
{
    // The instant is built from a local wall-clock date and time and stored as milliseconds since
    // the epoch. The expected strings show that same wall-clock value, so formatting must also
    // work in local time.
    const QDateTime local(QDate(2024, 3, 5), QTime(14, 7));
    const TimePoint when = TimePoint(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
    struct Case {
        QLocale locale;
        const char* shortDate;
        const char* medium;
        const char* longDate;
    };
    // In both locales the short form follows the locale's own order. The medium and long forms put
    // the day before the month, even for US English.
    const Case cases[] = {
        { QLocale(QLocale::English, QLocale::UnitedStates), "3/5/24", "5 Mar 2024", "5 March 2024" },
        { QLocale(QLocale::Russian, QLocale::Russia), "05.03.2024", "5 мар. 2024", "5 марта 2024" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        using ClassicStyle::DateStyle;
        EXPECT_EQ(ClassicStyle::formatDate(when, DateStyle::shortDate, c.locale), QString::fromUtf8(c.shortDate));
        EXPECT_EQ(ClassicStyle::formatDate(when, DateStyle::medium, c.locale), QString::fromUtf8(c.medium));
        EXPECT_EQ(ClassicStyle::formatDate(when, DateStyle::longDate, c.locale), QString::fromUtf8(c.longDate));
        // The time is compared with the locale's own short time format, so the test does not
        // hard-code a 12- or 24-hour form.
        EXPECT_EQ(ClassicStyle::formatTime(when, c.locale), c.locale.toString(QTime(14, 7), QLocale::ShortFormat));
    }
}

} // namespace
} // namespace orvo::test
