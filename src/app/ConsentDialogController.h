// The window that asks the user whether a page of an untrusted origin may go on, one at a time.
#pragma once

#include "server/common/OriginConsent.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>

namespace orvo
{

class ConsentDialogController : public QObject, public ConsentPrompt
{
    Q_OBJECT
public:
    explicit ConsentDialogController(QObject* parent = nullptr);
    ~ConsentDialogController() override;

    // Opens the window naming the origin and what it asks (or waits behind the open one);
    // true for "Allow", false for "Deny" or a closed window.
    QCoro::Task<bool> askConsent(ConsentRequest request) override;

    // The open window, or nullptr; its buttons are named "allowButton" and "denyButton".
    QMessageBox* currentWindow() const { return window_; }

signals:
    void dialogShown(QMessageBox* window);
    void answered();

private:
    QPointer<QMessageBox> window_;
    bool busy_ = false;
};

} // namespace orvo
