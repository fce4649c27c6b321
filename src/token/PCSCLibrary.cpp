/*
 * Loads libpcsclite at run time and resolves the eight PC/SC calls the agent uses into one
 * PCSCLibrary, once per process. The lambda runs only on the first call, through a function-local
 * static, and every later call returns the same pointer or the same null.
 */
#include "token/PCSCLibrary.h"

#include <dlfcn.h>
#include <type_traits>

namespace orvo
{

const PCSCLibrary* PCSCLibrary::load()
{
    static const PCSCLibrary* const loaded = []() -> const PCSCLibrary* {
        // Never closed: OpenSC's reader driver loads the same image.
        void* handle = ::dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return nullptr;
        static PCSCLibrary library;
        const auto resolve = [handle](auto& field, const char* symbol) {
            field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(::dlsym(handle, symbol));
            return field != nullptr;
        };
        // The && chain stops at the first missing symbol, and any miss makes load() answer null.
        const bool whole = resolve(library.establishContext, "SCardEstablishContext")
            && resolve(library.releaseContext, "SCardReleaseContext")
            && resolve(library.listReaders, "SCardListReaders")
            && resolve(library.getStatusChange, "SCardGetStatusChange") && resolve(library.cancel, "SCardCancel")
            && resolve(library.connect, "SCardConnect") && resolve(library.disconnect, "SCardDisconnect")
            && resolve(library.status, "SCardStatus");
        return whole ? &library : nullptr;
    }();
    return loaded;
}

} // namespace orvo
