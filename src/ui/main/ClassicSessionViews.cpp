/*
 * Draws the session countdown two ways. ClassicSessionLine lays out a label with a colon, a
 * countdown in the digits font and a suffix on one row, and takes its text and color from
 * SessionCountdown on each showMoment. ClassicSessionRing keeps one progress fraction from
 * SessionCountdown::progress, repaints only when it changes, and paints a gray track with a
 * colored arc over it.
 */
#include "ui/main/ClassicSessionViews.h"

#include "app/SessionCountdown.h"
#include "ui/main/ScreenParts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace orvo
{

using ClassicStyle::Color;
using ClassicStyle::Tint;

ClassicSessionLine::ClassicSessionLine(const QString& label, const QString& suffix, QWidget* parent)
    : QWidget(parent)
    , countdown_(new TintedLabel(this))
{
    // The colon is added here, so callers pass the label without it.
    auto* name = new QLabel(label + u':', this);
    name->setFont(ClassicStyle::font(13));
    name->setProperty("tone", QStringLiteral("secondary"));
    countdown_->setObjectName(QStringLiteral("countdown"));
    countdown_->setFont(ClassicStyle::digitsFont(13, QFont::DemiBold));
    auto* tail = new QLabel(suffix, this);
    tail->setFont(ClassicStyle::font(13));
    tail->setProperty("tone", QStringLiteral("secondary"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(name);
    row->addWidget(countdown_);
    row->addWidget(tail);
    row->addStretch(1);
}

// Nothing is kept between calls: text and tint come from the two time points alone, red while the
// remaining time counts as critical, green otherwise.
void ClassicSessionLine::showMoment(TimePoint expiresAt, TimePoint now)
{
    const double remaining = SessionCountdown::remainingSeconds(expiresAt, now);
    countdown_->setText(QString::fromStdString(SessionCountdown::mmss(remaining)));
    countdown_->setTint(SessionCountdown::countdownIsCritical(remaining) ? Tint { Color::red } : Tint { Color::green });
}

QString ClassicSessionLine::countdown() const
{
    return countdown_->text();
}

Tint ClassicSessionLine::countdownTint() const
{
    return countdown_->tint();
}

ClassicSessionRing::ClassicSessionRing(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(44, 44);
}

void ClassicSessionRing::showMoment(
    std::optional<TimePoint> expiresAt, std::optional<double> totalSeconds, TimePoint now)
{
    const double progress = SessionCountdown::progress(expiresAt, totalSeconds, now);
    // An unchanged fraction schedules no repaint, so a tick that moves nothing costs no painting.
    if (progress == progress_)
        return;
    progress_ = progress;
    update();
}

Tint ClassicSessionRing::arcTint() const
{
    // Read from progress_, so the arc's color follows the last fraction shown.
    return SessionCountdown::ringIsCritical(progress_) ? Tint { Color::red } : Tint { Color::green };
}

void ClassicSessionRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by 2 on each side, half the 4 pixel pen, so the stroke stays inside the 44 by 44
    // widget.
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(ClassicStyle::color(Tint { Color::hairline }, this), 4));
    painter.drawEllipse(box);
    // At zero or less only the gray track is drawn.
    if (progress_ <= 0)
        return;
    // From the top, clockwise.
    painter.setPen(QPen(ClassicStyle::color(arcTint(), this), 4, Qt::SolidLine, Qt::RoundCap));
    // Qt's angles are sixteenths of a degree, counterclockwise when positive: the arc starts at 90
    // degrees and its span is negative to go clockwise. At progress 0.25 the span is -1440, a
    // quarter turn from twelve to three o'clock.
    painter.drawArc(box, 90 * 16, -qRound(progress_ * 360 * 16));
}

} // namespace orvo

#include "moc_ClassicSessionViews.cpp"
