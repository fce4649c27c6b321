// The panel's import route: a file chooser, the certificate's label, the PKCS#12 password when
// the file needs one, the view model's messages and the import button.
#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <memory>

namespace orvo
{

class ClassicBanner;
class ClickableArea;
class ClassicPanelState;
class ClassicPlainField;
class ClassicPrimaryButton;
class ClassicScreenHeader;
class ClassicSecureField;
class ImportCertificateViewModel;
class MiddleElidedLabel;
class ElidedLabel;
struct MainWindowServices;

class ClassicImportScreen : public QWidget
{
    Q_OBJECT
public:
    ClassicImportScreen(const MainWindowServices& services, ClassicPanelState& panel, QWidget* parent = nullptr);
    ~ClassicImportScreen() override;

    // Null when the window was given no import service.
    ImportCertificateViewModel* viewModel() const { return viewModel_; }
    ClassicScreenHeader* header() const { return header_; }
    QAbstractButton* chooserButton() const;
    // The chooser's two lines as drawn.
    QString fileTitle() const;
    QString filePath() const;
    ClassicPlainField* labelField() const { return label_; }
    ClassicSecureField* passwordField() const { return password_; }
    ClassicPrimaryButton* importButton() const { return button_; }
    ClassicBanner* successBanner() const { return success_; }
    ClassicBanner* errorBanner() const { return error_; }

private:
    void buildChooserFace();
    void connectViewModel();
    void refresh();

    ClassicPanelState& panel_;
    ImportCertificateViewModel* viewModel_ = nullptr;
    ClassicScreenHeader* header_;
    ClickableArea* chooser_;
    ElidedLabel* fileTitle_;
    MiddleElidedLabel* filePath_;
    ClassicPlainField* label_;
    ClassicSecureField* password_;
    ClassicBanner* success_;
    ClassicBanner* error_;
    ClassicPrimaryButton* button_;
    bool passwordShown_ = false;
};

} // namespace orvo
