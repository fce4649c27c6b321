/*
 * Holds the certificate import form and runs the import: setters and the file chooser edit the
 * form and bump a revision, importCertificate checks it, copies its values and runs the importer
 * on a background call through awaitTokenCall, and after a success a timer clears the form unless
 * the revision has moved on.
 */
#include "app/ImportCertificateViewModel.h"

#include "app/TokenFailure.h"
#include "core/AsciiCase.h"
#include "l10n/LanguageService.h"
#include "platform/BackgroundCall.h"
#include "signing/CertificateImportService.h"
#include "token/AuthenticationService.h"
#include "token/SessionActivity.h"

#include <algorithm>

namespace orvo
{

ImportCertificateViewModel::ImportCertificateViewModel(Services services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services))
    , auth_(&services_.auth)
{
    // Without an injected importer, the default one forwards to the import service in services_,
    // turning the session number into a session handle.
    if (!services_.importer) {
        CertificateImportService* importer = &services_.importService;
        services_.importer = [importer](const std::filesystem::path& file, std::uint64_t session,
                                 const std::optional<std::string>& label,
                                 const std::optional<std::string>& password) -> std::uint64_t {
            return importer->importCertificate(file, CK_SESSION_HANDLE(session), label, password);
        };
    }
}

ImportCertificateViewModel::~ImportCertificateViewModel() = default;

const std::vector<std::string>& ImportCertificateViewModel::allowedExtensions()
{
    static const std::vector<std::string> extensions { "pem", "der", "cer", "crt", "p12", "pfx" };
    return extensions;
}

void ImportCertificateViewModel::formEdited()
{
    // Every edit, a chosen file included, bumps the revision that a scheduled reset compares
    // against.
    ++formRevision_;
    emit changed();
}

void ImportCertificateViewModel::setSelectedFilePath(std::string path)
{
    selectedFilePath_ = std::move(path);
    formEdited();
}

void ImportCertificateViewModel::setCertificateLabel(std::string label)
{
    certificateLabel_ = std::move(label);
    formEdited();
}

void ImportCertificateViewModel::setPasswordInput(std::string password)
{
    passwordInput_ = std::move(password);
    formEdited();
}

bool ImportCertificateViewModel::isFormValid() const
{
    // The password is no part of validity; it is sent only when its field is shown.
    return !selectedFilePath_.empty() && !certificateLabel_.empty();
}

void ImportCertificateViewModel::clearMessages()
{
    errorMessage_.reset();
    successMessage_.reset();
    emit changed();
}

void ImportCertificateViewModel::selectCertificateFile()
{
    QPointer<ImportCertificateViewModel> self(this);
    services_.chooser.chooseFile(
        { panelMessage, allowedExtensions() }, [self](std::optional<std::filesystem::path> file) {
            if (self && file)
                self->fileChosen(*file);
        });
}

void ImportCertificateViewModel::fileChosen(const std::filesystem::path& file)
{
    // Example: /tmp/signer.P12 gives the label signer and the lowercased extension .p12, so the
    // password field is shown; a .pem file hides it.
    selectedFilePath_ = file.string();
    certificateLabel_ = file.stem().string();
    const std::string extension = asciiLowercased(file.extension().string());
    showPasswordField_ = extension == ".p12" || extension == ".pfx";
    errorMessage_.reset();
    successMessage_.reset();
    formEdited();
}

QCoro::Task<> ImportCertificateViewModel::importCertificate()
{
    if (isLoading_)
        co_return; // a second press while the token works
    if (selectedFilePath_.empty()) {
        errorMessage_ = LanguageService::l("Please select a certificate file");
        emit changed();
        co_return;
    }
    if (!auth_ || !auth_->currentSessionID()) {
        errorMessage_ = LanguageService::l("No active session. Please login first.");
        emit changed();
        co_return;
    }
    errorMessage_.reset();
    successMessage_.reset();
    isLoading_ = true;
    emit changed();

    // Everything the import uses is copied before the first suspension, so edits made while the
    // token works do not change what is imported.
    const std::uint64_t session = *auth_->currentSessionID();
    const std::uint64_t revision = formRevision_;
    const std::filesystem::path file = selectedFilePath_;
    const std::string label = certificateLabel_;
    std::optional<std::string> password;
    // A password typed while the field is hidden is not sent.
    if (showPasswordField_ && !passwordInput_.empty())
        password = passwordInput_;

    SessionActivity::Scope busy;
    if (services_.activity)
        busy = services_.activity->begin(session);
    QPointer<ImportCertificateViewModel> self(this);
    Importer importer = services_.importer;
    auto call = backgroundCall([importer, file, session, label, password]() -> std::uint64_t {
        // The file is checked on the background call, so one removed after choosing fails as not
        // found before the importer runs.
        if (!std::filesystem::exists(file))
            throw CertificateImportError::fileNotFound(file.string());
        // An empty label leaves the name to the service (the file's).
        return importer(file, session, label.empty() ? std::nullopt : std::optional(label), password);
    });
    auto waiting = awaitTokenCall(this, auth_, std::move(busy), std::move(call));
    auto outcome = co_await std::move(waiting);
    if (!outcome)
        co_return;
    std::optional<std::string> failure = std::move(outcome->failure);
    const std::optional<std::uint64_t> handle = outcome->value;

    // A failure becomes the error message and the form is kept as it was.
    if (failure) {
        errorMessage_ = std::move(failure);
        isLoading_ = false;
        emit changed();
        co_return;
    }
    successMessage_ = LanguageService::format(LanguageService::l("Certificate '%@' imported successfully!"), label)
        + "\n" + LanguageService::format(LanguageService::l("Object handle: %@"), std::to_string(*handle));
    emit changed();
    services_.notifications.post(Notifications::certificatesUpdated);
    // The reset carries the revision from the import's start; any edit made during the import or
    // the delay moves the revision, and the reset then leaves the form alone.
    resetTimer_ = services_.clock.schedule(resetDelay, [self, revision] {
        if (self)
            self->resetAfterImport(revision);
    });
    isLoading_ = false;
    emit changed();
}

void ImportCertificateViewModel::resetAfterImport(std::uint64_t formRevision)
{
    // The user has started on the next file: the form is theirs, not the reset's.
    if (formRevision != formRevision_)
        return;
    // Clearing goes through formEdited, so the revision moves on and another reset scheduled with
    // the old number does nothing.
    selectedFilePath_.clear();
    certificateLabel_.clear();
    passwordInput_.clear();
    successMessage_.reset();
    formEdited();
}

} // namespace orvo

#include "moc_ImportCertificateViewModel.cpp"
