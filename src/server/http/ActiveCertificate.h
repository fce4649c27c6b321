// The certificates the agent knows besides the token's: the active signing certificate the user
// chose and the certificates of the virtual tokens.
#pragma once

#include "core/Models.h"
#include "server/common/ServerServices.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

// Whether a certificate is the stored active signing certificate.
using ActiveCertificateTest = std::function<bool(const CertificateInfo&)>;

// Empty when no active signing certificate is stored. Reads the settings: callable off the main
// thread with the store itself.
ActiveCertificateTest activeCertificateTest(const ServerServices& services);
ActiveCertificateTest activeCertificateTest(ActiveSignCertStore* store);
// The certificates of the virtual tokens that have one, newest first.
std::vector<CertificateInfo> virtualTokenCertificates(const ServerServices& services);

} // namespace orvo
