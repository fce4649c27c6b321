/*
 * Tells what became of the card in one reader after a failed operation: reset, taken out, pcscd
 * gone, or still present. forSlot finds a PKCS#11 slot's reader by its slot description, and
 * forReader opens a context and a shared connection that the watch owns until it is destroyed.
 * look asks pcscd about that connection. fateAfterFailure also waits, on a context of its own, for
 * the reader's state or its insertion count to move. The first verdict other than present is kept
 * under the mutex and answered from then on.
 */
#include "token/ReaderResetWatch.h"

#include "core/Log.h"
#include "token/PCSCLibrary.h"
#include "token/PCSCService.h"
#include "token/PKCS11Error.h"
#include "token/PKCS11Manager.h"

#include <algorithm>

namespace orvo
{

namespace
{

// What an answer about the watch's own connection says of the card.
CardFate fateOf(LONG answer)
{
    switch (answer) {
    case SCARD_W_RESET_CARD:
        return CardFate::reset;
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_NO_SMARTCARD:
    case SCARD_E_READER_UNAVAILABLE:
        return CardFate::removed;
    case SCARD_E_NO_SERVICE:
        return CardFate::serviceGone;
    case SCARD_E_INVALID_HANDLE:
        // The connection is gone with the pcscd that had it, and any card with it.
        return PCSCService::reachable() ? CardFate::removed : CardFate::serviceGone;
    default:
        // SCARD_S_SUCCESS, SCARD_E_INSUFFICIENT_BUFFER, and whatever gives no verdict.
        return CardFate::present;
    }
}

const char* nameOf(CardFate fate)
{
    switch (fate) {
    case CardFate::present:
        // Present breaks out to the final return, which also answers any value outside the enum.
        break;
    case CardFate::reset:
        return "reset";
    case CardFate::removed:
        return "taken out";
    case CardFate::serviceGone:
        return "pcscd went away";
    }
    return "present";
}

// pcscd counts the cards put into and taken out of a reader in the high word of its state.
DWORD eventCount(DWORD state)
{
    // For example, a state of 0x00030020 gives a count of 3.
    return state >> 16;
}

} // namespace

std::shared_ptr<ReaderResetWatch> ReaderResetWatch::forSlot(PKCS11Manager& manager, unsigned long slotID)
{
    // A token no pcscd serves (a software token) has no reader to watch.
    if (!PCSCService::reachable())
        return nullptr;
    try {
        for (const SlotData& slot : manager.getSlots()) {
            if (slot.slotID != slotID)
                continue;
            // Modules pad the description with spaces.
            std::string reader = slot.description;
            // A description made only of spaces erases to an empty name, and forReader refuses an
            // empty name.
            reader.erase(reader.find_last_not_of(' ') + 1);
            return forReader(reader);
        }
    } catch (const std::exception& error) {
        Log::debug("🔌", "No reader to watch:", error.what());
    }
    return nullptr;
}

std::shared_ptr<ReaderResetWatch> ReaderResetWatch::forReader(const std::string& readerName)
{
    const PCSCLibrary* library = PCSCLibrary::load();
    if (!library || readerName.empty())
        return nullptr;
    SCARDCONTEXT context = 0;
    if (library->establishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return nullptr;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // A shared connection leaves the module's own connection to the card usable. On failure the
    // context is released, so nothing is left open.
    if (library->connect(
            context, readerName.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol)
        != SCARD_S_SUCCESS) {
        library->releaseContext(context);
        return nullptr;
    }
    Log::debug("🔌", "Watching the card in reader", readerName, "for resets");
    return std::shared_ptr<ReaderResetWatch>(new ReaderResetWatch(*library, context, card, readerName));
}

ReaderResetWatch::ReaderResetWatch(const PCSCLibrary& library, long context, long card, std::string reader)
    : library_(library)
    , reader_(std::move(reader))
    , context_(context)
    , card_(card)
{
}

ReaderResetWatch::~ReaderResetWatch()
{
    // The card is left as it is, so closing the watch does not reset the card that other
    // connections still use.
    library_.disconnect(card_, SCARD_LEAVE_CARD);
    library_.releaseContext(context_);
}

CardFate ReaderResetWatch::settle(CardFate fate)
{
    // Present is never stored. After settle(reset), a later settle(removed) still answers reset.
    if (fate_ || fate == CardFate::present)
        return fate_.value_or(fate);
    fate_ = fate;
    Log::debug("🔌", "The watched card:", nameOf(fate));
    return fate;
}

CardFate ReaderResetWatch::look()
{
    std::lock_guard guard(mutex_);
    if (fate_)
        return *fate_;
    DWORD state = 0;
    DWORD protocol = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    char name[MAX_READERNAME];
    DWORD nameLength = sizeof name;
    const LONG answer = library_.status(card_, name, &nameLength, &state, &protocol, atr, &atrLength);
    if (fateOf(answer) != CardFate::present)
        Log::debug("🔌", "The reader's connection answers", PKCS11Error::hexCode(static_cast<unsigned long>(answer)));
    return settle(fateOf(answer));
}

CardFate ReaderResetWatch::fateAfterFailure(std::chrono::milliseconds wait)
{
    // When the connection already gives a verdict, there is no wait.
    if (const CardFate seen = look(); seen != CardFate::present)
        return seen;
    // A context of its own: a wait holds its context, and the connection's looks go on meanwhile.
    SCARDCONTEXT context = 0;
    if (library_.establishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        std::lock_guard guard(mutex_);
        // Without a context, only pcscd's absence is a verdict. Otherwise the card counts as
        // present.
        return settle(PCSCService::reachable() ? CardFate::present : CardFate::serviceGone);
    }
    SCARD_READERSTATE reader {};
    reader.szReader = reader_.c_str();
    reader.dwCurrentState = SCARD_STATE_UNAWARE;
    std::optional<DWORD> count;
    CardFate fate = CardFate::present;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The first wait, unaware, answers at once with where the reader stands.
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // A deadline already passed clamps the timeout to 0, which makes the call answer at once.
        const LONG answer = library_.getStatusChange(context, DWORD(std::max<long long>(left.count(), 0)), &reader, 1);
        if (answer == SCARD_E_TIMEOUT)
            break;
        if (answer != SCARD_S_SUCCESS) {
            // Any other failure of the wait counts as the card gone.
            fate = answer == SCARD_E_NO_SERVICE ? CardFate::serviceGone : CardFate::removed;
            break;
        }
        const DWORD now = reader.dwEventState;
        // A count that moved since the first answer means a card went and came back between waits,
        // even if a card is in the reader now. For example, 4 then 5 gives removed.
        if ((now & (SCARD_STATE_EMPTY | SCARD_STATE_UNAVAILABLE | SCARD_STATE_UNKNOWN)) != 0
            || (count && eventCount(now) != *count)) {
            fate = CardFate::removed;
            break;
        }
        // Only the first answer sets the count that later answers are compared with.
        count = count.value_or(eventCount(now));
        reader.dwCurrentState = now & ~DWORD(SCARD_STATE_CHANGED);
        // Once the deadline is reached, one last look was made, and the loop ends without waiting
        // again.
        if (left.count() <= 0)
            break;
    }
    library_.releaseContext(context);
    std::lock_guard guard(mutex_);
    return settle(fate);
}

} // namespace orvo
