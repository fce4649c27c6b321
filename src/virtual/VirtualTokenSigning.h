// Signing with a virtual token: the row the request names, the lockout, the PIN (given, or typed
// in the dialog, which judges it while it stays open), then every item signed with the token's
// kept PKCS#12 while the token is held, so that a deletion waits for the signatures.
#pragma once

#include "signing/CMSBuilder.h"
#include "store/VirtualBlockStore.h"
#include "virtual/VirtualTokenCore.h"
#include "virtual/VirtualTokenService.h"

#include <QObject>

namespace orvo
{

class VirtualTokenSigning : public QObject
{
public:
    using SignOutcome = VirtualTokenService::SignOutcome;
    using FoundBeforePIN = VirtualTokenService::FoundBeforePIN;

    // Lives on the main thread, within the service that owns `core`.
    explicit VirtualTokenSigning(VirtualTokenCore& core);

    void setPINPrompt(PINPrompt* prompt) { prompt_ = prompt; }

    // Never throws; see VirtualTokenService::sign.
    QCoro::Task<SignOutcome> sign(std::string certThumb, std::string certSN, std::optional<std::string> pin,
        bool silent, Bytes data, CMSContent detached, PINRequestContext context, std::vector<Bytes> further,
        FoundBeforePIN found);

private:
    // The PIN a signature goes on with: the request's, or the one typed in the dialog, which
    // judges it while it stays open; or the answer when there is none.
    struct EnteredPIN;
    QCoro::Task<EnteredPIN> signingPIN(
        VirtualTokenRecord row, std::optional<std::string> pin, bool silent, PINRequestContext context);
    // Judges a PIN the dialog did not: nothing when it passed, else the answer.
    QCoro::Task<std::optional<SignOutcome>> refusalOfPIN(VirtualTokenRecord row, std::string pin);
    // What the open dialog's checks found: a PIN that passed, or the lock that ended the dialog.
    struct DialogJudgements {
        bool accepted = false;
        std::optional<VirtualBlockInfo> lock;
    };
    // A PIN typed in the open dialog, judged while it stays open; what it finds goes to `found`.
    QCoro::Task<PINCheck> checkTypedPIN(
        VirtualTokenRecord record, std::string pin, std::shared_ptr<DialogJudgements> found);
    // judgePIN on a worker for a signature; a lock that became permanent wipes the token before
    // anyone is answered, so that a later request finds nothing left to sign with.
    QCoro::Task<VirtualTokenCore::Judgement> judgeSigningPIN(VirtualTokenRecord record, std::string pin);
    // The answer for a token under the lockout's block.
    static SignOutcome lockedOutcome(const VirtualBlockInfo& lock);
    static PINCheck unreadableStoreVerdict();
    // The window opened to say what was found before any PIN, naming the virtual token and the
    // row's certificate when known; ends when the user closed it (or the request's page left).
    QCoro::Task<> showBeforePIN(PINCheck verdict, std::optional<VirtualTokenRecord> row, PINRequestContext context);
    void wipePermanentlyLocked(const VirtualTokenRecord& record);
    // Signs every item with the row's kept file once the installation key is had, holding the
    // token so that a deletion waits for the signatures. Never throws.
    QCoro::Task<SignOutcome> signWithKeptFile(
        std::string serial, Bytes der, CertificateInfo certificate, std::vector<Bytes> items, CMSContent detached);
    // The signatures themselves, on a worker under the token's hold.
    std::vector<Bytes> signHeld(const std::vector<Bytes>& items, CMSContent detached, const std::string& serial,
        const Bytes& der, const CertificateInfo& certificate);
    // Rebuilds the bound row's kept PKCS#12 when the store lacks it (a damaged store was moved
    // aside), or still holds it under the shipped default password or one that does not open;
    // else makes sure the row's binding claims it. Blocking.
    void ensurePFX(const VirtualTokenRecord& row, const Bytes& certificate, const CertificateInfo& info);
    static SignOutcome stoppedOutcome();

    VirtualTokenCore& core_;
    PINPrompt* prompt_ = nullptr;
};

} // namespace orvo
