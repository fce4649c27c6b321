#include "virtual/VirtualTokenSigning.h"

#include "core/Conversions.h"
#include "core/Log.h"
#include "platform/AppConfig.h"
#include "signing/OzDStCMS.h"
#include "signing/SignatureAlgorithm.h"
#include "signing/SigningService.h"
#include "signing/X509CertificateParser.h"
#include "store/LocalPFXStorage.h"
#include "virtual/VirtualTokenCore.h"

#include <QPointer>
#include <iterator>

namespace orvo
{

struct VirtualTokenSigning::EnteredPIN {
    std::optional<SignOutcome> refusal; // the answer when there is no PIN to go on with
    std::string pin;
    bool judged = false; // the dialog judged (and counted) it already
};

VirtualTokenSigning::VirtualTokenSigning(VirtualTokenCore& core)
    : core_(core)
{
}

QCoro::Task<VirtualTokenSigning::SignOutcome> VirtualTokenSigning::sign(std::string certThumb, std::string certSN,
    std::optional<std::string> pin, bool silent, Bytes data, CMSContent detached, PINRequestContext context,
    std::vector<Bytes> further, FoundBeforePIN found)
{
    using Kind = SignOutcome::Kind;
    QPointer<VirtualTokenSigning> alive(this);
    // What is found before any PIN reaches a page the user did not trust only through the window.
    const bool showFirst = found == FoundBeforePIN::shownFirst && !silent && prompt_;
    const auto row = core_.resolveRecord(certThumb, certSN);
    if (!row && core_.namesUnreadableToken(certThumb, certSN)) {
        Log::debug("❌ A virtual token of the unreadable store was asked to sign");
        if (showFirst) {
            auto showing = showBeforePIN(unreadableStoreVerdict(), std::nullopt, std::move(context));
            co_await std::move(showing);
        }
        co_return SignOutcome { Kind::signingFailed, std::string(VirtualTokenService::unreadableStoreMessage) };
    }
    if (!row || !row->certB64 || !VirtualTokenCore::present(row->certSN))
        co_return SignOutcome { Kind::notApplicable };
    const auto der = base64Data(*row->certB64);
    if (!der)
        co_return SignOutcome { Kind::notApplicable };
    const std::string serial = *row->certSN;

    // A locked token asks for no PIN: nothing is tried or counted.
    if (VirtualBlockInfo lock = core_.blocks.info(serial); lock.isBlocked) {
        if (showFirst) {
            auto showing = showBeforePIN(VirtualTokenService::lockedVerdict(lock), *row, std::move(context));
            co_await std::move(showing);
            if (!alive)
                co_return stoppedOutcome();
            // Its minutes ran while the window was open; a lock that ended meanwhile is answered as
            // the user saw it.
            if (const VirtualBlockInfo now = core_.blocks.info(serial); now.isBlocked)
                lock = now;
        }
        co_return lockedOutcome(lock);
    }

    auto asking = signingPIN(*row, std::move(pin), silent, std::move(context));
    EnteredPIN entered = co_await std::move(asking);
    if (entered.refusal)
        co_return std::move(*entered.refusal);
    if (!alive)
        co_return stoppedOutcome();

    // A PIN the dialog had judged already is not judged (nor counted) twice.
    if (!entered.judged) {
        auto judging = refusalOfPIN(*row, std::move(entered.pin));
        std::optional<SignOutcome> refusal = co_await std::move(judging);
        if (refusal)
            co_return std::move(*refusal);
        if (!alive)
            co_return stoppedOutcome();
    }

    CertificateInfo certificate = X509CertificateParser::parse(*der, std::string(VirtualTokenService::virtualTokenID));
    further.insert(further.begin(), std::move(data));
    auto signing = signWithKeptFile(serial, *der, std::move(certificate), std::move(further), detached);
    co_return co_await std::move(signing);
}

VirtualTokenSigning::SignOutcome VirtualTokenSigning::lockedOutcome(const VirtualBlockInfo& lock)
{
    SignOutcome outcome { SignOutcome::Kind::blocked, VirtualBlockStore::blockedMessage(lock) };
    outcome.lock = lock;
    return outcome;
}

PINCheck VirtualTokenSigning::unreadableStoreVerdict()
{
    PINCheck verdict;
    verdict.kind = PINCheck::Kind::failed;
    verdict.detail = std::string(VirtualTokenService::unreadableStoreMessage);
    return verdict;
}

QCoro::Task<> VirtualTokenSigning::showBeforePIN(
    PINCheck verdict, std::optional<VirtualTokenRecord> row, PINRequestContext context)
{
    // Without a row (its store unreadable), the window names the virtual token alone.
    context.key = VirtualTokenService::keyDescription(row.value_or(VirtualTokenRecord {}));
    context.check = {};
    context.foundBeforePIN = std::move(verdict);
    // Whatever the window answers (closed, or the page gone), what it said is the answer.
    auto showing = prompt_->requestPIN(std::move(context));
    co_await std::move(showing);
}

VirtualTokenSigning::SignOutcome VirtualTokenSigning::stoppedOutcome()
{
    return SignOutcome { SignOutcome::Kind::signingFailed, std::string(VirtualTokenCore::stoppedMessage) };
}

QCoro::Task<VirtualTokenSigning::EnteredPIN> VirtualTokenSigning::signingPIN(
    VirtualTokenRecord row, std::optional<std::string> pin, bool silent, PINRequestContext context)
{
    using Kind = SignOutcome::Kind;
    if (pin && !pin->empty())
        co_return EnteredPIN { .pin = *pin };
    if (silent || !prompt_)
        co_return EnteredPIN { .refusal = SignOutcome { Kind::pinRequired } };
    // The dialog names the certificate and asks for the virtual token's PIN, and judges it while
    // it stays open, so that a wrong PIN or the lock is told there.
    context.key = VirtualTokenService::keyDescription(row);
    QPointer<VirtualTokenSigning> alive(this);
    const auto found = std::make_shared<DialogJudgements>();
    context.check = [alive, record = std::move(row), found](std::string typed) -> QCoro::Task<PINCheck> {
        if (!alive)
            return readyPINCheck(PINCheck { .kind = PINCheck::Kind::failed });
        return alive->checkTypedPIN(record, std::move(typed), found);
    };
    auto ask = prompt_->requestPIN(context);
    const PINInputResult answer = co_await std::move(ask);
    if (!alive)
        co_return EnteredPIN { .refusal = stoppedOutcome() };
    switch (answer.kind) {
    case PINInputResult::Kind::cancelled:
        co_return EnteredPIN { .refusal = SignOutcome { Kind::cancelled } };
    case PINInputResult::Kind::pinLocked:
        // The dialog's last wrong PIN locked the token (or found it locked): the page hears the lock.
        co_return EnteredPIN { .refusal = lockedOutcome(found->lock.value_or(VirtualBlockStore::unavailable())) };
    case PINInputResult::Kind::success:
        if (!answer.pin.empty())
            co_return EnteredPIN { .pin = answer.pin, .judged = found->accepted };
        break;
    case PINInputResult::Kind::wrongPIN:
    case PINInputResult::Kind::tokenRemoved:
        break;
    }
    co_return EnteredPIN { .refusal = SignOutcome { Kind::pinRequired } };
}

QCoro::Task<std::optional<VirtualTokenSigning::SignOutcome>> VirtualTokenSigning::refusalOfPIN(
    VirtualTokenRecord row, std::string pin)
{
    using Kind = SignOutcome::Kind;
    using Judged = VirtualTokenCore::Judgement::Kind;
    QPointer<VirtualTokenSigning> alive(this);
    auto judge = judgeSigningPIN(std::move(row), std::move(pin));
    VirtualTokenCore::Judgement judged;
    try {
        judged = co_await std::move(judge);
    } catch (const std::exception& error) {
        co_return SignOutcome { Kind::signingFailed, error.what() };
    }
    if (!alive)
        co_return stoppedOutcome();
    switch (judged.kind) {
    case Judged::blocked:
        co_return lockedOutcome(judged.info);
    case Judged::wrongPIN:
        // The wrong PIN that began a block is told as the lock: no PIN helps until it ends.
        if (judged.info.isBlocked)
            co_return lockedOutcome(judged.info);
        co_return SignOutcome { Kind::wrongPIN, VirtualBlockStore::wrongPinMessage(judged.info) };
    case Judged::outsideBounds:
        co_return SignOutcome { Kind::pinOutsideBounds, judged.bounds.refusal() };
    case Judged::accepted:
        break;
    }
    co_return std::nullopt;
}

QCoro::Task<PINCheck> VirtualTokenSigning::checkTypedPIN(
    VirtualTokenRecord record, std::string pin, std::shared_ptr<DialogJudgements> found)
{
    using Judged = VirtualTokenCore::Judgement::Kind;
    QPointer<VirtualTokenSigning> alive(this);
    auto judge = judgeSigningPIN(std::move(record), std::move(pin));
    PINCheck verdict;
    VirtualTokenCore::Judgement judged;
    try {
        judged = co_await std::move(judge);
    } catch (const std::exception& error) {
        verdict.kind = PINCheck::Kind::failed;
        verdict.detail = error.what();
        co_return verdict;
    }
    if (!alive) {
        verdict.kind = PINCheck::Kind::failed;
        co_return verdict;
    }
    if (judged.kind == Judged::accepted) {
        found->accepted = true;
        co_return PINCheck::accepted();
    }
    if (judged.kind == Judged::outsideBounds) {
        // Not judged: the user types the PIN again, no try spent.
        verdict.kind = PINCheck::Kind::pinOutsideBounds;
        verdict.bounds = judged.bounds;
        co_return verdict;
    }
    if (judged.kind == Judged::blocked || judged.info.isBlocked) {
        // The dialog says so and ends; the request hears the lock.
        found->lock = judged.info;
        co_return VirtualTokenService::lockedVerdict(judged.info);
    }
    verdict.kind = PINCheck::Kind::wrongPIN;
    verdict.triesLeft = std::max(0, VirtualBlockStore::maxAttempts - judged.info.wrongAttempts);
    co_return verdict;
}

QCoro::Task<VirtualTokenCore::Judgement> VirtualTokenSigning::judgeSigningPIN(
    VirtualTokenRecord record, std::string pin)
{
    return core_.inBackground([this, record = std::move(record), pin = std::move(pin)] {
        VirtualTokenCore::Judgement judged
            = core_.judgePIN(record.certSN.value_or(std::string {}), record.pinSHA1, pin);
        if (judged.kind == VirtualTokenCore::Judgement::Kind::wrongPIN && judged.info.isPermanent)
            wipePermanentlyLocked(record);
        return judged;
    });
}

void VirtualTokenSigning::wipePermanentlyLocked(const VirtualTokenRecord& record)
{
    const std::string certSN = record.certSN.value_or(std::string {});
    core_.removeToken(certSN, record.certThumb.value_or(std::string {}));
    core_.clearActiveIfNamed(certSN, record.certThumb.value_or(std::string {}));
    Log::debug("[VBLOCK] permanently locked virtual token removed cert_sn=" + certSN);
}

QCoro::Task<VirtualTokenSigning::SignOutcome> VirtualTokenSigning::signWithKeptFile(
    std::string serial, Bytes der, CertificateInfo certificate, std::vector<Bytes> items, CMSContent detached)
{
    using Kind = SignOutcome::Kind;
    QPointer<VirtualTokenSigning> alive(this);
    // The kept file's password opens under the installation key: refused while it cannot be had.
    try {
        auto keyReady = core_.store.keys().fetch();
        co_await std::move(keyReady);
    } catch (const std::exception& error) {
        co_return SignOutcome { Kind::signingFailed, error.what() };
    }
    if (!alive)
        co_return stoppedOutcome();
    // Shared, not captured by value: the call's function object may be copied on its way to the
    // worker, and the data can be megabytes.
    auto payload = std::make_shared<const std::vector<Bytes>>(std::move(items));
    auto work = core_.inBackground([this, payload, detached, serial, der = std::move(der), certificate] {
        return signHeld(*payload, detached, serial, der, certificate);
    });
    try {
        std::vector<Bytes> signatures = co_await std::move(work);
        SignOutcome outcome { Kind::success, {}, std::move(signatures.front()), std::move(certificate) };
        outcome.furtherSigned.assign(
            std::make_move_iterator(signatures.begin() + 1), std::make_move_iterator(signatures.end()));
        co_return outcome;
    } catch (const NamedDigestMissing& error) {
        co_return SignOutcome { Kind::hashMismatch, error.what() };
    } catch (const std::exception& error) {
        co_return SignOutcome { Kind::signingFailed, error.what() };
    }
}

std::vector<Bytes> VirtualTokenSigning::signHeld(const std::vector<Bytes>& items, CMSContent detached,
    const std::string& serial, const Bytes& der, const CertificateInfo& certificate)
{
    // Held until the last signature: a deletion removes the file only after that.
    const std::string thumbprint = VirtualTokenCore::normalized(certificate.thumbprint);
    const VirtualTokenCore::Holds::Guard held = core_.holds().hold(thumbprint);
    // Read again under the hold: the row may have gone since the PIN step, and its file with it.
    const auto current = held ? core_.store.findByCertThumb(thumbprint) : std::nullopt;
    if (!current || current->status != 1 || current->certSN != serial)
        throw std::runtime_error("Certificate not found");
    ensurePFX(*current, der, certificate);
    const VirtualTokenGrant grant { thumbprint };
    std::vector<Bytes> signatures;
    for (const Bytes& item : items)
        signatures.push_back(core_.signer.signCMS(item, detached, grant));
    return signatures;
}

void VirtualTokenSigning::ensurePFX(
    const VirtualTokenRecord& row, const Bytes& certificate, const CertificateInfo& info)
{
    const auto kept = core_.pfxStorage.getPFX(info.thumbprint);
    if (kept && !kept->password.empty() && kept->password != AppConfig::pkcs12DefaultPassword()) {
        // The row is bound, so its file is live, even when a kill came before that was noted.
        core_.pfxStorage.claimForVirtualToken(info.thumbprint);
        return;
    }
    // Without its key the row cannot give a file; signing then reports what is missing. A row key
    // that is not the certificate's would replace a file that signs with one that cannot.
    if (row.privKey.empty())
        return;
    const auto point = OzDStCMS::extractPublicKeyFromCertificate(certificate);
    if (!point || !OzDStCMS::verifyKeyMatchesCertificate(row.privKey, point->x, point->y)) {
        Log::debug("❌ The request row of virtual token " + info.serialNumber
            + " holds no key of its certificate; its kept PFX is left as it is");
        return;
    }
    Log::debug(kept ? "🔑 The kept PFX of virtual token " + info.serialNumber + " gets a password of its own"
                    : "🔧 The kept PFX of virtual token " + info.serialNumber + " is rebuilt from its request row");
    core_.keepPFX(row, certificate, info, false);
}

} // namespace orvo
