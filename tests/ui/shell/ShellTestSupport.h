// The shell's tests: a login over the SoftHSM2 token of the test process, a status item that
// records what it shows, a gate that holds a coroutine until the test opens it, and notifications
// counted by name.
#pragma once

#include "platform/NotificationCenter.h"
#include "token/AuthenticationTestSupport.h"
#include "ui/shell/StatusItem.h"

#include <QCoro/QCoroSignal>
#include <QMenu>
#include <QObject>
#include <map>
#include <string>
#include <vector>

namespace orvo::test
{

class RecordingStatusItem : public StatusItem
{
public:
    bool hasButton() const override { return button; }
    bool mayGetButton() const override { return trayMayAppear; }
    void setImage(const QIcon& icon) override
    {
        image = icon;
        ++imagesSet;
    }
    void setToolTip(const QString& text) override { toolTip = text; }
    void setMenu(QMenu* attached) override { menu = attached; }

    bool button = true;
    bool trayMayAppear = true;
    QIcon image;
    QString toolTip;
    QMenu* menu = nullptr;
    int imagesSet = 0;
};

// Holds whoever awaits wait() until open().
class Gate : public QObject
{
    Q_OBJECT
public:
    QCoro::Task<> wait()
    {
        if (!isOpen)
            co_await qCoro(this, &Gate::opened);
    }
    void open()
    {
        isOpen = true;
        emit opened();
    }
    bool isOpen = false;

signals:
    void opened();
};

// Every named notification posted on the shared centre while it lives, in order.
class PostedNotifications
{
public:
    explicit PostedNotifications(std::vector<std::string_view> names)
    {
        for (const auto name : names)
            ids_.push_back(NotificationCenter::shared().addObserver(
                name, &context_, [this](const Notification& posted) { seen.push_back(posted); }));
    }
    ~PostedNotifications()
    {
        for (const auto id : ids_)
            NotificationCenter::shared().removeObserver(id);
    }
    std::size_t count(std::string_view name) const
    {
        return std::size_t(
            std::count_if(seen.begin(), seen.end(), [&](const Notification& posted) { return posted.name == name; }));
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        for (const auto& posted : seen)
            all.push_back(posted.name);
        return all;
    }

    std::vector<Notification> seen;

private:
    QObject context_;
    std::vector<NotificationCenter::ObserverID> ids_;
};

} // namespace orvo::test
