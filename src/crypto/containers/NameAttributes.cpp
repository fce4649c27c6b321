/*
 * Maps distinguished-name attribute OIDs, as dotted text, to the short names in the table below
 * and back, by a linear search of two constant arrays.
 */
#include "crypto/containers/NameAttributes.h"

#include "core/AsciiCase.h"

#include <array>
#include <utility>

namespace orvo::NameAttributes
{

namespace
{

struct Attribute {
    std::string_view oid;
    std::string_view shortName;
};

// Each OID and each short name appears once, so both lookups have a single answer.
constexpr auto attributes = std::to_array<Attribute>({
    { "2.5.4.3", "CN" },
    { "2.5.4.4", "SN" },
    { "2.5.4.5", "SERIALNUMBER" },
    { "2.5.4.6", "C" },
    { "2.5.4.7", "L" },
    { "2.5.4.8", "ST" },
    { "2.5.4.9", "STREET" },
    { "2.5.4.10", "O" },
    { "2.5.4.11", "OU" },
    { "2.5.4.12", "T" },
    { "2.5.4.17", "PostalCode" },
    { "2.5.4.42", "G" },
    { "2.5.4.43", "I" },
    { "1.2.840.113549.1.9.1", "E" },
    { "0.9.2342.19200300.100.1.1", "UID" },
    { "0.9.2342.19200300.100.1.25", "DC" },
    // The taxpayer (INN) and personal (PINFL) numbers.
    { "1.2.860.3.16.1.1", "uzINN" },
    { "1.2.860.3.16.1.2", "uzPINFL" },
});

// Other names that requests write for a listed attribute.
constexpr std::pair<std::string_view, std::string_view> aliases[] = {
    { "S", "ST" },
    { "EMAIL", "E" },
    { "EMAILADDRESS", "E" },
};

} // namespace

// The OID must equal the dotted text exactly; there is no case folding or normalising.
std::optional<std::string_view> shortNameOf(std::string_view oid)
{
    for (const Attribute& attribute : attributes)
        if (attribute.oid == oid)
            return attribute.shortName;
    return std::nullopt;
}

std::optional<std::string_view> oidOf(std::string_view shortName)
{
    // An alias is replaced by its target before the table search: "emailAddress" becomes "E" and
    // then 1.2.840.113549.1.9.1.
    for (const auto& [alias, name] : aliases)
        if (equalsIgnoringASCIICase(shortName, alias))
            shortName = name;
    for (const Attribute& attribute : attributes)
        if (equalsIgnoringASCIICase(attribute.shortName, shortName))
            return attribute.oid;
    return std::nullopt;
}

} // namespace orvo::NameAttributes
