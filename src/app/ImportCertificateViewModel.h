// The certificate-import form: picks a certificate or PKCS#12 file, writes it onto the logged-in
// token, announces "CertificatesUpdated", and empties itself 2 seconds after a success.
#pragma once

#include "platform/FileOpenChooser.h"
#include "platform/NotificationCenter.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvo
{

class AuthenticationService;
class CertificateImportService;
class SessionActivity;
class SessionClock;
class SessionTimer;

class ImportCertificateViewModel : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds resetDelay { 2000 };
    static constexpr const char* panelMessage = "Select a certificate file to import";

    // Writes the file onto the token in the session and answers the certificate object's handle;
    // blocking. Throws CertificateImportError or another error with a description.
    using Importer = std::function<std::uint64_t(const std::filesystem::path& file, std::uint64_t session,
        const std::optional<std::string>& label, const std::optional<std::string>& password)>;

    struct Services {
        CertificateImportService& importService;
        AuthenticationService& auth;
        FileOpenChooser& chooser;
        // Timers of the reset.
        SessionClock& clock;
        SessionActivity* activity = nullptr;
        NotificationCenter& notifications = NotificationCenter::shared();
        // The import service's importCertificate unless replaced.
        Importer importer = {};
    };

    explicit ImportCertificateViewModel(Services services, QObject* parent = nullptr);
    ~ImportCertificateViewModel() override;

    const std::string& selectedFilePath() const { return selectedFilePath_; }
    void setSelectedFilePath(std::string path);
    const std::string& certificateLabel() const { return certificateLabel_; }
    void setCertificateLabel(std::string label);
    const std::string& passwordInput() const { return passwordInput_; }
    void setPasswordInput(std::string password);
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& successMessage() const { return successMessage_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    bool showPasswordField() const { return showPasswordField_; }

    // A file and a label; the password plays no part.
    bool isFormValid() const;
    // Opens the file dialog; a chosen file fills the form, a cancelled dialog changes nothing.
    void selectCertificateFile();
    // What a chosen file does to the form (the dialog's answer).
    void fileChosen(const std::filesystem::path& file);
    // The import itself; the token call runs on a worker thread, its outcome lands here.
    QCoro::Task<> importCertificate();
    void clearMessages();

    // The file types offered, in order.
    static const std::vector<std::string>& allowedExtensions();

signals:
    void changed();

private:
    void formEdited();
    void resetAfterImport(std::uint64_t formRevision);

    Services services_;
    QPointer<AuthenticationService> auth_;
    std::string selectedFilePath_;
    std::string certificateLabel_;
    std::string passwordInput_;
    bool isLoading_ = false;
    std::optional<std::string> successMessage_;
    std::optional<std::string> errorMessage_;
    bool showPasswordField_ = false;
    // Grows with every change of the form's fields; the reset empties only the form it followed.
    std::uint64_t formRevision_ = 0;
    std::unique_ptr<SessionTimer> resetTimer_;
};

} // namespace orvo
