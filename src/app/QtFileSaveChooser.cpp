/*
 * Shows the save dialog, warnings and a folder in the desktop's file manager, each over the parent
 * widget given at construction. The request's title, suggested name and optional message go into a
 * file dialog in save mode, and its answer reaches `done` through openAndAnswerOnce. Notices are
 * window-modal warning boxes that are opened without waiting for their answer.
 */
#include "app/QtFileSaveChooser.h"

#include "app/QtFileOpenChooser.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QUrl>
#include <memory>

namespace orvo
{

QtFileSaveChooser::QtFileSaveChooser(QWidget* parent)
    : parent_(parent)
{
}

void QtFileSaveChooser::chooseSaveLocation(const Request& request, Chosen done)
{
    // The built-in dialog (so that the message can sit under the file list), in the interface language.
    auto* dialog = newFileDialog(parent_, QString::fromStdString(request.title), QFileDialog::AcceptSave);
    dialog->selectFile(QString::fromStdString(request.suggestedName));
    // The message is added only when the dialog's layout is a grid. It takes a new row at the
    // bottom that spans all the columns; an empty message adds nothing.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()); grid && !request.message.empty()) {
        auto* label = new QLabel(QString::fromStdString(request.message), dialog);
        label->setWordWrap(true);
        grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
    }
    openAndAnswerOnce(dialog, std::move(done));
}

void QtFileSaveChooser::showNotice(const std::string& message, const std::string& informativeText)
{
    auto* box
        = new QMessageBox(QMessageBox::Warning, QString(), QString::fromStdString(message), QMessageBox::Ok, parent_);
    // Nothing keeps the box's pointer, so it deletes itself when closed; open() returns at once.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(QString::fromStdString(informativeText));
    box->open();
}

void QtFileSaveChooser::revealFolder(const std::filesystem::path& folder)
{
    // The folder path becomes a file URL, which the desktop opens with its default handler.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

} // namespace orvo
