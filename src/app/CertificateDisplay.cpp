/*
 * Derives the main window's display texts and states from certificate data. firstPart scans a
 * subject's ", "-separated parts for a prefix, and commonName and organisation supply their own
 * fallbacks when it finds none. validity and listState each pick a case through ordered checks.
 */
#include "app/CertificateDisplay.h"

#include "core/EnumNames.h"

namespace orvo::CertificateDisplay
{

namespace
{

std::optional<std::string> firstPart(std::string_view subject, std::string_view prefix)
{
    constexpr std::string_view separator = ", ";
    std::size_t start = 0;
    while (true) {
        const std::size_t end = subject.find(separator, start);
        // When no separator follows, the length npos takes the rest of the subject. For "OU=Unit,
        // O=Org" with prefix "O=", the part "OU=Unit" fails the prefix test, start moves to 9, and
        // "O=Org" gives "Org".
        const std::string_view part = subject.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.starts_with(prefix))
            return std::string(part.substr(prefix.size()));
        if (end == std::string_view::npos)
            return std::nullopt;
        start = end + separator.size();
    }
}

} // namespace

std::string commonName(std::string_view subject)
{
    return firstPart(subject, "CN=").value_or(std::string(subject));
}

std::string organisation(std::string_view subject)
{
    return firstPart(subject, "O=").value_or("\u2014");
}

Validity validity(const CertificateInfo& certificate, TimePoint now)
{
    // In whole seconds: a nanosecond comparison would overflow for dates past 2262.
    const CertificateTime at = wholeSeconds(now);
    // Both bounds count as valid: a moment equal to validFrom or validTo falls through to
    // Validity::valid.
    if (at < certificate.validFrom)
        return Validity::notYetValid;
    return at > certificate.validTo ? Validity::expired : Validity::valid;
}

std::string_view validityText(Validity validity)
{
    static constexpr auto texts = enumNames<Validity>(Validity::notYetValid,
        {
            { Validity::valid, "Valid" },
            { Validity::expired, "Expired" },
            { Validity::notYetValid, "Not yet valid" },
        });
    return nameIn(texts, validity, "Not yet valid");
}

bool isVirtual(const CertificateInfo& certificate)
{
    return certificate.tokenID == "virtual";
}

ListState listState(bool isLoading, const std::optional<std::string>& errorMessage, bool isEmpty)
{
    // A load in progress hides both an earlier error and the list.
    if (isLoading)
        return ListState::loading;
    if (errorMessage)
        return ListState::error;
    return isEmpty ? ListState::empty : ListState::list;
}

} // namespace orvo::CertificateDisplay
