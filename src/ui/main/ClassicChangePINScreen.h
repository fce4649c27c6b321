// The panel's change-PIN route: a live checklist of the PIN rules, the current, new and repeated
// PIN with outlines that follow them, the view model's messages and the change button.
#pragma once

#include "app/PINChecklist.h"

#include <QPointer>
#include <QWidget>
#include <array>
#include <memory>

class QLabel;

namespace orvo
{

class AuthenticationService;
class ChangePINViewModel;
class ClassicBanner;
class ClassicPanelState;
class ClassicPrimaryButton;
class ClassicScreenHeader;
class ClassicSecureField;
class SymbolView;
class TintedLabel;
struct MainWindowServices;

class ClassicChangePINScreen : public QWidget
{
    Q_OBJECT
public:
    ClassicChangePINScreen(const MainWindowServices& services, ClassicPanelState& panel, QWidget* parent = nullptr);
    ~ClassicChangePINScreen() override;

    ChangePINViewModel& viewModel() const;
    ClassicScreenHeader* header() const { return header_; }
    // Whether each checklist row shows as met, in order.
    std::array<bool, 5> checklist() const;
    // The outlines the new-PIN and confirmation fields are drawn with.
    PINChecklist::Outline newOutline() const { return newOutline_; }
    PINChecklist::Outline confirmOutline() const { return confirmOutline_; }
    ClassicSecureField* currentField() const { return current_; }
    ClassicSecureField* newField() const { return new_; }
    ClassicSecureField* confirmField() const { return confirm_; }
    ClassicPrimaryButton* changeButton() const { return button_; }
    // Hidden while the model has no such message.
    ClassicBanner* successBanner() const { return success_; }
    ClassicBanner* errorBanner() const { return error_; }
    // Says why the button stays off while every row is met: the new PIN is the current one.
    QLabel* samePINNote() const;

private:
    void refresh();

    struct Requirement {
        SymbolView* symbol = nullptr;
        TintedLabel* text = nullptr;
        bool met = false;
    };

    ClassicPanelState& panel_;
    QPointer<ChangePINViewModel> viewModel_;
    QPointer<AuthenticationService> auth_;
    ClassicScreenHeader* header_;
    std::array<Requirement, 5> requirements_;
    ClassicBanner* success_;
    ClassicBanner* error_;
    ClassicSecureField* current_;
    ClassicSecureField* new_;
    ClassicSecureField* confirm_;
    TintedLabel* samePIN_;
    ClassicPrimaryButton* button_;
    PINChecklist::Outline newOutline_ = PINChecklist::Outline::neutral;
    PINChecklist::Outline confirmOutline_ = PINChecklist::Outline::neutral;
};

} // namespace orvo
