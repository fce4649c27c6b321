// The manual request form: the ten subject fields of a new key pair and request, eight of them
// marked as required (the service checks them), and the generate button.
#pragma once

#include "ui/virtual/VirtualTokenPage.h"
#include "virtual/VirtualTokenService.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <string_view>

namespace Ui
{
class VirtualTokenCreatePage;
}

namespace orvo
{

class VirtualTokenField;

class VirtualTokenCreatePage : public VirtualTokenFormPage<Ui::VirtualTokenCreatePage>
{
    Q_OBJECT
public:
    VirtualTokenCreatePage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent = nullptr);

    // The subject as typed.
    VirtualTokenService::Draft draft() const;
    void setDraft(const VirtualTokenService::Draft& draft);
    // The field bound to a member of the draft.
    VirtualTokenField* field(std::string VirtualTokenService::Draft::*member) const;

signals:
    // A request was made and stored; it is the view model's last one.
    void created();

protected:
    // The form opens ready for typing in its first field.
    QWidget* firstFocus() const override;

private:
    void refresh();
    void generate();
    QCoro::Task<> runCreate(VirtualTokenService::Draft draft);
};

} // namespace orvo
