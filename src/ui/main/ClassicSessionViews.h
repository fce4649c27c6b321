// The home screen's session countdown: a line ("Session: 04:59 left") and a ring that empties as
// the time-out nears. Both show the moment their owner hands them; the owner ticks once a second.
#pragma once

#include "core/Models.h"
#include "ui/main/ClassicStyle.h"

#include <QWidget>
#include <optional>

namespace orvo
{

class TintedLabel;

class ClassicSessionLine : public QWidget
{
    Q_OBJECT
public:
    ClassicSessionLine(const QString& label, const QString& suffix, QWidget* parent = nullptr);
    void showMoment(TimePoint expiresAt, TimePoint now);

    QString countdown() const;
    ClassicStyle::Tint countdownTint() const;

private:
    TintedLabel* countdown_;
};

class ClassicSessionRing : public QWidget
{
    Q_OBJECT
public:
    explicit ClassicSessionRing(QWidget* parent = nullptr);
    // The gray track alone without a time-out.
    void showMoment(std::optional<TimePoint> expiresAt, std::optional<double> totalSeconds, TimePoint now);

    double progress() const { return progress_; }
    ClassicStyle::Tint arcTint() const;

    QSize sizeHint() const override { return { 44, 44 }; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double progress_ = 0;
};

} // namespace orvo
