#include "app/TokenTexts.h"

#include "core/Log.h"
#include "l10n/LanguageService.h"

#include <QString>
#include <cstdlib>
#include <regex>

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

std::optional<std::string> tokenCodeText(std::string_view message, const LanguageService& language)
{
    static const std::regex hexCode("0[xX]([0-9A-Fa-f]+)");
    std::match_results<std::string_view::const_iterator> found;
    if (!std::regex_search(message.begin(), message.end(), found, hexCode))
        return std::nullopt;
    const unsigned long code = std::strtoul(found[1].str().c_str(), nullptr, 16);
    // clang-format off
    const char* said = [code] {
        switch (code) {
        case 0xA0: return "Wrong PIN. Check it and try again.";
        case 0xA1: case 0xA2: return "The token does not accept this PIN. Check its length and characters.";
        case 0xA3: return "The PIN has expired. Change it and log in again.";
        case 0xA4: return "The PIN is locked after too many wrong attempts. Contact your administrator or bank.";
        case 0xE0: case 0x32: return "The token was removed. Insert it and try again.";
        case 0xE1: return "The token was not recognised. Remove it, insert it again and retry.";
        case 0xB0: case 0xB1: case 0xB3: case 0x101:
            return "The session with the token has ended. Log in again.";
        case 0x30: case 0x31: case 0x05: return "The token did not answer. Remove it, insert it again and retry.";
        default: return "The token refused the operation. Remove it, insert it again and retry.";
        }
    }();
    // clang-format on
    // The number means nothing to the user; the debug log keeps it for whoever helps them.
    char shown[24];
    std::snprintf(shown, sizeof shown, "0x%lX", code);
    Log::debug("🔐", "Token status", shown, "shown as:", said);
    return language.translate(said);
}

std::string authenticationErrorText(const AuthenticationError& error, const LanguageService& language)
{
    if (error.kind() != AuthenticationError::Kind::invalidPIN && error.kind() != AuthenticationError::Kind::tokenNotFound
        && error.kind() != AuthenticationError::Kind::loginEnded)
        if (auto text = tokenCodeText(error.message(), language))
            return *text;
    switch (error.kind()) {
    case AuthenticationError::Kind::sessionError:
        return LanguageService::format(language.translate("Session error: %@"), error.message());
    case AuthenticationError::Kind::initializationFailed:
        return LanguageService::format(language.translate("Initialization failed: %@"), error.message());
    case AuthenticationError::Kind::unknown:
        return LanguageService::format(language.translate("Unknown error: %@"), error.message());
    case AuthenticationError::Kind::invalidPIN:
    case AuthenticationError::Kind::tokenNotFound:
    case AuthenticationError::Kind::loginEnded:
        break;
    }
    return language.translate(error.errorDescription());
}

} // namespace orvo
