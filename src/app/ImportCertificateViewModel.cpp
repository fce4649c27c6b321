#include "app/ImportCertificateViewModel.h"

#include "platform/FileOpenChooser.h"
#include "platform/NotificationCenter.h"
#include "signing/CertificateImportService.h"
#include "token/AuthenticationService.h"
#include "token/BackgroundCall.h"

#include <QPointer>
#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>

namespace orvo
{

namespace
{

std::string lowerExtension(const std::filesystem::path& file)
{
    std::string extension = file.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    std::transform(
        extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return extension;
}

} // namespace

ImportCertificateViewModel::ImportCertificateViewModel(Services services, QObject* parent)
    : QObject(parent)
    , services_(services)
{
}

ImportCertificateViewModel::~ImportCertificateViewModel() = default;

void ImportCertificateViewModel::setCertificateLabel(std::string label)
{
    if (label == certificateLabel_)
        return;
    certificateLabel_ = std::move(label);
    ++formRevision_;
    emit changed();
}

void ImportCertificateViewModel::setPasswordInput(std::string password)
{
    if (password == passwordInput_)
        return;
    passwordInput_ = std::move(password);
    ++formRevision_;
    emit changed();
}

void ImportCertificateViewModel::selectCertificateFile()
{
    FileOpenChooser::Request request;
    request.message = std::string(chooserMessage);
    for (const std::string_view extension : extensions)
        request.extensions.emplace_back(extension);
    QPointer<ImportCertificateViewModel> self(this);
    services_.chooser.chooseFile(request, [self](std::optional<std::filesystem::path> file) {
        if (self && file)
            self->choose(file->string());
    });
}

void ImportCertificateViewModel::choose(const std::string& path)
{
    const std::filesystem::path file(path);
    selectedFilePath_ = path;
    certificateLabel_ = file.stem().string();
    const std::string extension = lowerExtension(file);
    showPasswordField_ = extension == "p12" || extension == "pfx";
    // A password typed for a PKCS#12 file is not kept behind a hidden field.
    if (!showPasswordField_)
        passwordInput_.clear();
    errorMessage_.reset();
    successMessage_.reset();
    ++formRevision_;
    emit changed();
}

void ImportCertificateViewModel::clearMessages()
{
    errorMessage_.reset();
    successMessage_.reset();
    emit changed();
}

QCoro::Task<> ImportCertificateViewModel::importCertificate()
{
    if (selectedFilePath_.empty()) {
        errorMessage_ = "Please select a certificate file";
        emit changed();
        co_return;
    }
    const std::optional<std::uint64_t> session = services_.auth.currentSessionID();
    if (!session) {
        errorMessage_ = "No active session. Please login first.";
        emit changed();
        co_return;
    }
    errorMessage_.reset();
    successMessage_.reset();
    isLoading_ = true;
    emit changed();

    const std::string path = selectedFilePath_;
    const std::string label = certificateLabel_;
    const std::optional<std::string> password
        = showPasswordField_ && !passwordInput_.empty() ? std::optional(passwordInput_) : std::nullopt;
    CertificateImportService* importer = &services_.importer;
    QPointer<ImportCertificateViewModel> self(this);
    std::optional<CK_OBJECT_HANDLE> handle;
    std::optional<std::string> failure;
    try {
        // Reading the file and writing the token may take a while: off the main thread.
        auto importing = backgroundCall([importer, path, label, password, session = *session] {
            if (!std::filesystem::exists(path))
                throw CertificateImportError::fileNotFound(path);
            return importer->importCertificate(path, session, label, password);
        });
        handle = co_await std::move(importing);
    } catch (const CertificateImportError& error) {
        failure = error.what();
    } catch (const std::exception& error) {
        failure = std::string("Import failed: ") + error.what();
    }
    if (handle)
        services_.notifications.post(Notifications::certificatesUpdated);
    if (!self)
        co_return;
    isLoading_ = false;
    if (failure) {
        errorMessage_ = std::move(failure);
        emit changed();
        co_return;
    }
    successMessage_ = "Certificate '" + label + "' imported successfully!\nObject handle: " + std::to_string(*handle);
    emit changed();
    scheduleReset();
}

void ImportCertificateViewModel::scheduleReset()
{
    const std::uint64_t revision = formRevision_;
    reset_ = services_.clock.schedule(resetDelay, [this, revision] {
        // What the user has started on since stays; the notice goes either way.
        if (revision == formRevision_) {
            selectedFilePath_.clear();
            certificateLabel_.clear();
            passwordInput_.clear();
        }
        successMessage_.reset();
        emit changed();
    });
}

} // namespace orvo
