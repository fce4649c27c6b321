// The import form: the chosen certificate or PKCS#12 file, its label and password, and the
// import into the login session's token (off the main thread), which announces itself so that
// the certificate lists reload.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

class AuthenticationService;
class CertificateImportService;
class FileOpenChooser;
class NotificationCenter;
class SessionClock;
class SessionTimer;

class ImportCertificateViewModel : public QObject
{
    Q_OBJECT
public:
    struct Services {
        CertificateImportService& importer;
        AuthenticationService& auth;
        FileOpenChooser& chooser;
        NotificationCenter& notifications;
        SessionClock& clock;
    };

    static constexpr std::array<std::string_view, 6> extensions = { "pem", "der", "cer", "crt", "p12", "pfx" };
    static constexpr std::string_view chooserMessage = "Select a certificate file to import";
    static constexpr std::chrono::milliseconds resetDelay { 2000 };

    explicit ImportCertificateViewModel(Services services, QObject* parent = nullptr);
    ~ImportCertificateViewModel() override;

    const std::string& selectedFilePath() const { return selectedFilePath_; }
    const std::string& certificateLabel() const { return certificateLabel_; }
    const std::string& passwordInput() const { return passwordInput_; }
    void setCertificateLabel(std::string label);
    void setPasswordInput(std::string password);
    bool showPasswordField() const { return showPasswordField_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& successMessage() const { return successMessage_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    // A file and a label; the password plays no part.
    bool isFormValid() const { return !selectedFilePath_.empty() && !certificateLabel_.empty(); }

    // Opens the chooser. A chosen file becomes the selection, its name without extension the
    // label; the password field shows for p12 and pfx in any letter case. Another kind of file
    // hides the field and forgets what was typed in it. Cancelling changes nothing.
    void selectCertificateFile();
    // The file at `path` as if chosen.
    void choose(const std::string& path);
    // Imports into the login session. A success posts "CertificatesUpdated" and empties the form
    // resetDelay later, unless the user has changed it by then; the password field stays.
    QCoro::Task<> importCertificate();
    void clearMessages();

signals:
    void changed();

private:
    void scheduleReset();

    Services services_;
    std::string selectedFilePath_;
    std::string certificateLabel_;
    std::string passwordInput_;
    bool showPasswordField_ = false;
    bool isLoading_ = false;
    std::optional<std::string> successMessage_;
    std::optional<std::string> errorMessage_;
    std::uint64_t formRevision_ = 0; // grows with every change of the form by the user
    std::unique_ptr<SessionTimer> reset_;
};

} // namespace orvo
