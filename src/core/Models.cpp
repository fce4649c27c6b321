/*
 * Turns raw token data into the value records and converts those records to and from text.
 * Fixed-width fields are cut at the first NUL, decoded as UTF-8 and trimmed of horizontal blanks.
 * Certificates answer validity, days-to-expiry and identity-number questions from their fields.
 * Enums map to raw names through rawValue, and from_json maps text back by comparing with those
 * same names. Times go to and from ISO text through the C time functions, and hashing mixes the
 * fields in a fixed order with combine.
 */
#include "core/Models.h"

#include "core/AsciiCase.h"
#include "core/Conversions.h"
#include "core/DateText.h"
#include "core/EnumNames.h"
#include "core/Utf8.h"

#include <algorithm>
#include <ctime>
#include <functional>

namespace orvo
{

namespace
{

bool isHorizontalSpace(char32_t cp)
{
    // Line breaks such as U+000A are not in this set, so trimming never removes them.
    return cp == U' ' || cp == U'\t' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F
        || cp == 0x205F || cp == 0x3000;
}

// Trims horizontal white space (not line breaks) from a valid UTF-8 text.
std::string trimHorizontal(const std::string& text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seenContent = false;
    // Each character is decoded; begin marks the first non-blank and end the byte after the last
    // non-blank, so inner blanks stay. Example: "  ab c\t" gives "ab c". An undecodable sequence
    // advances by the bad length reported.
    for (std::size_t pos = 0; pos < n;) {
        std::size_t bad;
        auto [cp, len] = decodeUtf8(s, n, pos, bad);
        if (len == 0)
            len = bad;
        if (!isHorizontalSpace(cp)) {
            if (!seenContent)
                begin = pos;
            seenContent = true;
            end = pos + len;
        }
        pos += len;
    }
    // Empty or all-blank input gives an empty string.
    return seenContent ? text.substr(begin, end - begin) : std::string {};
}

std::size_t fieldLength(const unsigned char* field, std::size_t width)
{
    // Without a NUL the field runs its whole width; blank padding is then left for trimming.
    const auto* zero = std::find(field, field + width, 0);
    return std::size_t(zero - field);
}

std::size_t combine(std::size_t seed, std::size_t value)
{
    // Mixes shifted copies of the seed into each value, so the same values in another order give
    // another result.
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

} // namespace

std::string fixedWidthTokenText(const unsigned char* field, std::size_t width)
{
    const std::size_t n = fieldLength(field, width);
    std::string text;
    // Any invalid sequence rejects the whole field, giving empty text rather than a partial value.
    for (std::size_t pos = 0; pos < n;) {
        std::size_t bad;
        auto [cp, len] = decodeUtf8(field, n, pos, bad);
        if (len == 0)
            return {}; // not UTF-8; and with a byte of 0x80 or above it is not ASCII either
        appendUtf8(text, cp);
        pos += len;
    }
    return trimHorizontal(text);
}

std::string fixedWidthSlotText(const unsigned char* field, std::size_t width)
{
    const std::size_t n = fieldLength(field, width);
    std::string text;
    for (std::size_t pos = 0; pos < n;) {
        std::size_t bad;
        auto [cp, len] = decodeUtf8(field, n, pos, bad);
        // Unlike token fields, each bad sequence becomes one U+FFFD and reading resumes after the
        // bad bytes, so the rest of the field is kept.
        if (len == 0) {
            appendUtf8(text, 0xFFFD);
            pos += bad;
            continue;
        }
        appendUtf8(text, cp);
        pos += len;
    }
    return trimHorizontal(text);
}

std::string versionText(unsigned major, unsigned minor)
{
    // E.g. (2, 10) gives "2.10", with no padding of the minor number.
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string_view rawValue(TokenInfo::TokenState state)
{
    using State = TokenInfo::TokenState;
    // These names must stay equal to what from_json reads, since enumFromRaw finds a case by
    // comparing the text with rawValue of each listed case.
    static constexpr auto names = enumNames<State>(State::unknown,
        {
            { State::connected, "connected" },
            { State::disconnected, "disconnected" },
            { State::error, "error" },
            { State::unknown, "unknown" },
        });
    return nameIn(names, state, "unknown");
}

std::string_view rawValue(TokenInfo::UserType type)
{
    using Type = TokenInfo::UserType;
    static constexpr auto names = enumNames<Type>(Type::unknown,
        {
            { Type::user, "user" },
            { Type::admin, "admin" },
            { Type::unknown, "unknown" },
        });
    return nameIn(names, type, "unknown");
}

std::string_view rawValue(TokenDisplayInfo::StatusColor color)
{
    using Color = TokenDisplayInfo::StatusColor;
    static constexpr auto names = enumNames<Color>(Color::gray,
        {
            { Color::green, "green" },
            { Color::yellow, "yellow" },
            { Color::red, "red" },
            { Color::gray, "gray" },
        });
    return nameIn(names, color, "gray");
}

std::string SlotData::displayName() const
{
    // E.g. slot 3 described "Reader" with no token gives "[3] Reader (No Token)".
    std::string name = "[" + std::to_string(slotID) + "] " + description;
    if (!isTokenPresent)
        name += " (No Token)";
    return name;
}

bool CertificateInfo::isValid(TimePoint now) const
{
    // Now is floored to whole seconds: at validTo 12:00:00, a now of 12:00:00.7 floors to 12:00:00
    // and still counts as valid.
    const CertificateTime at = wholeSeconds(now);
    return validFrom <= at && at <= validTo;
}

long CertificateInfo::daysUntilExpiry(TimePoint now) const
{
    // Day difference of the local calendar dates, less one when the time of day has not come round.
    // Whole seconds on both sides: certificate dates have no fraction.
    auto local = [](CertificateTime t, long& dayNumber, long& secondsOfDay) {
        // Gives the local date as a day count from the epoch and the seconds into that local day;
        // false when localtime_r fails.
        const auto seconds = static_cast<std::time_t>(t.time_since_epoch().count());
        std::tm tm {};
        if (!localtime_r(&seconds, &tm))
            return false;
        const auto ymd = std::chrono::year_month_day { std::chrono::year { tm.tm_year + 1900 },
            std::chrono::month { unsigned(tm.tm_mon + 1) }, std::chrono::day { unsigned(tm.tm_mday) } };
        dayNumber = std::chrono::sys_days { ymd }.time_since_epoch().count();
        secondsOfDay = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
        return true;
    };
    long fromDay = 0, toDay = 0;
    long fromTime = 0, toTime = 0;
    // A time that cannot be broken down gives 0, the same answer as expiring today.
    if (!local(wholeSeconds(now), fromDay, fromTime) || !local(validTo, toDay, toTime))
        return 0;
    // Example: now Monday 18:00, validTo Wednesday 09:00 gives 2 days, less one since 09:00 comes
    // before 18:00, so 1. The reverse, now Wednesday 09:00 and validTo Monday 18:00, gives -2
    // raised to -1. Any time on the same date gives 0.
    long days = toDay - fromDay;
    if (days > 0 && toTime < fromTime)
        --days;
    else if (days < 0 && toTime > fromTime)
        ++days;
    return days;
}

std::optional<std::string> CertificateInfo::subjectValue(std::string_view oid, std::size_t fieldLength) const
{
    std::optional<std::string> found;
    // Every attribute with the OID is checked, so a repeat with an equal value is accepted.
    for (const SubjectAttribute& attribute : subjectAttributes) {
        if (attribute.oid != oid)
            continue;
        // A certificate that names two different numbers proves neither.
        if (found && *found != attribute.value)
            return std::nullopt;
        found = attribute.value;
    }
    if (!found)
        return std::nullopt;
    // Length in characters, not bytes.
    std::size_t characters = 0;
    // Counts the bytes that are not continuation bytes: nine ASCII digits count 9, and a two-byte
    // character counts once.
    for (unsigned char c : *found)
        characters += (c & 0xC0) != 0x80;
    if (characters != fieldLength)
        return std::nullopt;
    return found;
}

std::optional<std::string> CertificateInfo::extractUzINN() const
{
    // Exactly 9 characters; what the characters are is not checked here.
    return subjectValue(uzINNOID, 9);
}

std::optional<std::string> CertificateInfo::extractUzPINFL() const
{
    // Exactly 14 characters, again without a check of what they are.
    return subjectValue(uzPINFLOID, 14);
}

bool CertificateInfo::validateUzINN(const std::optional<std::string>& expected) const
{
    // No expectation, absent or empty, passes. Otherwise the subject must hold one such value
    // equal to it; a missing, wrong-length or conflicting attribute fails.
    if (!expected || expected->empty())
        return true;
    const auto value = extractUzINN();
    return value && *value == *expected;
}

bool CertificateInfo::validateUzPINFL(const std::optional<std::string>& expected) const
{
    if (!expected || expected->empty())
        return true;
    const auto value = extractUzPINFL();
    return value && *value == *expected;
}

// description_ is built in the initializer list, and it is declared after kind_ and message_, so
// both are set when errorDescription runs. what() returns a pointer into description_ that is good
// for the error's lifetime.
AuthenticationError::AuthenticationError(Kind kind, std::string message)
    : kind_(kind)
    , message_(std::move(message))
    , description_(errorDescription())
{
}

std::string AuthenticationError::errorDescription() const
{
    // pinLocked and pinOutsideBounds show the message as given; pinOutsideBounds gets it from
    // PINBounds::refusal. tokenNotFound, and any value outside the enum, reach the final return.
    switch (kind_) {
    case Kind::sessionError:
        return "Session error: " + message_;
    case Kind::initializationFailed:
        return "Initialization failed: " + message_;
    case Kind::unknown:
        return "Unknown error: " + message_;
    case Kind::invalidPIN:
        return "Invalid PIN code";
    case Kind::loginEnded:
        return "The login was ended: a wrong PIN was typed for a signature. Log in again.";
    case Kind::tokenRemoved:
        return std::string(tokenRemovedText);
    case Kind::pinLocked:
    case Kind::pinOutsideBounds:
        return message_;
    case Kind::tokenNotFound:
        break;
    }
    return "Token not found";
}

std::string isoString(CertificateTime time)
{
    const auto seconds = static_cast<std::time_t>(time.time_since_epoch().count());
    std::tm tm {};
    // Broken down in UTC, so the appended Z is true of the text.
    gmtime_r(&seconds, &tm);
    return dateTimeText(tm) + "Z";
}

std::optional<CertificateTime> parseIsoSeconds(std::string_view text)
{
    std::tm tm {};
    // strptime needs a NUL-terminated string, hence the copy. Anything left after the final Z
    // rejects the text, and timegm reads the fields as UTC.
    const std::string copy(text);
    const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (!end || *end != '\0')
        return std::nullopt;
    return CertificateTime(std::chrono::seconds(timegm(&tm)));
}

std::optional<TimePoint> parseIsoString(std::string_view text)
{
    const auto seconds = parseIsoSeconds(text);
    // Beyond about 292 years from 1970 the nanosecond count would overflow.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max());
    // Both bounds are excluded: a count equal to the largest whole-second duration a TimePoint
    // holds is refused as well.
    if (!seconds || seconds->time_since_epoch() >= limit || seconds->time_since_epoch() <= -limit)
        return std::nullopt;
    return TimePoint(*seconds);
}

namespace
{

template <typename Enum, std::size_t N> Enum enumFromRaw(const std::string& raw, const std::array<Enum, N>& cases)
{
    // Case-sensitive linear search; text matching no listed case throws a type_error with code
    // 302.
    for (Enum value : cases)
        if (rawValue(value) == raw)
            return value;
    throw nlohmann::json::type_error::create(302, "unknown raw value \"" + raw + "\"", nullptr);
}

CertificateTime timeFrom(const nlohmann::ordered_json& json, const char* key)
{
    // at throws on a missing key and get on a non-string; a string that is not a valid date throws
    // a type_error with code 302.
    const auto parsed = parseIsoSeconds(json.at(key).get<std::string>());
    if (!parsed)
        throw nlohmann::json::type_error::create(302, std::string("invalid date in \"") + key + "\"", nullptr);
    return *parsed;
}

} // namespace

void to_json(nlohmann::ordered_json& json, const TokenInfo& token)
{
    // flags and pinBounds are not written, and from_json leaves them as they were.
    json = nlohmann::ordered_json {
        { "id", token.id },
        { "label", token.label },
        { "manufacturer", token.manufacturer },
        { "model", token.model },
        { "serialNumber", token.serialNumber },
        { "firmwareVersion", token.firmwareVersion },
        { "slotID", token.slotID },
        { "tokenState", rawValue(token.tokenState) },
        { "supportedMechanisms", token.supportedMechanisms },
        { "isLoggedIn", token.isLoggedIn },
        { "userType", rawValue(token.userType) },
    };
}

void from_json(const nlohmann::ordered_json& json, TokenInfo& token)
{
    using S = TokenInfo::TokenState;
    using U = TokenInfo::UserType;
    // Fields are assigned one at a time, so an exception partway leaves the earlier fields already
    // updated.
    token.id = json.at("id").get<std::string>();
    token.label = json.at("label").get<std::string>();
    token.manufacturer = json.at("manufacturer").get<std::string>();
    token.model = json.at("model").get<std::string>();
    token.serialNumber = json.at("serialNumber").get<std::string>();
    token.firmwareVersion = json.at("firmwareVersion").get<std::string>();
    token.slotID = json.at("slotID").get<std::uint64_t>();
    token.tokenState = enumFromRaw(
        json.at("tokenState").get<std::string>(), std::array { S::connected, S::disconnected, S::error, S::unknown });
    token.supportedMechanisms = json.at("supportedMechanisms").get<std::vector<std::string>>();
    token.isLoggedIn = json.at("isLoggedIn").get<bool>();
    token.userType = enumFromRaw(json.at("userType").get<std::string>(), std::array { U::user, U::admin, U::unknown });
}

void to_json(nlohmann::ordered_json& json, const SlotData& slot)
{
    json = nlohmann::ordered_json {
        { "id", slot.id },
        { "slotID", slot.slotID },
        { "description", slot.description },
        { "manufacturerID", slot.manufacturerID },
        { "flags", slot.flags },
        { "hardwareVersion", slot.hardwareVersion },
        { "firmwareVersion", slot.firmwareVersion },
        { "isTokenPresent", slot.isTokenPresent },
    };
}

void from_json(const nlohmann::ordered_json& json, SlotData& slot)
{
    slot.id = json.at("id").get<std::string>();
    slot.slotID = json.at("slotID").get<std::uint64_t>();
    slot.description = json.at("description").get<std::string>();
    slot.manufacturerID = json.at("manufacturerID").get<std::string>();
    slot.flags = json.at("flags").get<std::uint64_t>();
    slot.hardwareVersion = json.at("hardwareVersion").get<std::string>();
    slot.firmwareVersion = json.at("firmwareVersion").get<std::string>();
    slot.isTokenPresent = json.at("isTokenPresent").get<bool>();
}

void to_json(nlohmann::ordered_json& json, const CertificateInfo& c)
{
    json = nlohmann::ordered_json {
        { "id", c.id },
        { "subject", c.subject },
        { "issuer", c.issuer },
        { "serialNumber", c.serialNumber },
        { "validFrom", isoString(c.validFrom) },
        { "validTo", isoString(c.validTo) },
        { "thumbprint", c.thumbprint },
        { "thumbprintSHA256", c.thumbprintSHA256 },
        { "algorithm", c.algorithm },
        { "algorithmOID", c.algorithmOID },
        { "keyUsage", c.keyUsage },
        { "extendedKeyUsage", c.extendedKeyUsage },
        { "isCA", c.isCA },
        { "tokenID", c.tokenID },
    };
    // Optional keys appear only when they hold something; from_json restores the absence with
    // reset and clear.
    if (c.rawDataBase64)
        json["rawDataBase64"] = *c.rawDataBase64;
    if (!c.subjectAttributes.empty()) {
        nlohmann::ordered_json attributes = nlohmann::ordered_json::array();
        for (const SubjectAttribute& attribute : c.subjectAttributes)
            attributes.push_back({ { "oid", attribute.oid }, { "value", attribute.value } });
        json["subjectAttributes"] = std::move(attributes);
    }
}

void from_json(const nlohmann::ordered_json& json, CertificateInfo& c)
{
    c.id = json.at("id").get<std::string>();
    c.subject = json.at("subject").get<std::string>();
    c.issuer = json.at("issuer").get<std::string>();
    c.serialNumber = json.at("serialNumber").get<std::string>();
    c.validFrom = timeFrom(json, "validFrom");
    c.validTo = timeFrom(json, "validTo");
    c.thumbprint = json.at("thumbprint").get<std::string>();
    c.thumbprintSHA256 = json.at("thumbprintSHA256").get<std::string>();
    c.algorithm = json.at("algorithm").get<std::string>();
    c.algorithmOID = json.at("algorithmOID").get<std::string>();
    c.keyUsage = json.at("keyUsage").get<std::vector<std::string>>();
    c.extendedKeyUsage = json.at("extendedKeyUsage").get<std::vector<std::string>>();
    c.isCA = json.at("isCA").get<bool>();
    c.tokenID = json.at("tokenID").get<std::string>();
    if (auto it = json.find("rawDataBase64"); it != json.end())
        c.rawDataBase64 = it->get<std::string>();
    else
        c.rawDataBase64.reset();
    // Cleared first so a reused record does not keep the attributes of an earlier one.
    c.subjectAttributes.clear();
    if (auto it = json.find("subjectAttributes"); it != json.end()) {
        for (const auto& attribute : *it)
            c.subjectAttributes.push_back(
                { attribute.at("oid").get<std::string>(), attribute.at("value").get<std::string>() });
    }
}

} // namespace orvo

std::size_t std::hash<orvo::SlotData>::operator()(const orvo::SlotData& s) const noexcept
{
    std::hash<std::string> text;
    std::size_t seed = 0;
    // Combines all eight fields that operator== compares, in field order, so equal slots hash
    // equal.
    for (std::size_t value : { text(s.id), std::hash<std::uint64_t> {}(s.slotID), text(s.description),
             text(s.manufacturerID), std::hash<std::uint64_t> {}(s.flags), text(s.hardwareVersion),
             text(s.firmwareVersion), std::hash<bool> {}(s.isTokenPresent) })
        seed = orvo::combine(seed, value);
    return seed;
}

std::size_t std::hash<orvo::CertificateInfo>::operator()(const orvo::CertificateInfo& c) const noexcept
{
    std::hash<std::string> text;
    auto list = [&](std::size_t seed, const std::vector<std::string>& values) {
        // The length goes in first, so {"a","b"} and {} hash differently from {"a"} and {"b"}.
        seed = orvo::combine(seed, values.size());
        for (const auto& value : values)
            seed = orvo::combine(seed, text(value));
        return seed;
    };
    std::size_t seed = 0;
    for (const auto* field : { &c.id, &c.subject, &c.issuer, &c.serialNumber })
        seed = orvo::combine(seed, text(*field));
    // A date before 1970 has a negative count, and converting it to size_t wraps it to a large but
    // fixed value.
    seed = orvo::combine(seed, std::size_t(c.validFrom.time_since_epoch().count()));
    seed = orvo::combine(seed, std::size_t(c.validTo.time_since_epoch().count()));
    for (const auto* field : { &c.thumbprint, &c.thumbprintSHA256, &c.algorithm, &c.algorithmOID })
        seed = orvo::combine(seed, text(*field));
    seed = list(seed, c.keyUsage);
    seed = list(seed, c.extendedKeyUsage);
    seed = orvo::combine(seed, std::hash<bool> {}(c.isCA));
    seed = orvo::combine(seed, text(c.tokenID));
    // The presence flag is mixed in first, so an absent value and an empty string hash
    // differently. subjectAttributes is left out, which still gives equal certificates equal
    // hashes.
    seed = orvo::combine(seed, c.rawDataBase64.has_value());
    if (c.rawDataBase64)
        seed = orvo::combine(seed, text(*c.rawDataBase64));
    return seed;
}
