// The log export's save dialog, notice and folder view as Qt widgets.
#pragma once

#include "platform/FileSaveChooser.h"

#include <QPointer>
#include <QWidget>

namespace orvo
{

class QtFileSaveChooser : public FileSaveChooser
{
public:
    // Dialogs are shown over the parent (none: free-standing windows). Must outlive its dialogs.
    explicit QtFileSaveChooser(QWidget* parent = nullptr);

    void chooseSaveLocation(const Request& request, Chosen done) override;
    void showNotice(const std::string& message, const std::string& informativeText) override;
    void revealFolder(const std::filesystem::path& folder) override;
    // A notice that names the file, its path selectable.
    void reportSaved(const std::filesystem::path& file) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace orvo
