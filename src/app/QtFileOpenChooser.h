// The import form's file dialog as a Qt widget.
#pragma once

#include "platform/FileOpenChooser.h"

#include <QPointer>
#include <QWidget>

namespace orvo
{

class QtFileOpenChooser : public FileOpenChooser
{
public:
    // The dialog is shown over the parent (none: a free-standing window).
    explicit QtFileOpenChooser(QWidget* parent = nullptr);

    void chooseFile(const Request& request, Chosen done) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace orvo
