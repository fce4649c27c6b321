// The session's own key signing for requests that name no certificate (the native sign action):
// CMS SignedData with the content inside, by the token's key (or a kept PFX file) on the login
// session.
#pragma once

#include "usecase/SigningUseCase.h"

namespace orvo
{

class SessionActivity;
class TokenSigner;

class SessionSigner : public SessionKeySigner
{
public:
    SessionSigner(TokenSigner& signer, SessionActivity& activity);

    // The session is kept busy while the token signs off the main thread.
    QCoro::Task<std::vector<std::uint8_t>> signCMS(std::uint64_t sessionID, TokenInfo token,
        std::vector<std::uint8_t> data, std::shared_ptr<SigningWithdrawal> withdrawal) override;

private:
    TokenSigner& signer_;
    SessionActivity& activity_;
};

} // namespace orvo
