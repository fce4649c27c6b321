// Helpers of the key-container tests: test certificates (the openssl runner and log capture live in support/).
#pragma once

#include "crypto/containers/DER.h"
#include "support/Bytes.h"
#include "support/LogCapture.h"
#include "support/OpenSSLTool.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace orvo::test
{

// A self-signed EC P-256 certificate in DER.
Bytes makeCertificateDER(const std::string& commonName);

} // namespace orvo::test
