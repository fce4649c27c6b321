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

class TrayHostWatch;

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
// shows once it is there. Qt decides once per process whether its icons go to a StatusNotifier
// host, at the first icon made: outside X11 the icon is made only once `hosts` has seen such a
// host on the bus, since one made before would never show.
class TrayStatusItem : public StatusItem
{
public:
    explicit TrayStatusItem(const TrayHostWatch* hosts = nullptr);
    ~TrayStatusItem() override;

    bool hasButton() const override;
    bool mayGetButton() const override;
    void setImage(const QIcon& image) override;
    void setToolTip(const QString& text) override;
    void setMenu(QMenu* menu) override;

    // Null until made.
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }

private:
    // Makes the icon once a host may take it; false before.
    bool made() const;
    void showWhenPossible() const;
    const TrayHostWatch* hosts_;
    mutable std::unique_ptr<QSystemTrayIcon> tray_;
    // What the icon shows once it is made.
    QIcon image_;
    QString toolTip_;
    QMenu* menu_ = nullptr;
    mutable QMetaObject::Connection clicks_;
};

} // namespace orvo
