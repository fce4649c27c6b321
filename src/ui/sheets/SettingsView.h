// The settings sheet: the API switch, the two ports, start, stop and restart of the servers,
// their state, the log export and the endpoint reference.
#pragma once

#include "app/SettingsSheetModel.h"

#include <QWidget>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QGroupBox;
class QMessageBox;

namespace orvo
{

class LogExporting;

class SettingsView : public QWidget
{
    Q_OBJECT
public:
    using Dismiss = std::function<void()>;
    SettingsView(HTTPServerService& http, WebSocketService& webSocket, LogExporting* logs, Dismiss dismiss,
        QWidget* parent = nullptr);

    SettingsSheetModel& model() { return *model_; }
    QCheckBox* apiSwitch() const { return api_; }
    QCheckBox* autoStartSwitch() const { return autoStart_; }
    QLineEdit* httpPortField() const { return httpPort_; }
    QLineEdit* wsPortField() const { return wsPort_; }
    QPushButton* startButton() const { return start_; }
    QPushButton* stopButton() const { return stop_; }
    QPushButton* applyButton() const { return apply_; }
    QMessageBox* restartAlert() const { return alert_; }
    // Opens the "Restart Required" question, as "Apply Port Changes" does.
    void askRestart();

protected:
    void changeEvent(QEvent* event) override;

private:
    void redraw();
    // The error texts in the red that stays readable on the present background.
    void paintErrors();
    void commitPort(QLineEdit* field, bool http);

    SettingsSheetModel* model_;
    HTTPServerService& http_;
    WebSocketService& webSocket_;
    Dismiss dismiss_;
    QCheckBox* api_;
    QCheckBox* autoStart_;
    QCheckBox* remote_;
    QLineEdit* httpPort_;
    QLineEdit* wsPort_;
    QLabel* portMessage_;
    QPushButton* apply_;
    QLabel* httpStatus_;
    QLabel* wsStatus_;
    QLabel* httpDot_;
    QLabel* wsDot_;
    QLabel* httpClients_;
    QLabel* wsClients_;
    QPushButton* start_;
    QPushButton* stop_;
    QLabel* starting_;
    QLabel* error_;
    QLabel* footer_;
    QGroupBox* ports_;
    QGroupBox* security_;
    QMessageBox* alert_ = nullptr;
};

} // namespace orvo
