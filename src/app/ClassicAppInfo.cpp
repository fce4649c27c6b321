#include "app/ClassicAppInfo.h"

#include "l10n/LanguageService.h"

#include <QCoreApplication>

namespace orvo::ClassicAppInfo
{

namespace
{

std::string textOr(const QVariant& entry, std::string_view fallback)
{
    if (entry.metaType() != QMetaType::fromType<QString>() || entry.toString().isEmpty())
        return std::string(fallback);
    return entry.toString().toStdString();
}

} // namespace

std::string versionFrom(const QVariant& entry)
{
    return textOr(entry, fallbackVersion);
}

std::string buildFrom(const QVariant& entry)
{
    return textOr(entry, fallbackBuild);
}

std::string version()
{
    return versionFrom(QCoreApplication::applicationVersion());
}

std::string build()
{
    const QCoreApplication* application = QCoreApplication::instance();
    return buildFrom(application ? application->property(buildNumberProperty) : QVariant());
}

QString dialogTitle(const QString& what)
{
    // The name first: a narrow title bar cuts the end, and it is the name that says whose window it
    // is. The product's name as the tray and the desktop write it, in every language.
    return QString::fromUtf8(name.data(), qsizetype(name.size())) + QStringLiteral(" \u2014 ") + what;
}

} // namespace orvo::ClassicAppInfo
