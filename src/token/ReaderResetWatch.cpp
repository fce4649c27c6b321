#include "token/ReaderResetWatch.h"

#include "core/Log.h"
#include "token/PCSCLibrary.h"
#include "token/PCSCService.h"
#include "token/PKCS11Error.h"
#include "token/PKCS11Manager.h"

namespace orvo
{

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
    if (library->connect(
            context, readerName.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol)
        != SCARD_S_SUCCESS) {
        library->releaseContext(context);
        return nullptr;
    }
    Log::debug("🔌", "Watching the card in reader", readerName, "for resets");
    return std::shared_ptr<ReaderResetWatch>(new ReaderResetWatch(*library, context, card));
}

ReaderResetWatch::ReaderResetWatch(const PCSCLibrary& library, long context, long card)
    : library_(library)
    , context_(context)
    , card_(card)
{
}

ReaderResetWatch::~ReaderResetWatch()
{
    library_.disconnect(card_, SCARD_LEAVE_CARD);
    library_.releaseContext(context_);
}

bool ReaderResetWatch::cardChanged()
{
    std::lock_guard guard(mutex_);
    if (changed_)
        return true;
    DWORD state = 0;
    DWORD protocol = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    char name[MAX_READERNAME];
    DWORD nameLength = sizeof name;
    const LONG answer = library_.status(card_, name, &nameLength, &state, &protocol, atr, &atrLength);
    switch (answer) {
    case SCARD_S_SUCCESS:
    case SCARD_E_INSUFFICIENT_BUFFER:
        return false;
    case SCARD_W_RESET_CARD:
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_NO_SMARTCARD:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_NO_SERVICE:
    case SCARD_E_INVALID_HANDLE:
        Log::debug("🔌", "The card was reset or taken out:", PKCS11Error::hexCode(static_cast<unsigned long>(answer)));
        changed_ = true;
        return true;
    default:
        return false;
    }
}

} // namespace orvo
