// Value records every layer passes around: tokens, slots, certificates and login outcomes.
#pragma once

#include "core/PINBounds.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvo
{

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
// A certificate's validity ends: whole seconds, for every date X.509 writes (years 0001 to 9999);
// a nanosecond TimePoint ends in 2262.
using CertificateTime = std::chrono::sys_seconds;
inline CertificateTime wholeSeconds(TimePoint time)
{
    return std::chrono::floor<std::chrono::seconds>(time);
}

// Text of a fixed-width token field: cut at the first NUL, UTF-8 else 7-bit ASCII else empty,
// then horizontal blanks trimmed from both ends.
std::string fixedWidthTokenText(const unsigned char* field, std::size_t width);
// Text of a fixed-width slot field: cut at the first NUL, invalid UTF-8 replaced by U+FFFD,
// then trimmed like token fields.
std::string fixedWidthSlotText(const unsigned char* field, std::size_t width);
// "major.minor" in decimal.
std::string versionText(unsigned major, unsigned minor);

struct TokenInfo {
    enum class TokenState { connected, disconnected, error, unknown };
    enum class UserType { user, admin, unknown };

    std::string id;
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    std::string firmwareVersion;
    std::uint64_t slotID = 0;
    TokenState tokenState = TokenState::unknown;
    std::vector<std::string> supportedMechanisms;
    bool isLoggedIn = false;
    UserType userType = UserType::unknown;
    // The token's PKCS#11 flags as last read (how near its user PIN is to being locked).
    std::uint64_t flags = 0;
    // The lengths the token takes for its user PIN, as far as they are known; not written to JSON.
    PINBounds pinBounds;
};

std::string_view rawValue(TokenInfo::TokenState state);
std::string_view rawValue(TokenInfo::UserType type);

struct SlotData {
    std::string id;
    std::uint64_t slotID = 0;
    std::string description;
    std::string manufacturerID;
    std::uint64_t flags = 0;
    std::string hardwareVersion;
    std::string firmwareVersion;
    bool isTokenPresent = false;

    // "[<slot>] <description>", with " (No Token)" when the slot is empty.
    std::string displayName() const;
    bool operator==(const SlotData&) const = default;
};

struct SubjectAttribute {
    std::string oid; // dotted, "1.2.860.3.16.1.1"
    std::string value; // the string's characters as UTF-8; empty when it is not a string
    bool operator==(const SubjectAttribute&) const = default;
};

// The national identity numbers' attributes of a subject name.
inline constexpr std::string_view uzINNOID = "1.2.860.3.16.1.1";
inline constexpr std::string_view uzPINFLOID = "1.2.860.3.16.1.2";

struct CertificateInfo {
    std::string id;
    std::string subject;
    std::string issuer;
    std::string serialNumber;
    CertificateTime validFrom;
    CertificateTime validTo;
    std::string thumbprint;
    std::string thumbprintSHA256;
    std::string algorithm;
    std::string algorithmOID;
    std::vector<std::string> keyUsage;
    std::vector<std::string> extendedKeyUsage;
    bool isCA = false;
    std::string tokenID;
    std::optional<std::string> rawDataBase64;
    // The subject's attributes as the certificate's DER holds them, in order (each value of a
    // multi-valued RDN on its own): identity checks read these by OID, never the printed subject,
    // in which a value may itself read "UZINN=...". Filled by the certificate parser only.
    std::vector<SubjectAttribute> subjectAttributes;

    bool operator==(const CertificateInfo&) const = default;

    // Both ends inclusive, to the second.
    bool isValid(TimePoint now = Clock::now()) const;
    // Whole local calendar days from now to validTo, cut toward zero.
    long daysUntilExpiry(TimePoint now = Clock::now()) const;

    // The value of the subject's attribute `oid` when the subject has it with one value of
    // `fieldLength` characters (repeated with the same value counts as one); none when it is
    // missing, of another length, or given twice with different values.
    std::optional<std::string> subjectValue(std::string_view oid, std::size_t fieldLength) const;
    std::optional<std::string> extractUzINN() const;
    std::optional<std::string> extractUzPINFL() const;
    bool validateUzINN(const std::optional<std::string>& expected) const;
    bool validateUzPINFL(const std::optional<std::string>& expected) const;
};

// What a user is told of a token found gone, whichever path found it: the one text for it.
inline constexpr std::string_view tokenRemovedText = "The token was removed. Insert it and try again.";

// Why a token login failed.
class AuthenticationError : public std::exception
{
public:
    // loginEnded: a wrong PIN typed for a signature ended the login. tokenRemoved: the token went
    // away, whatever it answered to the PIN. pinLocked: the token's PIN is locked (the message
    // says so). pinOutsideBounds: the PIN is outside the token's own length bounds and was not tried.
    enum class Kind {
        sessionError,
        initializationFailed,
        unknown,
        invalidPIN,
        tokenNotFound,
        loginEnded,
        tokenRemoved,
        pinLocked,
        pinOutsideBounds,
    };

    static AuthenticationError sessionError(std::string message) { return { Kind::sessionError, std::move(message) }; }
    static AuthenticationError initializationFailed(std::string message)
    {
        return { Kind::initializationFailed, std::move(message) };
    }
    static AuthenticationError unknown(std::string message) { return { Kind::unknown, std::move(message) }; }
    static AuthenticationError invalidPIN() { return { Kind::invalidPIN, {} }; }
    static AuthenticationError tokenNotFound() { return { Kind::tokenNotFound, {} }; }
    static AuthenticationError loginEnded() { return { Kind::loginEnded, {} }; }
    static AuthenticationError tokenRemoved() { return { Kind::tokenRemoved, {} }; }
    static AuthenticationError pinLocked(std::string message) { return { Kind::pinLocked, std::move(message) }; }
    static AuthenticationError pinOutsideBounds(PINBounds bounds)
    {
        AuthenticationError error { Kind::pinOutsideBounds, bounds.refusal() };
        error.bounds_ = bounds;
        return error;
    }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // With pinOutsideBounds: the bounds the PIN is outside of.
    const PINBounds& pinBounds() const { return bounds_; }
    std::string errorDescription() const;
    const char* what() const noexcept override { return description_.c_str(); }

private:
    AuthenticationError(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
    std::string description_;
    PINBounds bounds_;
};

struct AuthenticationResult {
    bool success = false;
    std::optional<TokenInfo> token;
    std::optional<std::uint64_t> sessionID;
    std::optional<AuthenticationError> error;
    TimePoint timestamp;
};

struct TokenDisplayInfo {
    enum class StatusColor { green, yellow, red, gray };
    std::string id;
    std::string name;
    std::string status;
    std::string statusColor;
    std::int64_t certificateCount = 0;
    bool isLoggedIn = false;
};

std::string_view rawValue(TokenDisplayInfo::StatusColor color);

// JSON forms: keys are the field names, written in field order. Points in time are written as
// ISO 8601 UTC text with whole seconds. Decoding throws nlohmann::json::exception on a missing
// key, a wrong type or an unknown raw value.
void to_json(nlohmann::ordered_json& json, const TokenInfo& token);
void from_json(const nlohmann::ordered_json& json, TokenInfo& token);
void to_json(nlohmann::ordered_json& json, const SlotData& slot);
void from_json(const nlohmann::ordered_json& json, SlotData& slot);
void to_json(nlohmann::ordered_json& json, const CertificateInfo& certificate);
void from_json(const nlohmann::ordered_json& json, CertificateInfo& certificate);

// ISO 8601 internet date and time in UTC with whole seconds and suffix Z.
std::string isoString(CertificateTime time);
inline std::string isoString(TimePoint time)
{
    return isoString(wholeSeconds(time));
}
std::optional<CertificateTime> parseIsoSeconds(std::string_view text);
// None also for a time a TimePoint cannot hold.
std::optional<TimePoint> parseIsoString(std::string_view text);

} // namespace orvo

template <> struct std::hash<orvo::SlotData> {
    std::size_t operator()(const orvo::SlotData& slot) const noexcept;
};

template <> struct std::hash<orvo::CertificateInfo> {
    std::size_t operator()(const orvo::CertificateInfo& certificate) const noexcept;
};
