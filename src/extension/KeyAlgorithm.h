// Key algorithms a client may ask a token key for, and the request as the framework hands it over.
#pragma once

#include "extension/ExtensionExport.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tk
{

enum class SecKeyAlgorithm {
    RSASignatureRaw,
    RSASignatureDigestPKCS1v15Raw,
    RSASignatureDigestPKCS1v15SHA1,
    RSASignatureDigestPKCS1v15SHA256,
    RSASignatureDigestPKCS1v15SHA384,
    RSASignatureMessagePKCS1v15SHA1,
    RSASignatureMessagePKCS1v15SHA256,
    RSASignatureDigestPSSSHA256,
    RSASignatureMessagePSSSHA256,
    RSAEncryptionRaw,
    RSAEncryptionPKCS1,
    ECDSASignatureDigestX962SHA256,
    ECDSASignatureDigestX962SHA384,
    ECDSASignatureMessageX962SHA256,
    ECDHKeyExchangeStandard,
    ECDHKeyExchangeCofactor,
};

// The requested algorithm, plus the algorithms the framework can turn the request into (for instance
// hashing a message itself and asking for a digest signature).
class TARVIK_EXPORT TKTokenKeyAlgorithm
{
public:
    explicit TKTokenKeyAlgorithm(SecKeyAlgorithm requested, std::vector<SecKeyAlgorithm> reachable = {})
        : requested_(requested)
        , reachable_(std::move(reachable))
    {
    }

    bool isAlgorithm(SecKeyAlgorithm algorithm) const { return algorithm == requested_; }
    bool supportsAlgorithm(SecKeyAlgorithm algorithm) const
    {
        return algorithm == requested_
            || std::find(reachable_.begin(), reachable_.end(), algorithm) != reachable_.end();
    }
    SecKeyAlgorithm algorithm() const { return requested_; }

private:
    SecKeyAlgorithm requested_;
    std::vector<SecKeyAlgorithm> reachable_;
};

} // namespace tk
