/*
 * Checks a new PIN against fixed rules, converting its UTF-8 text to a QString. The length,
 * upper-case and special-character checks walk grapheme clusters through one helper, which stops
 * at the first cluster its visitor accepts. The Cyrillic check compares Unicode scalars with the
 * Russian letter list instead. validate runs the checks in a fixed order and returns the
 * translated message of the first one that fails.
 */
#include "l10n/MenuPINValidator.h"

#include "l10n/LanguageService.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <functional>

namespace orvo::MenuPINValidator
{

namespace
{

QString qt(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Calls `visit` with each grapheme cluster until it answers true.
bool anyCharacter(const QString& text, const std::function<bool(QStringView)>& visit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    // toNextBoundary answers -1 once it is past the last boundary, which ends the walk. Each
    // cluster spans from the previous boundary to this one.
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        if (visit(QStringView(text).mid(start, end - start)))
            return true;
        start = end;
    }
    return false;
}

} // namespace

std::size_t characterCount(std::string_view text)
{
    std::size_t count = 0;
    anyCharacter(qt(text), [&count](QStringView) {
        ++count;
        // Answering false visits every cluster, so "e" followed by a combining acute counts as one
        // character.
        return false;
    });
    return count;
}

bool containsCyrillic(std::string_view text)
{
    // Converted once. Each scalar of the text is then searched linearly among the 66 letters.
    static const QList<uint> letters = qt(russianLetters).toUcs4();
    for (const uint scalar : qt(text).toUcs4()) {
        if (letters.contains(scalar))
            return true;
    }
    return false;
}

bool containsUppercase(std::string_view text)
{
    // A character counts by its base scalar: an upper-case letter, outside A-Z too.
    return anyCharacter(qt(text), [](QStringView character) {
        // An empty view gives 0, which is not a letter and so never counts.
        const uint base = character.toUcs4().value(0);
        return QChar::isLetter(base) && QChar::isUpper(base);
    });
}

bool containsSpecialChar(std::string_view text)
{
    return anyCharacter(qt(text), [](QStringView character) {
        // A "*" followed by a combining mark is a two-unit cluster, so it does not count as a
        // special character.
        return character.size() == 1 && qt(allowedSpecialChars).contains(character.front());
    });
}

bool samePIN(std::string_view pin, std::string_view oldPin)
{
    // Under NFC, precomposed and decomposed spellings of the same PIN compare equal.
    return qt(pin).normalized(QString::NormalizationForm_C) == qt(oldPin).normalized(QString::NormalizationForm_C);
}

std::optional<std::string> validate(std::string_view pin, const std::optional<std::string>& oldPin)
{
    const auto fail = [](std::string_view message) { return std::optional(LanguageService::l(message)); };
    // Checked before the length rule so that an empty PIN gets its own message.
    if (pin.empty())
        return fail("PIN cannot be empty");
    if (characterCount(pin) < minimumLength)
        return fail("PIN must contain at least 6 characters");
    if (containsCyrillic(pin))
        return fail("PIN must not contain Cyrillic. Use only Latin letters");
    if (!containsUppercase(pin))
        return fail("PIN must contain at least 1 uppercase letter (A-Z)");
    if (!containsSpecialChar(pin))
        return fail("PIN must contain at least 1 special character (*, -, =, +)");
    // The old PIN is compared only after every other rule has passed.
    if (oldPin && samePIN(pin, *oldPin))
        return fail("New PIN must be different from old one");
    return std::nullopt;
}

} // namespace orvo::MenuPINValidator
