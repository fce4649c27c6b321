// The change-PIN and import-certificate sheets: fixed light colours, the form's view model below,
// and a dismiss callback the host closes its window with.
#pragma once

#include "app/ChangePINViewModel.h"
#include "app/ImportCertificateViewModel.h"

#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <string_view>

class QLineEdit;
class QPushButton;
class QFrame;
class QLabel;
class QVBoxLayout;

namespace orvo
{

// The six checklist rows of a new PIN, as ticked: length, capital, special character, no
// Russian letter, different from the typed current PIN, repeated.
std::array<bool, 6> changePINChecklist(
    std::string_view currentPin, std::string_view newPin, std::string_view confirmPin);
inline constexpr std::array<std::string_view, 6> changePINChecklistTexts
    = { "Minimum 6 characters", "Minimum 1 uppercase letter (A-Z)", "Minimum 1 special character: * - = +",
          "No Cyrillic characters", "Different from old PIN", "PINs match" };

class ChangePINSheet : public QWidget
{
    Q_OBJECT
public:
    using Dismiss = std::function<void()>;
    // Takes the form over; its model is made by the caller.
    ChangePINSheet(std::unique_ptr<ChangePINViewModel> viewModel, Dismiss dismiss, QWidget* parent = nullptr);

    ChangePINViewModel& viewModel() { return *viewModel_; }
    QLineEdit* field(int index) const { return fields_[std::size_t(index)]; }
    QPushButton* changeButton() const { return change_; }
    QPushButton* cancelButton() const { return cancel_; }
    std::array<bool, 6> ticks() const { return ticks_; }
    // The input fills: 0 neutral, 1 valid, 2 invalid, for current, new and repeat.
    std::array<int, 3> fills() const { return fills_; }

private:
    QFrame* makeRules(QWidget* content);
    // The fixed texts, in the language chosen now.
    void retranslate();
    void redraw();

    ChangePINViewModel* viewModel_;
    Dismiss dismiss_;
    QLabel* title_;
    QLabel* subtitle_;
    QLabel* rulesTitle_;
    std::array<QLabel*, 3> fieldTitles_ {};
    std::array<QLineEdit*, 3> fields_ {};
    std::array<QWidget*, 3> inputs_ {};
    std::array<QPushButton*, 3> eyes_ {};
    std::array<QLabel*, 6> rows_ {};
    std::array<bool, 6> ticks_ {};
    std::array<int, 3> fills_ {};
    QLabel* success_;
    QLabel* error_;
    QLabel* validation_;
    QPushButton* change_;
    QPushButton* cancel_;
    bool dismissed_ = false;
};

class ImportCertificateSheet : public QWidget
{
    Q_OBJECT
public:
    using Dismiss = std::function<void()>;
    ImportCertificateSheet(
        std::unique_ptr<ImportCertificateViewModel> viewModel, Dismiss dismiss, QWidget* parent = nullptr);

    ImportCertificateViewModel& viewModel() { return *viewModel_; }
    QPushButton* fileButton() const { return file_; }
    QLineEdit* labelField() const { return label_; }
    QLineEdit* passwordField() const { return password_; }
    QPushButton* importButton() const { return import_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void addFileGroup(QVBoxLayout& cardLayout, QWidget* card, const QString& inputStyle);
    void retranslate();
    void redraw();

    ImportCertificateViewModel* viewModel_;
    Dismiss dismiss_;
    QLabel* title_;
    QLabel* subtitle_;
    QLabel* fileTitle_;
    QLabel* labelTitle_;
    QLabel* passwordTitle_;
    QLabel* formats_;
    QPushButton* file_;
    QLabel* fileName_;
    QLineEdit* label_;
    QWidget* passwordGroup_;
    QLineEdit* password_;
    QLabel* success_;
    QLabel* error_;
    QPushButton* import_;
    QPushButton* cancel_;
};

} // namespace orvo
