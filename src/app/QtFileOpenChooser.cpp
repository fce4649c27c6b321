#include "app/QtFileOpenChooser.h"

#include <QFileDialog>
#include <QStringList>

namespace orvo
{

QtFileOpenChooser::QtFileOpenChooser(QWidget* parent)
    : parent_(parent)
{
}

QString QtFileOpenChooser::nameFilter(const std::vector<std::string>& extensions)
{
    QStringList patterns;
    for (const std::string& extension : extensions) {
        QString pattern = QStringLiteral("*.");
        for (const QChar c : QString::fromStdString(extension)) {
            if (c.isLetter())
                pattern += u'[' + c.toLower() + c.toUpper() + u']';
            else
                pattern += c;
        }
        patterns << pattern;
    }
    return patterns.join(u' ');
}

void QtFileOpenChooser::chooseFile(const Request& request, Chosen done)
{
    auto* dialog = new QFileDialog(parent_.data());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QString::fromStdString(request.message));
    dialog->setLabelText(QFileDialog::Accept, QObject::tr("Open"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(nameFilter(request.extensions));
    dialog->setWindowModality(Qt::WindowModal);
    // One answer, whichever way the dialog ends.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [done, answered](const QString& file) {
        *answered = true;
        done(std::filesystem::path(file.toStdString()));
    });
    QObject::connect(dialog, &QDialog::finished, dialog, [done, answered](int) {
        if (!*answered) {
            *answered = true;
            done(std::nullopt);
        }
    });
    dialog->open();
}

} // namespace orvo
