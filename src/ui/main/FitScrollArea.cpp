#include "ui/main/FitScrollArea.h"

#include "ui/main/ClassicStyle.h"

#include <QEvent>
#include <QLayout>
#include <QScrollBar>

namespace orvo
{

void focusOnlyWhenScrolling(QAbstractScrollArea* area)
{
    const auto follow = [area] {
        const bool scrolls = area->verticalScrollBar()->maximum() > 0 || area->horizontalScrollBar()->maximum() > 0;
        area->setFocusPolicy(scrolls ? Qt::TabFocus : Qt::NoFocus);
    };
    QObject::connect(area->verticalScrollBar(), &QScrollBar::rangeChanged, area, follow);
    QObject::connect(area->horizontalScrollBar(), &QScrollBar::rangeChanged, area, follow);
    follow();
}

void setVerticalOnly(QScrollArea* area)
{
    focusOnlyWhenScrolling(area);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

FitScrollArea::FitScrollArea(QWidget* parent)
    : QScrollArea(parent)
{
    setVerticalOnly(this);
    setProperty("classicRole", QStringLiteral("scroll"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

FitScrollArea* FitScrollArea::wrap(QWidget* content)
{
    QWidget* parent = content->parentWidget();
    auto* area = new FitScrollArea(parent);
    if (parent && parent->layout())
        delete parent->layout()->replaceWidget(content, area);
    area->setWidget(content);
    content->installEventFilter(area);
    return area;
}

int FitScrollArea::contentHeight() const
{
    const QWidget* content = widget();
    if (!content)
        return 0;
    // Wrapped texts need the width to know their height: the panel's, which the content gets
    // once laid out (before that the area's own width is still a guess).
    if (content->hasHeightForWidth())
        return content->heightForWidth(ClassicStyle::panelWidth);
    return content->sizeHint().height();
}

QSize FitScrollArea::sizeHint() const
{
    const QWidget* content = widget();
    return { content ? content->sizeHint().width() : 0, contentHeight() };
}

QSize FitScrollArea::minimumSizeHint() const
{
    return { 0, 0 };
}

bool FitScrollArea::eventFilter(QObject* watched, QEvent* event)
{
    // The content's wishes end at the viewport; pass them up so that the window can follow.
    if (watched == widget() && event->type() == QEvent::LayoutRequest)
        updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

} // namespace orvo

#include "moc_FitScrollArea.cpp"
