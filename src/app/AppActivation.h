// How the agent shows on the desktop: as a regular application with its window in the task bar, or
// only as the status item; and bringing its main window forward.
#pragma once

#include <QObject>
#include <functional>

namespace orvo
{

enum class ActivationPolicy { regular, accessory };

class AppActivation : public QObject
{
    Q_OBJECT
public:
    // Brings the first main window forward and answers whether there was one.
    using WindowRaiser = std::function<bool()>;

    // The composition root hands in the desktop's raiser (ui/shell/MainWindowRaiser.h); without one
    // there is no window to bring forward.
    explicit AppActivation(WindowRaiser raiser = {}, QObject* parent = nullptr);

    ActivationPolicy policy() const { return policy_; }
    void setPolicy(ActivationPolicy policy);

    // Does nothing when the application has no main window.
    bool activateFirstWindow();

signals:
    void policyChanged(orvo::ActivationPolicy policy);
    void windowActivated();

private:
    WindowRaiser raiser_;
    ActivationPolicy policy_ = ActivationPolicy::regular;
};

} // namespace orvo
