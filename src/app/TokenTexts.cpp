/*
 * Turns token, login and import exceptions into translated sentences for the user, and builds a
 * token's display name. userErrorText dispatches on the exception's type to a per-kind function. A
 * PKCS#11 return code, whether held or found as hex in a message, is mapped by codeMeaning to a
 * fixed sentence. Text with no known translation is logged and replaced by a general failure, so
 * raw lower-layer wording never reaches the user.
 */
#include "app/TokenTexts.h"

#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "signing/CertificateImportService.h"
#include "token/PKCS11Error.h"

#include <QString>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace orvo
{

std::string tokenFamily(std::string_view model)
{
    // A model containing this family name in any letter case is shortened to the name; any other
    // model passes through whole.
    static constexpr std::string_view family = "Tarvik";
    const QString text = QString::fromUtf8(model.data(), qsizetype(model.size()));
    if (text.contains(QLatin1StringView(family.data(), qsizetype(family.size())), Qt::CaseInsensitive))
        return std::string(family);
    return std::string(model);
}

std::string tokenDisplayName(std::string_view model, std::string_view label, std::string_view serial)
{
    const std::string family = trimmedBlanks(tokenFamily(trimmedBlanks(model)));
    const std::string name = family.empty() ? trimmedBlanks(label) : family;
    const std::string number = trimmedBlanks(serial);
    if (number.empty())
        return name;
    // Example: an empty model, label "Card A" and serial " 123 " give "Card A · 123"; with no
    // model or label the result is just "123".
    return name.empty() ? number : name + " \u00b7 " + number;
}

namespace
{

// What a PKCS#11 return code means to a user and what they can do.
const char* codeMeaning(unsigned long code)
{
    // clang-format off
    switch (code) {
    // Each sentence is passed to translate in codeText. Codes that lead to the same advice share
    // one case.
    case 0xA0: return "Wrong PIN. Check it and try again.";
    case 0xA1: case 0xA2: return "The token does not accept this PIN. Check its length and characters.";
    case 0xA3: return "The PIN has expired. Change it and log in again.";
    case 0xA4: return pinLockedMessage.data();
    case 0xE0: case 0x32: case 0x03: return tokenTroubleText::removed.data();
    case 0xE1: return "The token was not recognised. Remove it, insert it again and retry.";
    case 0xB0: case 0xB1: case 0xB3: case 0x101:
        return "The session with the token has ended. Log in again.";
    case 0x30: case 0x31: case 0x05: return "The token did not answer. Remove it, insert it again and retry.";
    // Codes not listed get the general refusal text.
    default: return tokenTroubleText::refused.data();
    }
    // clang-format on
}

std::string codeText(unsigned long code, const LanguageService& language)
{
    const char* said = codeMeaning(code);
    // The number means nothing to the user; the debug log keeps it for whoever helps them.
    char shown[24];
    // A 64-bit unsigned long needs at most "0x", 16 digits and the terminator, well within 24
    // bytes; 0xa0 prints as "0xA0".
    std::snprintf(shown, sizeof shown, "0x%lX", code);
    Log::debug("🔐", "Token status", shown, "shown as:", said);
    return language.translate(said);
}

constexpr std::string_view generalFailure = "The operation failed. The debug log has the details.";

} // namespace

std::string trimmedBlanks(std::string_view text)
{
    const QString value = QString::fromUtf8(text.data(), qsizetype(text.size()));
    // Blank means a tab or a Unicode space separator, so a no-break space is trimmed but a newline
    // is not.
    const auto blank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0;
    qsizetype end = value.size();
    while (begin < end && blank(value[begin]))
        ++begin;
    while (end > begin && blank(value[end - 1]))
        --end;
    return value.mid(begin, end - begin).toStdString();
}

std::optional<std::string> tokenCodeText(std::string_view message, const LanguageService& language)
{
    // The first hex literal in the message is taken. For "login failed, rv=0x000000A0" the code is
    // 0xA0, and the text is the wrong-PIN sentence. Digits too many for unsigned long make strtoul
    // return ULONG_MAX, which falls to the refusal text.
    static const std::regex hexCode("0[xX]([0-9A-Fa-f]+)");
    std::match_results<std::string_view::const_iterator> found;
    if (!std::regex_search(message.begin(), message.end(), found, hexCode))
        return std::nullopt;
    return codeText(std::strtoul(found[1].str().c_str(), nullptr, 16), language);
}

std::string shownText(std::string_view english, const LanguageService& language)
{
    // Only English that has a known translation is shown.
    if (LanguageService::hasText(english))
        return language.translate(english);
    // A lower layer's own words, in English and maybe with numbers: for the debug log only.
    Log::debug("⚠️", "Shown as a general failure:", std::string(english));
    return language.translate(generalFailure);
}

std::string pinBoundsRefusalText(const PINBounds& bounds, const LanguageService& language)
{
    const PINBounds::Words said = bounds.words();
    std::string text = language.translate(said.text);
    // The numbers are formatted into the text one at a time, in the order words gives them.
    for (const std::string& number : said.numbers)
        text = LanguageService::format(text, number);
    return text;
}

std::string authenticationErrorText(const AuthenticationError& error, const LanguageService& language)
{
    switch (error.kind()) {
    case AuthenticationError::Kind::sessionError:
    case AuthenticationError::Kind::initializationFailed:
    case AuthenticationError::Kind::unknown:
        // For these kinds the fallbacks run in order: a hex code in the message, then the message
        // when it is a known text, then the general refusal.
        if (auto text = tokenCodeText(error.message(), language))
            return *text;
        if (LanguageService::hasText(error.message()))
            return language.translate(error.message());
        Log::debug("🔐", "Login failure shown as a refusal:", error.errorDescription());
        return language.translate(tokenTroubleText::refused);
    case AuthenticationError::Kind::pinLocked:
        return language.translate(pinLockedMessage);
    case AuthenticationError::Kind::pinOutsideBounds:
        return pinBoundsRefusalText(error.pinBounds(), language);
    case AuthenticationError::Kind::invalidPIN:
    case AuthenticationError::Kind::tokenNotFound:
    case AuthenticationError::Kind::loginEnded:
    case AuthenticationError::Kind::tokenRemoved:
        break;
    }
    // The remaining kinds show their own description, translated.
    return language.translate(error.errorDescription());
}

std::string pkcs11ErrorText(const PKCS11Error& error, const LanguageService& language)
{
    // A nonzero return code decides the text before kind or message are looked at.
    if (error.code() != 0)
        return codeText(error.code(), language);
    using Kind = PKCS11Error::Kind;
    switch (error.kind()) {
    case Kind::noSlots:
    case Kind::noTokens:
        return language.translate("No token is connected. Connect it and try again.");
    case Kind::libraryNotFound:
        return language.translate("The token driver is not installed.");
    case Kind::objectNotFound:
        return language.translate("The object was not found on the token.");
    case Kind::tokenNotInitialized:
        return language.translate("The token is not initialized.");
    default:
        break;
    }
    // Kinds without their own sentence try a code in the message, then the message itself through
    // shownText.
    if (auto text = tokenCodeText(error.message(), language))
        return *text;
    return shownText(error.message(), language);
}

std::string importErrorText(const CertificateImportError& error, const LanguageService& language)
{
    Log::debug("📥", "Import refused:", error.what());
    using Kind = CertificateImportError::Kind;
    switch (error.kind()) {
    case Kind::unsupportedFormat:
        return language.translate("This file format is not supported. Choose a PEM, DER, CER, CRT, P12 or PFX file.");
    case Kind::invalidFormat:
        return language.translate("The file holds no certificate that can be read.");
    case Kind::decryptionFailed:
        return language.translate("The PFX file could not be opened: check its password.");
    case Kind::fileNotFound:
        return language.translate("The file was not found.");
    case Kind::readError:
        return language.translate("The file could not be read.");
    case Kind::pkcs11Error:
        break;
    }
    // A token failure during import shows a code's meaning or the refusal, never the import's
    // message.
    if (auto text = tokenCodeText(error.message(), language))
        return *text;
    return language.translate(tokenTroubleText::refused);
}

std::string userErrorText(const std::exception& error, const LanguageService& language)
{
    // The known error types are tried first; any other exception goes through shownText, so
    // unknown English becomes the general failure.
    if (const auto* token = dynamic_cast<const PKCS11Error*>(&error))
        return pkcs11ErrorText(*token, language);
    if (const auto* login = dynamic_cast<const AuthenticationError*>(&error))
        return authenticationErrorText(*login, language);
    if (const auto* import = dynamic_cast<const CertificateImportError*>(&error))
        return importErrorText(*import, language);
    return shownText(error.what(), language);
}

} // namespace orvo
