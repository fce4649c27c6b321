#include "virtual/VirtualTokenCore.h"

#include "core/CrashPoint.h"
#include "core/Log.h"
#include "crypto/containers/PKCS12Builder.h"
#include "l10n/MenuPINValidator.h"
#include "store/ActiveSignCertStore.h"
#include "store/LocalPFXStorage.h"

#include <algorithm>

namespace orvo
{

VirtualTokenCore::VirtualTokenCore(VirtualTokenService::Collaborators c)
    : Collaborators(c)
    , jobs_(std::make_unique<Jobs>())
    , holds_(std::make_unique<Holds>())
    , pinCache_(std::make_unique<PINCheckCache>())
{
}

void VirtualTokenCore::waitIdle()
{
    jobs_->waitIdle();
}

std::string VirtualTokenCore::normalized(std::string_view text)
{
    return ActiveSignCertStore::norm(text);
}

bool VirtualTokenCore::present(const std::optional<std::string>& text)
{
    return text && !text->empty();
}

VTError VirtualTokenCore::stopped()
{
    return VTError::generation(std::string(stoppedMessage));
}

std::optional<VirtualTokenRecord> VirtualTokenCore::resolveRecord(std::string_view certThumb, std::string_view certSN)
{
    const std::string thumb = normalized(certThumb);
    if (!thumb.empty()) {
        if (auto row = store.findByCertThumb(thumb))
            return row;
    }
    const bool serialGiven = !normalized(certSN).empty();
    if (serialGiven) {
        if (auto row = store.findByCertSN(certSN))
            return row;
    }
    if (!thumb.empty() || serialGiven)
        return std::nullopt;
    const auto active = activeCertificate.current();
    if (active && active->isVirtual && !active->thumbprint.empty())
        return store.findByCertThumb(normalized(active->thumbprint));
    return std::nullopt;
}

bool VirtualTokenCore::namesUnreadableToken(std::string_view certThumb, std::string_view certSN)
{
    if (!store.database().movedAside())
        return false;
    const std::string thumb = normalized(certThumb);
    if (thumb.empty() && normalized(certSN).empty()) {
        const auto active = activeCertificate.current();
        return active && active->isVirtual;
    }
    if (thumb.empty())
        return false;
    // The kept files outlive the store: they are left alone while its rows cannot be read.
    try {
        const auto virtualFiles = pfxStorage.thumbprints([](const PFXInfo& info) { return info.virtualToken; });
        return std::find_if(virtualFiles.begin(), virtualFiles.end(), [&](const std::string& kept) {
            return normalized(kept) == thumb;
        }) != virtualFiles.end();
    } catch (const std::exception& error) {
        Log::debug(std::string("⚠️ The kept files could not be listed: ") + error.what());
        return false;
    }
}

namespace
{

// The lengths of a PIN chosen under the new-PIN rules.
PINBounds ruleBounds()
{
    PINBounds bounds;
    bounds.minimum = MenuPINValidator::minimumLength;
    return bounds;
}

} // namespace

PINBounds VirtualTokenCore::pinBoundsOf(const std::optional<std::string>& verifier)
{
    if (present(verifier) && PINVerifier::isCurrent(*verifier))
        return ruleBounds();
    PINBounds bounds;
    bounds.minimum = 1;
    return bounds;
}

bool VirtualTokenCore::admitsPIN(const PINBounds& bounds, std::string_view pin)
{
    return bounds.admitsLength(MenuPINValidator::characterCount(pin));
}

VirtualTokenCore::Judgement VirtualTokenCore::judgePIN(
    const std::string& certSN, const std::optional<std::string>& verifier, const std::string& pin)
{
    using Kind = Judgement::Kind;
    const PINBounds bounds = pinBoundsOf(verifier);
    if (!admitsPIN(bounds, pin)) {
        // Not judged, so not counted; a lock is still told first, as for any PIN.
        const VirtualBlockInfo info = certSN.empty() ? VirtualBlockStore::unavailable() : blocks.info(certSN);
        if (info.isBlocked)
            return { Kind::blocked, info, {} };
        Log::debug("🔐 A virtual token's PIN outside its lengths was not judged");
        return { Kind::outsideBounds, {}, bounds };
    }
    bool legacy = false;
    const VirtualBlockStore::Judgement judged = blocks.judge(certSN, [&] {
        if (!present(verifier))
            return true; // a row without a verifier takes any PIN
        const auto match = pinCache_->check(pin, *verifier);
        legacy = match == PINVerifier::Match::legacy;
        return match != PINVerifier::Match::none;
    });
    if (judged.kind == VirtualBlockStore::Judgement::Kind::accepted && legacy) {
        // A salted verifier stands for a PIN within the rules' lengths (pinBoundsOf): a shorter
        // PIN keeps its bare hash, or its next signature would be refused unjudged.
        if (admitsPIN(ruleBounds(), pin))
            store.updatePIN(certSN, PINVerifier::make(pin));
        else
            Log::debug("⚠️ A virtual token's PIN shorter than the rules allow keeps its older verifier");
    }
    switch (judged.kind) {
    case VirtualBlockStore::Judgement::Kind::blocked:
        return { Kind::blocked, judged.info, {} };
    case VirtualBlockStore::Judgement::Kind::wrongPIN:
        return { Kind::wrongPIN, judged.info, {} };
    case VirtualBlockStore::Judgement::Kind::accepted:
        break;
    }
    return { Kind::accepted, judged.info, {} };
}

bool VirtualTokenCore::removeToken(const std::string& certSN, const std::string& certThumb)
{
    const std::string thumbprint = normalized(certThumb);
    const Holds::Guard removal = holds_->beginRemoval(thumbprint);
    const bool deleted = store.deleteByCertSN(certSN);
    crashPoint("delete-row");
    if (!deleted && store.findByCertSN(certSN)) {
        Log::debug("❌ The row of virtual token " + certSN + " could not be deleted; its PFX is kept");
        return false;
    }
    // A signature past its PIN step may still sign, and rebuild the file: the file goes after it.
    holds_->waitForHolders(thumbprint);
    if (!thumbprint.empty())
        pfxStorage.removePFX(thumbprint);
    crashPoint("delete-pfx");
    return deleted;
}

void VirtualTokenCore::clearActiveIfNamed(const std::string& certSN, const std::string& certThumb)
{
    const auto active = activeCertificate.current();
    if (!active)
        return;
    // The thumbprint names this certificate whichever screen chose it; a serial alone only a
    // virtual choice, since a token certificate may carry the same serial.
    const bool named = active->thumbprint.empty() ? active->isVirtual && activeCertificate.isActive(certSN, certThumb)
                                                  : activeCertificate.isActive(certSN, certThumb);
    if (named)
        activeCertificate.clear();
}

void VirtualTokenCore::keepPFX(
    const VirtualTokenRecord& row, const Bytes& certificate, const CertificateInfo& info, bool pending)
{
    // Each file has its own password, sealed in the store like the others: the shipped default
    // would open every token's key.
    const std::string password = VirtualTokenService::newPFXPassword();
    Bytes pfx;
    try {
        pfx = PKCS12Builder::build(certificate, row.privKey, password);
    } catch (const std::exception& error) {
        throw VTError::generation(error.what());
    }
    pfxStorage.storeVirtualTokenPFX(
        pfx, password, info.thumbprint, info.subject.empty() ? row.container : info.subject, pending);
}

} // namespace orvo
