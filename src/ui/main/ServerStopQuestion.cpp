/*
 * Builds the stop-servers question from translated texts and hands it to the shared `ask` helper,
 * wrapping `stop` so it runs only on the act's answer.
 */
#include "ui/main/ServerStopQuestion.h"

#include "l10n/LanguageService.h"
#include "ui/shell/QuestionDialog.h"

namespace orvo
{

QMessageBox* askToStopServers(QWidget* parent, std::function<void()> stop)
{
    return ask({ .name = "stopServersQuestion",
                   .actName = "confirmStopButton",
                   .keepName = "keepRunningButton",
                   .title = LanguageService::text("Stop the servers?"),
                   .text = LanguageService::text(
                       "Pages in the browser cannot reach the agent until you start the servers again."),
                   .actTitle = LanguageService::text("Stop Servers"),
                   .actRole = QMessageBox::DestructiveRole,
                   .keepTitle = LanguageService::text("Cancel") },
        parent, [stop = std::move(stop)](bool acted) {
            // An empty std::function is skipped rather than called, since calling one throws
            // std::bad_function_call.
            if (acted && stop)
                stop();
        });
}

} // namespace orvo
