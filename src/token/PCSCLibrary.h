// The calls of libpcsclite the agent makes itself (reader events, a card's reset). The library is
// loaded at run time, so that the agent starts where it is not installed.
#pragma once

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

namespace orvo
{

struct PCSCLibrary {
    decltype(&SCardEstablishContext) establishContext = nullptr;
    decltype(&SCardReleaseContext) releaseContext = nullptr;
    decltype(&SCardListReaders) listReaders = nullptr;
    decltype(&SCardGetStatusChange) getStatusChange = nullptr;
    decltype(&SCardCancel) cancel = nullptr;
    decltype(&SCardConnect) connect = nullptr;
    decltype(&SCardDisconnect) disconnect = nullptr;
    decltype(&SCardStatus) status = nullptr;

    // Resolved once per process; null when the library is not installed or lacks one of the calls.
    static const PCSCLibrary* load();
};

} // namespace orvo
