// Rows of the wrapping tag layout.
#include "ui/sheets/FlowLayout.h"

#include <QLabel>
#include <QWidget>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

TEST(FlowLayout, Rows)
{
    struct Case {
        const char* name;
        std::vector<QSize> sizes;
        std::optional<int> width;
        std::vector<QPoint> positions;
        int height;
    };
    // clang-format off
    const Case cases[] = {
        { "two rows in 100", { { 50, 10 }, { 50, 10 } }, 100, { { 0, 0 }, { 0, 18 } }, 28 },
        { "one row in 108", { { 50, 10 }, { 50, 10 } }, 108, { { 0, 0 }, { 58, 0 } }, 10 },
        { "oversize first item overflows", { { 150, 10 }, { 20, 10 } }, 100, { { 0, 0 }, { 0, 18 } }, 28 },
        { "oversize later item moves then overflows", { { 20, 10 }, { 150, 12 } }, 100, { { 0, 0 }, { 0, 18 } }, 30 },
        { "top-aligned, tallest sets the row", { { 20, 30 }, { 20, 10 }, { 90, 5 } }, 100, { { 0, 0 }, { 28, 0 }, { 0, 38 } }, 43 },
        { "no width: one row", { { 500, 10 }, { 500, 10 } }, std::nullopt, { { 0, 0 }, { 508, 0 } }, 10 },
        { "empty", {}, 100, {}, 0 },
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With spacing 8, two 50-wide items need 50+8+50 = 108. They share a row in 108 but wrap
        // in 100, where the second row starts at 10+8 = 18 and the height is 28. An oversize item
        // gets its own row and overflows rather than being shrunk. The tallest item sets the row:
        // 30+8 = 38.
        const auto arrangement = FlowLayout::arrange(c.sizes, c.width, 8);
        EXPECT_EQ(arrangement.positions, c.positions);
        EXPECT_EQ(arrangement.size.height(), c.height);
        // The reported width is the given width, or `QWIDGETSIZE_MAX` when none is given.
        EXPECT_EQ(arrangement.size.width(), c.width.value_or(QWIDGETSIZE_MAX)) << "the whole width is reported";
    }
}

TEST(FlowLayout, PlacesWidgetsInItsRect)
{
    QWidget host;
    auto* layout = new FlowLayout(&host, 8);
    QLabel* labels[3];
    for (auto*& label : labels) {
        label = new QLabel(&host);
        label->setFixedSize(50, 10);
        layout->addWidget(label);
    }
    // Positions are offset by the rect's origin: the second label sits at 5+58 = 63, and the third
    // row at 7+18 = 25.
    layout->setGeometry(QRect(5, 7, 108, 100));
    EXPECT_EQ(labels[0]->geometry(), QRect(5, 7, 50, 10));
    EXPECT_EQ(labels[1]->geometry(), QRect(63, 7, 50, 10));
    EXPECT_EQ(labels[2]->geometry(), QRect(5, 25, 50, 10));
    // At 108, two labels fit in the first row and the third wraps, so the height is 10+8+10.
    EXPECT_EQ(layout->heightForWidth(108), 28);
}

} // namespace
} // namespace orvo::test
