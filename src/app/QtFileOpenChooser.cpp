#include "app/QtFileOpenChooser.h"

#include <QDir>
#include <QFileDialog>
#include <memory>

namespace orvo
{

QtFileOpenChooser::QtFileOpenChooser(QWidget* parent)
    : parent_(parent)
{
}

void QtFileOpenChooser::chooseFile(const Request& request, Chosen done)
{
    auto* dialog = new QFileDialog(parent_, QString::fromStdString(request.message));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setDirectory(QDir::homePath());
    if (!request.extensions.empty()) {
        // File names on Linux keep their case: "CERT.PFX" must show too.
        QStringList patterns;
        for (const auto& extension : request.extensions) {
            const QString e = QString::fromStdString(extension);
            patterns << QStringLiteral("*.") + e.toLower() << QStringLiteral("*.") + e.toUpper();
        }
        dialog->setNameFilter(QStringLiteral("(%1)").arg(patterns.join(QLatin1Char(' '))));
    }
    auto callback = std::make_shared<Chosen>(std::move(done));
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, callback](int result) {
        if (!*callback)
            return;
        auto chosen = std::move(*callback);
        *callback = nullptr;
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty())
            chosen(std::filesystem::path(files.front().toStdString()));
        else
            chosen(std::nullopt);
    });
    dialog->open();
}

} // namespace orvo
