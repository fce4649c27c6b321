/*
 * Backs the settings sheet. Server control comes from APIServerControl, built over the stored
 * ports. The remote-connection flag and the trusted origins are read from AppConfig. Trusted
 * origins are written to the shared SettingsStore only after every line passes checkOrigin.
 */
#include "app/SettingsSheetModel.h"

#include "core/Origin.h"
#include "platform/AppConfig.h"
#include "platform/SettingsStore.h"

#include <QStringList>

namespace orvo
{

SettingsSheetModel::SettingsSheetModel(HTTPServerService& http, WebSocketService& webSocket, QObject* parent)
    : APIServerControl(http, webSocket, Ports::stored, parent)
{
}

bool SettingsSheetModel::allowRemoteConnections() const
{
    return AppConfig::allowRemoteConnections();
}

std::vector<std::string> SettingsSheetModel::trustedOrigins() const
{
    return AppConfig::trustedOrigins();
}

std::optional<std::string> SettingsSheetModel::unusableTrustedOrigin() const
{
    // Stops at the first entry for which checkOrigin gives no canonical form.
    for (const std::string& entry : AppConfig::trustedOrigins()) {
        const OriginCheck check = checkOrigin(entry);
        if (!check.canonical)
            return entry + ": " + check.problem;
    }
    return std::nullopt;
}

std::optional<std::string> SettingsSheetModel::setTrustedOrigins(const std::string& lines)
{
    QStringList origins;
    std::size_t start = 0;
    // `<=` runs once past the last newline so that a final line without one is read. For example,
    // "a\nb" yields "a" then "b". Text ending in '\n' yields an empty last line, which is skipped.
    while (start <= lines.size()) {
        const std::size_t end = std::min(lines.find('\n', start), lines.size());
        const std::string line = lines.substr(start, end - start);
        start = end + 1;
        // Lines of only spaces, tabs or carriage returns are skipped; other lines go to
        // checkOrigin as they are.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        const OriginCheck check = checkOrigin(line);
        // Nothing has been written yet, so returning here leaves the stored setting as it was.
        if (!check.canonical)
            return line + ": " + check.problem;
        // Duplicates are compared in canonical form, so two spellings of one origin are stored
        // once.
        if (!origins.contains(QString::fromStdString(*check.canonical)))
            origins.push_back(QString::fromStdString(*check.canonical));
    }
    // No origins at all removes the key rather than storing an empty list; blank or empty text
    // therefore clears the setting.
    if (origins.isEmpty())
        SettingsStore::shared().remove(Settings::trustedOrigins.key);
    else
        SettingsStore::shared().setValue(Settings::trustedOrigins.key, origins);
    emit changed();
    return std::nullopt;
}

} // namespace orvo
