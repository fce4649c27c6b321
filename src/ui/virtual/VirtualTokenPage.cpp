#include "ui/virtual/VirtualTokenPage.h"

#include "l10n/LanguageService.h"

namespace orvo
{

VirtualTokenPage::VirtualTokenPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent)
    : QWidget(parent)
    , vm_(viewModel)
    , language_(language)
{
}

QString VirtualTokenPage::text(std::string_view english) const
{
    return QString::fromStdString(language_.translate(english));
}

} // namespace orvo
