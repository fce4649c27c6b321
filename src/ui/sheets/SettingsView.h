// The settings sheet: the API switch, the two ports (and the HTTPS one, shown), start, stop and restart of the servers,
// their state, the log export and the endpoint reference.
#pragma once

#include "app/SettingsSheetModel.h"
#include "app/ShownSettings.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QGroupBox;
class QVBoxLayout;

namespace orvo
{

class LogExporting;
class ShownSettingsModel;

class SettingsView : public QWidget
{
    Q_OBJECT
public:
    using Dismiss = std::function<void()>;
    SettingsView(HTTPServerService& http, WebSocketService& webSocket, LogExporting* logs, Dismiss dismiss,
        QWidget* parent = nullptr);

    SettingsSheetModel& model() { return *model_; }
    // The controls of the shown settings' server rows, by key; null for a key not shown so.
    QCheckBox* toggleOf(std::string_view key) const;
    QLineEdit* fieldOf(std::string_view key) const;
    QCheckBox* apiSwitch() const { return toggleOf(Settings::apiServerEnabled.key); }
    QCheckBox* autoStartSwitch() const { return toggleOf(Settings::autoStartAPI.key); }
    QLineEdit* httpPortField() const { return fieldOf(Settings::httpPort.key); }
    QLineEdit* wsPortField() const { return fieldOf(Settings::wsPort.key); }
    QPushButton* startButton() const { return start_; }
    QPushButton* stopButton() const { return stop_; }
    QPushButton* applyButton() const { return apply_; }
    QMessageBox* restartAlert() const { return alert_; }
    // The question Stop asks, while it is open.
    QMessageBox* stopQuestion() const { return stopQuestion_; }
    QPlainTextEdit* trustedOriginsField() const { return trusted_; }
    QPushButton* saveTrustedOriginsButton() const { return saveTrusted_; }
    QLabel* trustedOriginsMessage() const { return trustedMessage_; }
    // Opens the "Restart Required" question, as "Apply Port Changes" does.
    void askRestart();

protected:
    void changeEvent(QEvent* event) override;

private:
    // The constructor's parts, top to bottom.
    void addHeader(QVBoxLayout& outer);
    // One width for the captions of the ports and the status, at least 100, so that none is cut.
    int captionsWidth() const;
    void addAPIGroup(QVBoxLayout& column, QWidget* content);
    void addPortsGroup(QVBoxLayout& column, QWidget* content, int captionWidth);
    void addStatusGroup(QVBoxLayout& column, QWidget* content, int captionWidth);
    void addLogGroup(QVBoxLayout& column, QWidget* content, LogExporting* logs);
    void addSecurityGroup(QVBoxLayout& column, QWidget* content);
    // The shown settings' rows of a servers' group, in the table's order: a Flag a check box over
    // its note, a Number a field (or, shown only, its value) between its caption and its default.
    void addShownRows(ShownGroup group, QWidget* box, QVBoxLayout& layout, int captionWidth);
    void addShownToggle(std::size_t row, QWidget* box, QVBoxLayout& layout);
    void addShownNumber(std::size_t row, QWidget* box, QVBoxLayout& layout, int captionWidth);
    // The shown settings' controls in a group of their own, when the table has any.
    void addShownSettingsGroup(QVBoxLayout& column, QWidget* content);
    void addFooter(QVBoxLayout& outer);
    void connectControls();
    void showTrustedOrigins();

    void redraw();
    // The error texts, the warnings' notes and the endpoints' methods in inks that stay readable
    // (4.5:1) on the present background, light or dark.
    void paintInks();
    // The port typed in the field of a shown row: stored when within the row's range, else refused
    // with a message and the field given back the stored one.
    void commitPort(QLineEdit* field, std::size_t row);
    void commitTrustedOrigins();

    SettingsSheetModel* model_;
    ShownSettingsModel* shownSettings_;
    HTTPServerService& http_;
    WebSocketService& webSocket_;
    Dismiss dismiss_;
    struct ShownToggle {
        std::size_t row;
        QCheckBox* box;
    };
    // A field to type in, or the text of a number only shown.
    struct ShownNumber {
        std::size_t row;
        QLineEdit* field;
        QLabel* text;
    };
    std::vector<ShownToggle> toggles_;
    std::vector<ShownNumber> numbers_;
    QLabel* portMessage_;
    QPushButton* apply_;
    QLabel* httpStatus_;
    QLabel* httpsStatus_;
    QLabel* wsStatus_;
    QLabel* httpDot_;
    QLabel* httpsDot_;
    QLabel* wsDot_;
    QLabel* httpClients_;
    QLabel* httpsClients_;
    QLabel* wsClients_;
    QPushButton* start_;
    QPushButton* stop_;
    QLabel* starting_;
    QLabel* error_;
    QLabel* footer_;
    QGroupBox* ports_;
    QGroupBox* security_;
    QPointer<QMessageBox> alert_;
    QPointer<QMessageBox> stopQuestion_;
    QPlainTextEdit* trusted_;
    QPushButton* saveTrusted_;
    QLabel* trustedMessage_;
};

} // namespace orvo
