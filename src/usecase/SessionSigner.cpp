/*
 * Signs data as CMS on a login session: the session is marked busy, then the token signer runs on
 * a background thread inside a withdrawal scope, and the awaiting coroutine gets the signature
 * bytes.
 */
#include "usecase/SessionSigner.h"

#include "platform/BackgroundCall.h"
#include "signing/TokenSigner.h"
#include "token/SessionActivity.h"
#include "token/SigningWithdrawal.h"

namespace orvo
{

SessionSigner::SessionSigner(TokenSigner& signer, SessionActivity& activity)
    : signer_(signer)
    , activity_(activity)
{
}

QCoro::Task<std::vector<std::uint8_t>> SessionSigner::signCMS(
    std::uint64_t sessionID, TokenInfo, std::vector<std::uint8_t> data, std::shared_ptr<SigningWithdrawal> withdrawal)
{
    // Held until the coroutine returns, so the session stays busy through the background signing.
    const auto busy = activity_.begin(sessionID);
    TokenSigner* signer = &signer_;
    auto signing = backgroundCall([signer, sessionID, data = std::move(data), withdrawal = std::move(withdrawal)] {
        // The token's last step before it signs asks whether the page withdrew the request.
        const SigningWithdrawal::Scope watching(withdrawal);
        // The session ID is used directly as the PKCS#11 session handle.
        return signer->signWithCMS(CK_SESSION_HANDLE(sessionID), data, std::nullopt, false);
    });
    co_return co_await std::move(signing);
}

} // namespace orvo
