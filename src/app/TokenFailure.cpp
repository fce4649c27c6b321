/*
 * Words a failed token call for the user. The exception becomes text. When the token itself
 * failed, the authentication service is asked what became of the card, and a removed card or a
 * gone smart-card service replaces the reported text.
 */
#include "app/TokenFailure.h"

#include "app/TokenTexts.h"
#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "signing/CertificateImportService.h"
#include "store/InstallationKeySource.h"
#include "token/AuthenticationService.h"
#include "token/PCSCService.h"
#include "token/PKCS11Error.h"

namespace orvo
{

bool isTokenFailure(const std::exception& error)
{
    // Every PKCS#11 error counts; an import error counts only when its kind says the token caused
    // it.
    if (dynamic_cast<const PKCS11Error*>(&error))
        return true;
    const auto* import = dynamic_cast<const CertificateImportError*>(&error);
    return import && import->kind() == CertificateImportError::Kind::pkcs11Error;
}

QCoro::Task<std::string> tokenCallFailureText(std::exception_ptr error, QPointer<AuthenticationService> auth)
{
    std::string text;
    bool tokenFailed = false;
    try {
        std::rethrow_exception(error);
    } catch (const KeychainUnavailable& failure) {
        text = LanguageService::l(failure.what());
    } catch (const std::exception& failure) {
        Log::debug("🔑", "Token call failed:", failure.what());
        text = userErrorText(failure, LanguageService::shared());
        tokenFailed = isTokenFailure(failure);
    }
    if (tokenFailed && auth) {
        // A token pulled out answers anything: what became of it is told instead.
        auto asking = auth->fateAfterFailure();
        switch (co_await std::move(asking)) {
        case CardFate::removed:
            text = LanguageService::l(std::string(tokenTroubleText::removed));
            break;
        case CardFate::serviceGone:
            text = LanguageService::l(PCSCService::goneText());
            break;
        case CardFate::reset:
        // A reset or still-present card leaves the reported text as it was.
        case CardFate::present:
            break;
        }
    }
    co_return text;
}

} // namespace orvo
