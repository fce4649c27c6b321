// The panel face: header with the status pill and the gear, the body showing the current
// route's screen, and the footer with the servers and the session action.
#pragma once

#include "app/ClassicRoute.h"

#include <QPointer>
#include <QWidget>
#include <memory>

namespace Ui
{
class ClassicPanelView;
}

namespace orvo
{

class ClassicPanelState;
class WindowActivation;
struct MainWindowServices;

class ClassicPanelView : public QWidget
{
    Q_OBJECT
public:
    // `guest` builds the guest panel. `activation` brings the window forward on the menu's
    // requests; it may be null.
    ClassicPanelView(
        const MainWindowServices& services, bool guest, WindowActivation* activation, QWidget* parent = nullptr);
    ~ClassicPanelView() override;

    ClassicPanelState& state() const { return *state_; }
    // The screen the body shows now.
    QWidget* screen() const { return screen_; }

signals:
    // "Exit" in the guest panel.
    void exitGuestRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showRoute(const ClassicRoute& route);
    QWidget* makeScreen(const ClassicRoute& route);
    void refreshHeader();
    void refreshFooter();

    std::unique_ptr<Ui::ClassicPanelView> ui_;
    const MainWindowServices& services_;
    ClassicPanelState* state_;
    QPointer<QWidget> screen_;
    // An Escape passed on to the screen that comes back up unhandled stops here.
    bool forwarding_ = false;
};

} // namespace orvo
