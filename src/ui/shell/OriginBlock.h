// The lines of a dialog that say who asks: the origin whole (never elided), broken only after the
// dots of its host, the registrable domain in bold on a line of its own, and the punycode of a
// Unicode host below it. A label that could pass for another name is drawn in its punycode.
#pragma once

#include <QWidget>
#include <string>

class QLabel;

namespace orvo
{

class OriginBlock : public QWidget
{
public:
    // `room`: the widest line the dialog can give; lines are broken to fit it.
    OriginBlock(const std::string& origin, int room, QWidget* parent = nullptr);

    // The widest line as laid out; a dialog grows to it.
    int linesWidth() const { return linesWidth_; }
    // The registrable domain as drawn (empty when the origin has none): one bold run, never cut.
    const QString& registrableDomain() const { return registrableDomain_; }

private:
    int linesWidth_ = 0;
    QString registrableDomain_;
};

} // namespace orvo
