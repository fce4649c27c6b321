/*
 * Holds what each manager screen shares: references to the view model and the language service,
 * translation of screen texts, a refresh hook tied to the model's changed signal, and a deferred
 * first focus when the screen is shown. Symbol resources are registered in the constructor, before
 * any part draws.
 */
#include "ui/virtual/VirtualTokenPage.h"

#include "app/VirtualTokenViewModel.h"
#include "l10n/LanguageService.h"
#include "ui/virtual/VirtualTokenParts.h"

#include <QTimer>

namespace orvo
{

VirtualTokenPage::VirtualTokenPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent)
    : QWidget(parent)
    , vm_(viewModel)
    , language_(language)
{
    VirtualTokenStyle::ensureResources();
}

QString VirtualTokenPage::text(std::string_view english) const
{
    return QString::fromStdString(language_.translate(english));
}

void VirtualTokenPage::follow(const std::function<void()>& refresh)
{
    // The page is the connection's context, so the connection ends when the page is destroyed.
    connect(&vm_, &VirtualTokenViewModel::changed, this, refresh);
    refresh();
}

QWidget* VirtualTokenPage::firstFocus() const
{
    return nullptr;
}

void VirtualTokenPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Once the shown screen has settled; by then the control may be hidden or off.
    QWidget* first = firstFocus();
    if (!first)
        return;
    // A zero-delay timer runs after showing settles. The control is the timer's context, so the
    // call is dropped if it is deleted first.
    QTimer::singleShot(0, first, [first] {
        if (first->isVisible() && first->isEnabled())
            first->setFocus(Qt::OtherFocusReason);
    });
}

} // namespace orvo
