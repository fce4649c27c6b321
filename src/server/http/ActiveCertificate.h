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
// The stored active certificate's thumbprint, when one is stored with a thumbprint. `tokenOnly`
// leaves out a virtual token's: its key signs only after the virtual token's own PIN checks.
std::optional<std::string> activeThumbprint(const ServerServices& services, bool tokenOnly = false);
// The certificates of the virtual tokens that have one, newest first.
std::vector<CertificateInfo> virtualTokenCertificates(const ServerServices& services);

} // namespace orvo
