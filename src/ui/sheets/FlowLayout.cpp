/*
 * A wrapping QLayout whose geometry comes from the static arrange, fed with the items' size hints:
 * heightForWidth and minimumSize read its height, and setGeometry reads its positions. sizeHint
 * instead reports all items on one row and leaves the height to heightForWidth. The layout owns
 * the items added to it and deletes them in its destructor.
 */
#include "ui/sheets/FlowLayout.h"

#include <QWidget>
#include <algorithm>

namespace orvo
{

FlowLayout::FlowLayout(QWidget* parent, int spacing)
    : QLayout(parent)
    , spacing_(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    // takeAt returns null once the list is empty, which ends the loop. Deleting a layout item does
    // not delete its widget, which stays with its parent widget.
    while (auto* item = takeAt(0))
        delete item;
}

FlowLayout::Arrangement FlowLayout::arrange(const std::vector<QSize>& sizes, std::optional<int> width, int spacing)
{
    Arrangement result;
    // The running sums are long long so that adding many widths cannot overflow int before the
    // final casts.
    long long x = 0, y = 0, rowHeight = 0;
    for (const QSize& size : sizes) {
        // The x > 0 test keeps an oversized item at the start of its own row instead of leaving an
        // empty row. Example: width 100, spacing 8 and two items 60 wide put the second at y =
        // first height + 8.
        if (x > 0 && width && x + size.width() > *width) {
            y += rowHeight + spacing;
            x = 0;
            rowHeight = 0;
        }
        result.positions.emplace_back(int(x), int(y));
        x += size.width() + spacing;
        rowHeight = std::max<long long>(rowHeight, size.height());
    }
    // The height has no trailing spacing, and an empty list gives 0.
    result.size = QSize(width.value_or(QWIDGETSIZE_MAX), int(y + rowHeight));
    return result;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    items_.append(item);
}

int FlowLayout::count() const
{
    return int(items_.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    // QList::value returns null when the index is out of range, which is how QLayout callers find
    // the end of the items.
    return items_.value(index);
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

std::vector<QSize> FlowLayout::sizes() const
{
    std::vector<QSize> out;
    for (const auto* item : items_)
        out.push_back(item->sizeHint());
    return out;
}

QSize FlowLayout::sizeHint() const
{
    // One row when unconstrained; the height follows the width through heightForWidth.
    const auto all = sizes();
    int w = 0, h = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        w += all[i].width() + (i ? spacing_ : 0);
        h = std::max(h, all[i].height());
    }
    return { w, h };
}

QSize FlowLayout::minimumSize() const
{
    int w = 0;
    for (const auto& size : sizes())
        w = std::max(w, size.width());
    // The widest single item sets the minimum width, because every item must fit on some row. The
    // height is whatever that width needs.
    return { w, heightForWidth(w) };
}

int FlowLayout::heightForWidth(int width) const
{
    return arrange(sizes(), width, spacing_).size.height();
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    const auto all = sizes();
    // The contents margins are zero, so rect is used directly. Items keep their size hints and are
    // offset by the rect's top-left corner.
    const auto arrangement = arrange(all, rect.width(), spacing_);
    for (int i = 0; i < items_.size(); ++i)
        items_[i]->setGeometry(QRect(rect.topLeft() + arrangement.positions[std::size_t(i)], all[std::size_t(i)]));
}

} // namespace orvo
