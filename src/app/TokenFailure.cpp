#include "app/TokenFailure.h"

#include "l10n/LanguageService.h"
#include "signing/CertificateImportService.h"
#include "token/AuthenticationService.h"
#include "token/PKCS11Error.h"

namespace orvo
{

bool isTokenFailure(const std::exception& error)
{
    if (dynamic_cast<const PKCS11Error*>(&error))
        return true;
    const auto* import = dynamic_cast<const CertificateImportError*>(&error);
    return import && import->kind() == CertificateImportError::Kind::pkcs11Error;
}

QCoro::Task<> explainRemovedToken(QPointer<AuthenticationService> auth, std::optional<std::string>& failure)
{
    if (!auth)
        co_return;
    auto asking = auth->confirmTokenRemoved();
    const bool removed = co_await std::move(asking);
    if (removed)
        failure = LanguageService::l("The token was removed. Insert it and try again.");
}

} // namespace orvo
