// Catalogue of the numeric error codes the agent meets on this system (its own answer codes, the
// PKCS#11 return values its module texts carry, this system's POSIX numbers, the PFX reader's
// status numbers) with short explanations, used to annotate endpoint-log entries.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvo::PlatformErrorCatalogue
{

struct Entry {
    std::string_view domain;
    std::int64_t code;
    std::string_view symbol;
    std::string_view en;
    std::string_view ru;
};

// An error seen as a domain name, a code and a readable text of its own.
struct PlatformError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};

// The catalogue in its fixed order.
std::span<const Entry> entries();

// "<symbol> — <ru>" for the row of the domain, else every row with the code (several rows are
// joined as "<domain>/<symbol>: <ru>" with " | "); nothing when no row has the code.
std::optional<std::string> describe(std::int64_t code, std::optional<std::string_view> domain = std::nullopt);

// One line, never empty: the catalogue text (or the error's own text) then "  [<domain> <code>]".
// A domain that names a catalogue domain ("OrvoApp", "errno", ...) narrows the lookup.
std::string describe(const PlatformError& error);
// Same for a caught exception: system errors by their POSIX row, others by what().
std::string describe(const std::exception& error);

// Notes for an answer text that carries a non-zero errorCode or result: the agent's row of that code
// and the row of a PKCS#11 0x code in the text, joined by "  ·  "; nothing when the answer does not
// look like an error or no row speaks of it.
std::optional<std::string> annotate(std::string_view responseJSON);

} // namespace orvo::PlatformErrorCatalogue
