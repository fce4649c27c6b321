// Places its items left to right and wraps them into further rows, like words in a paragraph;
// items keep their size hints and are top-aligned in their row.
#pragma once

#include <QLayout>
#include <QList>
#include <QPoint>
#include <QSize>
#include <optional>
#include <vector>

namespace orvo
{

class FlowLayout : public QLayout
{
public:
    struct Arrangement {
        // Infinite width is reported as QWIDGETSIZE_MAX.
        QSize size;
        std::vector<QPoint> positions;
    };

    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 8);
    ~FlowLayout() override;

    // The rows for items of these sizes in `width` (none: unbounded). An item that does not fit
    // starts a new row unless it is the first of its row, where it overflows.
    static Arrangement arrange(const std::vector<QSize>& sizes, std::optional<int> width, int spacing);

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    Qt::Orientations expandingDirections() const override { return {}; }
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QSize> sizes() const;

    QList<QLayoutItem*> items_;
    int spacing_;
};

} // namespace orvo
