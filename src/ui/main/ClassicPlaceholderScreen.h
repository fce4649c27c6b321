// The body of a route whose screen the window does not have yet: its title with a way back.
#pragma once

#include <QWidget>

namespace orvo
{

class ClassicScreenHeader;

class ClassicPlaceholderScreen : public QWidget
{
    Q_OBJECT
public:
    explicit ClassicPlaceholderScreen(const QString& title, QWidget* parent = nullptr);
    ClassicScreenHeader* header() const { return header_; }

signals:
    void back();

private:
    ClassicScreenHeader* header_;
};

} // namespace orvo
