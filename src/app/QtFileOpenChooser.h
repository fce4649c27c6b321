// The open dialog as a Qt widget, its filter matching extensions in any letter case.
#pragma once

#include "platform/FileOpenChooser.h"

#include <QPointer>
#include <QString>
#include <QWidget>

namespace orvo
{

class QtFileOpenChooser : public FileOpenChooser
{
public:
    // The dialog is shown over the parent (none: a free-standing window).
    explicit QtFileOpenChooser(QWidget* parent = nullptr);

    void chooseFile(const Request& request, Chosen done) override;

    // "*.[pP][eE][mM] *.[dD][eE][rR]": Linux file names are case-sensitive, filters too.
    static QString nameFilter(const std::vector<std::string>& extensions);

private:
    QPointer<QWidget> parent_;
};

} // namespace orvo
