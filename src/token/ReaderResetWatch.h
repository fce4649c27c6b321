// Whether the card in a PC/SC reader was reset or taken out since a login began. Another program's
// reset, a suspend, or a card pulled and put back between two looks leave a driver's session
// looking logged in while the card forgot its PIN (OpenSC's module keeps its own login state). The
// watch holds a shared connection of its own to the reader, which pcscd flags at every reset and
// removal, whoever caused them. libpcsclite is loaded at run time: without it, or without pcscd,
// nothing is watched.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace orvo
{

class PKCS11Manager;
struct PCSCLibrary;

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
    bool cardChanged();

private:
    ReaderResetWatch(const PCSCLibrary& library, long context, long card);

    const PCSCLibrary& library_;
    std::mutex mutex_;
    long context_;
    long card_;
    bool changed_ = false;
};

} // namespace orvo
