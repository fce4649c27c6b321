#include "ui/shell/StatusItem.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace orvo
{

TrayStatusItem::TrayStatusItem()
    : tray_(std::make_unique<QSystemTrayIcon>())
{
}

TrayStatusItem::~TrayStatusItem() = default;

bool TrayStatusItem::hasButton() const
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    showWhenPossible();
    return true;
}

bool TrayStatusItem::mayGetButton() const
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void TrayStatusItem::showWhenPossible() const
{
    // Showing needs an icon, or Qt warns and shows nothing.
    if (!tray_->isVisible() && !tray_->icon().isNull())
        tray_->show();
}

void TrayStatusItem::setImage(const QIcon& image)
{
    tray_->setIcon(image);
    showWhenPossible();
}

void TrayStatusItem::setToolTip(const QString& text)
{
    tray_->setToolTip(text);
}

void TrayStatusItem::setMenu(QMenu* menu)
{
    tray_->setContextMenu(menu);
    QObject::disconnect(clicks_);
    if (!menu)
        return;
    // X11 trays open the context menu on the right button only; a left click opens it too.
    clicks_ = QObject::connect(
        tray_.get(), &QSystemTrayIcon::activated, menu, [menu](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Trigger && !menu->isVisible())
                menu->popup(QCursor::pos());
        });
}

} // namespace orvo
