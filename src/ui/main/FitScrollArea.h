// A frameless vertical scroll area as tall as its content wants, so that the window follows the
// content and scrolls only once the window is capped at the screen's height.
#pragma once

#include <QScrollArea>

namespace orvo
{

// Tab stops on the area only while it has something to scroll, which the arrows and Page Up/Down then
// do; otherwise a stop there would do nothing, and its controls are stops of their own.
void focusOnlyWhenScrolling(QAbstractScrollArea* area);
// Frameless, its content as wide as the area: texts wrap, and only up and down scrolls (a tab stop
// as above).
void setVerticalOnly(QScrollArea* area);

class FitScrollArea : public QScrollArea
{
    Q_OBJECT
public:
    explicit FitScrollArea(QWidget* parent = nullptr);

    // Puts `content` in the area in place of `content`'s spot in its parent's layout.
    static FitScrollArea* wrap(QWidget* content);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int contentHeight() const;
};

} // namespace orvo
