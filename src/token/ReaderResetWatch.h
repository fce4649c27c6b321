// Whether the card in a PC/SC reader was reset or taken out since a login began. Another program's
// reset, a suspend, or a card pulled and put back between two looks leave a driver's session
// looking logged in while the card forgot its PIN (OpenSC's module keeps its own login state). The
// watch holds a shared connection of its own to the reader, which pcscd flags at every reset and
// removal, whoever caused them. libpcsclite is loaded at run time: without it, or without pcscd,
// nothing is watched.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvo
{

class PKCS11Manager;
struct PCSCLibrary;

// What became of a watched card, as pcscd tells it.
enum class CardFate {
    present, // as it was at the login
    reset, // still in its reader, but reset (by another program, a suspend): its PIN is forgotten
    removed, // taken out of its reader, even if put back since, or the reader went with it
    serviceGone, // pcscd went away: no card can be reached
};

class ReaderResetWatch
{
public:
    // A watch on the reader of the slot's token (the slot's description names it); null when the
    // slot is no PC/SC reader's or the reader cannot be reached. Blocks on pcscd: call it off the
    // main thread.
    static std::shared_ptr<ReaderResetWatch> forSlot(PKCS11Manager& manager, unsigned long slotID);
    // Null when the reader cannot be reached.
    static std::shared_ptr<ReaderResetWatch> forReader(const std::string& readerName);

    ~ReaderResetWatch();
    ReaderResetWatch(const ReaderResetWatch&) = delete;
    ReaderResetWatch& operator=(const ReaderResetWatch&) = delete;

    // True once the card was reset or removed (or pcscd went away) since the watch began; it stays
    // true. Blocks on pcscd: call it off the main thread.
    bool cardChanged() { return look() != CardFate::present; }
    // The same, said as what happened; once it is not `present` it stays what it was.
    CardFate look();
    // After a call on the card failed: what became of it. A driver learns of a card taken out at
    // its next exchange with it; pcscd, which tells everyone else, only at its own next look at the
    // reader (every 400 ms for a reader without an interrupt), so while pcscd still lists the card
    // its word is waited for, up to `wait`. Blocks: call it off the main thread.
    CardFate fateAfterFailure(std::chrono::milliseconds wait);

private:
    ReaderResetWatch(const PCSCLibrary& library, long context, long card, std::string reader);
    // Keeps the first fate that is not `present`.
    CardFate settle(CardFate fate);

    const PCSCLibrary& library_;
    const std::string reader_;
    std::mutex mutex_;
    long context_;
    long card_;
    std::optional<CardFate> fate_; // once the card was reset, removed or pcscd went
};

} // namespace orvo
