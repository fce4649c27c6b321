#include "ui/main/ServerStopQuestion.h"

#include "app/ClassicAppInfo.h"
#include "l10n/LanguageService.h"
#include "ui/main/WarningQuestion.h"

namespace orvo
{

QMessageBox* askToStopServers(QWidget* parent, std::function<void()> stop)
{
    const QString question = LanguageService::text("Stop the servers?");
    return askWarning({ .name = "stopServersQuestion",
                          .actName = "confirmStopButton",
                          .keepName = "keepRunningButton",
                          .title = ClassicAppInfo::dialogTitle(question),
                          .text = question,
                          .detail = LanguageService::text(
                              "Pages in the browser cannot reach the agent until you start the servers again."),
                          .actTitle = LanguageService::text("Stop Servers"),
                          .actRole = QMessageBox::DestructiveRole },
        parent, [stop = std::move(stop)](bool acted) {
            if (acted && stop)
                stop();
        });
}

} // namespace orvo
