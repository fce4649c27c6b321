// The PIN operation of a session.
#include "extension/SmartPINAuth.h"

#include "extension/Token.h"
#include "extension/TokenSession.h"

#include <cstring>

namespace tarvik
{

SmartPINAuth::SmartPINAuth(std::shared_ptr<TokenSession> session)
    : session_(std::move(session))
{
    session_->setAuthState(TokenSession::notAuthenticated);
    pinFormat() = { 8, 64, 64 };
}

Bytes SmartPINAuth::PINBlock(std::string_view pin)
{
    return Bytes(pin.begin(), pin.end());
}

bool SmartPINAuth::finishWithError(tk::TKError* error)
{
    Bytes block = PINBlock(PIN());
    const bool accepted = session_->smartToken()->xpcShare()->PKCS_LoginWithPasswd(block);
    explicit_bzero(block.data(), block.size());
    if (!accepted) {
        session_->setAuthState(TokenSession::notAuthenticated);
        tk::setError(error, tk::TKErrorCodeAuthenticationFailed);
        return false;
    }
    if (const auto& card = session_->smartCard()) {
        card->setSensitive(true);
        card->setContext(true);
    }
    session_->setAuthState(TokenSession::authenticated);
    return true;
}

} // namespace tarvik
