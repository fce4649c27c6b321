#include "ui/shell/StatusItem.h"

#include "platform/TrayHostWatch.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace orvo
{

TrayStatusItem::TrayStatusItem(const TrayHostWatch* hosts)
    : hosts_(hosts)
{
}

TrayStatusItem::~TrayStatusItem() = default;

bool TrayStatusItem::made() const
{
    if (tray_)
        return true;
    // X11 has trays of its own kind, which Qt looks for at each use; elsewhere only a
    // StatusNotifier host can show the icon.
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    if (!x11 && !(hosts_ && hosts_->present()))
        return false;
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setIcon(image_);
    tray_->setToolTip(toolTip_);
    tray_->setContextMenu(menu_);
    if (QMenu* menu = menu_) {
        // X11 trays open the context menu on the right button only; a left click opens it too.
        clicks_ = QObject::connect(
            tray_.get(), &QSystemTrayIcon::activated, menu, [menu](QSystemTrayIcon::ActivationReason why) {
                if (why == QSystemTrayIcon::Trigger && !menu->isVisible())
                    menu->popup(QCursor::pos());
            });
    }
    return true;
}

bool TrayStatusItem::hasButton() const
{
    if (!made() || !QSystemTrayIcon::isSystemTrayAvailable())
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
    if (tray_ && !tray_->isVisible() && !tray_->icon().isNull())
        tray_->show();
}

void TrayStatusItem::setImage(const QIcon& image)
{
    image_ = image;
    if (!tray_)
        return;
    tray_->setIcon(image);
    showWhenPossible();
}

void TrayStatusItem::setToolTip(const QString& text)
{
    toolTip_ = text;
    if (tray_)
        tray_->setToolTip(text);
}

void TrayStatusItem::setMenu(QMenu* menu)
{
    menu_ = menu;
    QObject::disconnect(clicks_);
    if (!tray_)
        return;
    // Made again with the new menu.
    tray_.reset();
    made();
}

} // namespace orvo
