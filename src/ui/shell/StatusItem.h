// The agent's place in the desktop's status area: a tray icon, when a tray host is running.
#pragma once

#include <QIcon>
#include <QMetaObject>
#include <QString>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace orvo
{

class StatusItem
{
public:
    virtual ~StatusItem() = default;
    // False while nothing can show the item (no tray host); it then shows nothing.
    virtual bool hasButton() const = 0;
    // False when no tray host can ever appear (no display): nobody needs to look for one.
    virtual bool mayGetButton() const { return true; }
    virtual void setImage(const QIcon& image) = 0;
    virtual void setToolTip(const QString& text) = 0;
    // The menu a click opens; the item does not own it.
    virtual void setMenu(QMenu* menu) = 0;
};

// A QSystemTrayIcon. The tray host is asked at each use, so an item made before the host started
// shows once it is there.
class TrayStatusItem : public StatusItem
{
public:
    TrayStatusItem();
    ~TrayStatusItem() override;

    bool hasButton() const override;
    bool mayGetButton() const override;
    void setImage(const QIcon& image) override;
    void setToolTip(const QString& text) override;
    void setMenu(QMenu* menu) override;

    QSystemTrayIcon& trayIcon() { return *tray_; }

private:
    void showWhenPossible() const;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QMetaObject::Connection clicks_;
};

} // namespace orvo
