// The application's identity: glyph, name, version and build, maker, a one-line description and
// the rights line, with a way back home.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace orvo
{

class ClassicPanelState;
class ClassicScreenHeader;
class LanguageService;

class ClassicAboutScreen : public QWidget
{
    Q_OBJECT
public:
    ClassicAboutScreen(const LanguageService& language, ClassicPanelState& panel, QWidget* parent = nullptr);

    ClassicScreenHeader* header() const { return header_; }
    QPushButton* closeButton() const { return close_; }
    QString versionLine() const;
    QString description() const;

private:
    ClassicScreenHeader* header_;
    QLabel* version_;
    QLabel* description_;
    QPushButton* close_;
};

} // namespace orvo
