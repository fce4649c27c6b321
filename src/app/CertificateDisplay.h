// How the main window names and judges a certificate: the names taken from its subject, its
// validity at a moment, whether it belongs to a virtual token, and which block a list shows.
#pragma once

#include "core/Models.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvo::CertificateDisplay
{

// The subject's parts are separated by ", " (a comma without the blank does not separate).
// The first "CN=" part without its prefix; the whole subject when there is none.
std::string commonName(std::string_view subject);
// The first "O=" part without its prefix; "—" when there is none.
std::string organisation(std::string_view subject);

// A certificate whose validity has not begun is not called expired.
enum class Validity { valid, expired, notYetValid };
Validity validity(const CertificateInfo& certificate, TimePoint now);
// "Valid", "Expired", "Not yet valid" (English, before translation).
std::string_view validityText(Validity validity);

// Exactly the certificates whose token identifier is "virtual".
bool isVirtual(const CertificateInfo& certificate);

// The block a certificates list shows; the first that applies wins.
enum class ListState { loading, error, empty, list };
ListState listState(bool isLoading, const std::optional<std::string>& errorMessage, bool isEmpty);

} // namespace orvo::CertificateDisplay
