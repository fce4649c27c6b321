#include "app/TokenTexts.h"

#include "l10n/LanguageService.h"

#include <QString>

namespace orvo
{

std::string tokenFamily(std::string_view model)
{
    static constexpr std::string_view family = "Tarvik";
    const QString text = QString::fromUtf8(model.data(), qsizetype(model.size()));
    if (text.contains(QLatin1StringView(family.data(), qsizetype(family.size())), Qt::CaseInsensitive))
        return std::string(family);
    return std::string(model);
}

std::string authenticationErrorText(const AuthenticationError& error, const LanguageService& language)
{
    switch (error.kind()) {
    case AuthenticationError::Kind::sessionError:
        return LanguageService::format(language.translate("Session error: %@"), error.message());
    case AuthenticationError::Kind::initializationFailed:
        return LanguageService::format(language.translate("Initialization failed: %@"), error.message());
    case AuthenticationError::Kind::unknown:
        return LanguageService::format(language.translate("Unknown error: %@"), error.message());
    case AuthenticationError::Kind::invalidPIN:
    case AuthenticationError::Kind::tokenNotFound:
        break;
    }
    return language.translate(error.errorDescription());
}

} // namespace orvo
