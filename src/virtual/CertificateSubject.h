// A certificate subject as the wire carries it: the subject a request names for a new key, or the
// one a bank proposes. Each member is absent or a text. Plain C++.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

struct CertificateSubject {
    // The whole subject line, when a request sends one; not part of the distinguished name.
    std::optional<std::string> subject;
    std::optional<std::string> commonName;
    std::optional<std::string> locality;
    std::optional<std::string> state;
    std::optional<std::string> country;
    std::optional<std::string> street;
    std::optional<std::string> email;
    std::optional<std::string> organisation;
    std::optional<std::string> organisationUnit;
    std::optional<std::string> uzINN;
    std::optional<std::string> uzPINFL;

    // "CN=…, L=…, S=…, C=…, STREET=…, E=…, O=…, OU=…, uzINN=…, uzPINFL=…" with the fields that
    // have a non-empty value, in that order.
    std::string distinguishedName() const;

    bool operator==(const CertificateSubject&) const = default;
};

// One named field: its JSON key (the same on every wire) and its prefix in a distinguished name.
struct CertificateSubjectField {
    const char* key;
    std::string_view prefix;
    std::optional<std::string> CertificateSubject::*member;
};

// The named fields in the order they are read and written; the whole line `subject` is not one.
inline constexpr std::array<CertificateSubjectField, 10> certificateSubjectFields { {
    { "commonName", "CN=", &CertificateSubject::commonName },
    { "locality", "L=", &CertificateSubject::locality },
    { "state", "S=", &CertificateSubject::state },
    { "country", "C=", &CertificateSubject::country },
    { "street", "STREET=", &CertificateSubject::street },
    { "email", "E=", &CertificateSubject::email },
    { "organisation", "O=", &CertificateSubject::organisation },
    { "organisationUnit", "OU=", &CertificateSubject::organisationUnit },
    { "uzINN", "uzINN=", &CertificateSubject::uzINN },
    { "uzPINFL", "uzPINFL=", &CertificateSubject::uzPINFL },
} };

} // namespace orvo
