// The settings sheet's view model: the servers' control, starting with the stored ports the sheet
// edits, and the pages trusted without the dialogs.
#pragma once

#include "app/APIServerControl.h"

#include <optional>
#include <string>
#include <vector>

namespace orvo
{

class SettingsSheetModel : public APIServerControl
{
public:
    SettingsSheetModel(HTTPServerService& http, WebSocketService& webSocket, QObject* parent = nullptr);

    // "allowRemoteConnections": shown, not changed here.
    bool allowRemoteConnections() const;

    // "trustedOrigins": the pages that may sign without the agent's consent and PIN dialogs. Each
    // line of the text is one origin (scheme://host[:port]); blank lines are skipped. Stores the
    // canonical forms and answers nothing, or leaves the setting as it was and answers the first
    // line that is not an origin with the reason. Holds from the next request.
    std::vector<std::string> trustedOrigins() const;
    std::optional<std::string> setTrustedOrigins(const std::string& lines);
    // The first stored entry that is not an origin (written in the file by hand), with why: it
    // trusts nothing, and the sheet says so when it opens.
    std::optional<std::string> unusableTrustedOrigin() const;
};

} // namespace orvo
