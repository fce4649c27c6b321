// Where the main window's panel is: one screen per route, a certificate detail carrying its
// certificate. There is no navigation stack; a screen moves on by assigning another route.
#pragma once

#include "core/Models.h"

#include <optional>
#include <string_view>

namespace orvo
{

class ClassicRoute
{
public:
    enum class Kind {
        certificateDetail,
        home,
        certificates,
        changePIN,
        importCertificate,
        settings,
        virtualToken,
        about
    };

    ClassicRoute() = default;
    static ClassicRoute home() { return ClassicRoute(Kind::home); }
    static ClassicRoute certificates() { return ClassicRoute(Kind::certificates); }
    static ClassicRoute changePIN() { return ClassicRoute(Kind::changePIN); }
    static ClassicRoute importCertificate() { return ClassicRoute(Kind::importCertificate); }
    static ClassicRoute settings() { return ClassicRoute(Kind::settings); }
    static ClassicRoute virtualToken() { return ClassicRoute(Kind::virtualToken); }
    static ClassicRoute about() { return ClassicRoute(Kind::about); }
    static ClassicRoute certificateDetail(CertificateInfo certificate);

    Kind kind() const { return kind_; }
    // Only a certificate detail carries one.
    const std::optional<CertificateInfo>& certificate() const { return certificate_; }

    // Same case, and for a detail the same certificate in every field.
    bool operator==(const ClassicRoute& other) const = default;

private:
    explicit ClassicRoute(Kind kind)
        : kind_(kind)
    {
    }

    Kind kind_ = Kind::home;
    std::optional<CertificateInfo> certificate_;
};

// The English title of a route's screen, before translation.
std::string_view titleOf(ClassicRoute::Kind kind);

} // namespace orvo
