// A page's withdrawal of a signing request and the token's signature race: exactly one of them
// comes first. Withdrawn before the token is asked to sign, nothing is signed; asked first, the
// token signs and the withdrawal comes too late (the signature is dropped, nobody reads it).
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>

namespace orvo
{

// The token was not asked to sign: the page withdrew the request first.
class RequestWithdrawn : public std::runtime_error
{
public:
    RequestWithdrawn();
};

class SigningWithdrawal
{
public:
    // The page withdrew the request. True when the token is not being asked to sign for it, and now
    // never is; false when it is (its signature, if made, is never answered).
    bool withdraw();
    bool withdrawn() const { return (state_.load() & withdrawnBit) != 0; }
    // Right before the token is asked to sign: false once withdrawn. A withdrawal after a true
    // answer comes too late.
    bool beginSigning();

    // Binds a request's withdrawal to the calling thread while the token works for it there: the
    // token's last step before it signs asks it (beforeSigning). Its end ends the signing: a
    // connection that carries further requests is not taken as signing for them.
    class Scope
    {
    public:
        explicit Scope(std::shared_ptr<SigningWithdrawal> withdrawal);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<SigningWithdrawal> withdrawal_;
        SigningWithdrawal* previous_;
    };
    // Called by the token backends as late as they can, under the module's lock: throws
    // RequestWithdrawn when the calling thread's request was withdrawn; otherwise later withdrawals
    // come too late. Nothing when no request is bound to the thread.
    static void beforeSigning();

private:
    static constexpr unsigned withdrawnBit = 1;
    static constexpr unsigned signingBit = 2;
    std::atomic<unsigned> state_ { 0 };
};

} // namespace orvo
