/*
 * Builds the detail route, the only one that carries a certificate, and names each route's screen
 * in English.
 */
#include "app/ClassicRoute.h"

namespace orvo
{

ClassicRoute ClassicRoute::certificateDetail(CertificateInfo certificate)
{
    ClassicRoute route(Kind::certificateDetail);
    // The by-value argument is moved in, so the route owns its own copy.
    route.certificate_ = std::move(certificate);
    return route;
}

std::string_view titleOf(ClassicRoute::Kind kind)
{
    switch (kind) {
    case ClassicRoute::Kind::certificateDetail:
        return "Certificate Details";
    case ClassicRoute::Kind::home:
        return "Home";
    case ClassicRoute::Kind::certificates:
        return "Certificates";
    case ClassicRoute::Kind::changePIN:
        return "Change PIN";
    case ClassicRoute::Kind::importCertificate:
        return "Import Certificate";
    case ClassicRoute::Kind::settings:
        return "Settings";
    case ClassicRoute::Kind::virtualToken:
        return "Virtual token";
    case ClassicRoute::Kind::about:
        return "About";
    }
    // Reached only for a value outside the listed kinds, which falls back to the home title.
    return "Home";
}

} // namespace orvo
