// The bank issuance form: the bank, phone and INN, the SMS code with its request button, the new
// PIN twice and the issue button, with a banner for each of the two requests.
#pragma once

#include "platform/KMSBank.h"
#include "ui/virtual/VirtualTokenPage.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Ui
{
class VirtualTokenIssuePage;
}

namespace orvo
{

class VirtualTokenIssuePage : public VirtualTokenFormPage<Ui::VirtualTokenIssuePage>
{
    Q_OBJECT
public:
    VirtualTokenIssuePage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent = nullptr);

    // Empties the five fields (the list's "Create via bank").
    void clearForm();

signals:
    // The issuance succeeded; the outcome is the view model's.
    void issued();

protected:
    // The form opens ready for typing in its first field.
    QWidget* firstFocus() const override;

private:
    void refresh();
    void requestOtp();
    void issue();
    // Takes away the form's complaint once the fields it was about are put right.
    void dropSolvedProblem();
    QCoro::Task<> runRequestOtp(std::string phone, std::string inn);
    QCoro::Task<> runIssue(std::string phone, std::string inn, std::string password, std::string pin);

    std::vector<KMSBank> banks_;
    // The form's complaint the banner shows, if it shows one (not a bank's answer).
    std::optional<std::string> shownProblem_;
};

} // namespace orvo
