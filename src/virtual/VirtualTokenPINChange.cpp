/*
 * Changes a virtual token's PIN as a coroutine on the main thread. It waits for the installation
 * key, reads the row again by its serial, and judges the old PIN on a worker through the core. A
 * failed judgement becomes an answer; otherwise the new PIN is checked against the PIN rules and a
 * new verifier is written on a worker. After each await a QPointer is checked, so a change whose
 * object went meanwhile ends as notFound without touching core_. Only a written row records the
 * change with the PIN-expiry service.
 */
#include "virtual/VirtualTokenPINChange.h"

#include "core/CrashPoint.h"
#include "core/Log.h"
#include "l10n/MenuPINValidator.h"
#include "store/VirtualPinExpiryService.h"
#include "virtual/VirtualTokenCore.h"

#include <QPointer>

namespace orvo
{

VirtualTokenPINChange::VirtualTokenPINChange(VirtualTokenCore& core)
    : core_(core)
{
}

// Maps the old PIN's judgement to an answer. A plain wrong PIN becomes wrongOldPin, and a PIN
// outside the bounds becomes oldPinOutsideBounds with the bounds' own refusal text. Accepted gives
// none, so changePIN goes on.
std::optional<VirtualTokenPINChange::Result> VirtualTokenPINChange::refusalOf(const VirtualTokenCore::Judgement& judged)
{
    using Judged = VirtualTokenCore::Judgement::Kind;
    // The wrong old PIN that began a block is told as the lock, not as one more wrong PIN.
    if (judged.kind == Judged::blocked || (judged.kind == Judged::wrongPIN && judged.info.isBlocked))
        return Result { Result::Kind::blocked, VirtualBlockStore::blockedMessage(judged.info), judged.info };
    switch (judged.kind) {
    case Judged::wrongPIN:
        return Result { Result::Kind::wrongOldPin };
    case Judged::outsideBounds:
        return Result { Result::Kind::oldPinOutsideBounds, judged.bounds.refusal(), {}, judged.bounds };
    // Already answered by the check above; listed so that the switch names every kind.
    case Judged::blocked:
    case Judged::accepted:
        break;
    }
    return std::nullopt;
}

QCoro::Task<VirtualTokenPINChange::Result> VirtualTokenPINChange::changePIN(
    VirtualTokenRecord record, std::string oldPin, std::string newPin)
{
    using Kind = Result::Kind;
    // A row without a serial or a stored verifier has nothing to judge the old PIN against.
    if (!VirtualTokenCore::present(record.certSN) || !VirtualTokenCore::present(record.pinSHA1))
        co_return Result { Kind::notFound };
    // A token is not changed while the installation key cannot be had.
    QPointer<VirtualTokenPINChange> alive(this);
    auto keyReady = core_.store.keys().fetch();
    // The fetch's exception is not caught here, so it reaches whoever awaits changePIN.
    co_await std::move(keyReady);
    if (!alive)
        co_return Result { Kind::notFound };
    const std::string serial = *record.certSN;
    // The verifier as stored now: a record read before another PIN change must not take the old PIN.
    const auto current = core_.store.findByCertSN(serial);
    if (!current || !VirtualTokenCore::present(current->pinSHA1))
        co_return Result { Kind::notFound };

    // Serial, verifier and old PIN are copied into the job, so the worker reads nothing from this
    // coroutine's frame.
    auto judge = core_.inBackground(
        [this, serial, verifier = current->pinSHA1, oldPin] { return core_.judgePIN(serial, verifier, oldPin); });
    VirtualTokenCore::Judgement judged;
    try {
        judged = co_await std::move(judge);
    } catch (const std::exception& error) {
        Log::debug("❌ changePIN: " + std::string(error.what()));
        co_return Result { Kind::notFound };
    }
    if (!alive)
        co_return Result { Kind::notFound };
    if (std::optional<Result> refusal = refusalOf(judged))
        co_return std::move(*refusal);

    // Checked only after the old PIN passed, so a refused new PIN never tells whether the old one
    // was right.
    if (const auto problem = MenuPINValidator::validate(newPin, oldPin))
        co_return Result { Kind::invalid, *problem };

    auto update = core_.inBackground([this, serial, newPin] {
        // crashPoint sits right after the row is written: a kill there must leave the new verifier
        // in force.
        const bool updated = core_.store.updatePIN(serial, PINVerifier::make(newPin));
        crashPoint("pin-row");
        return updated;
    });
    const bool updated = co_await std::move(update);
    // When the object went during the write, the new verifier may already be stored even though
    // notFound is answered.
    if (!alive || !updated)
        co_return Result { Kind::notFound };
    core_.pinAge.recordPinChanged(serial);
    co_return Result { Kind::changed };
}

} // namespace orvo
