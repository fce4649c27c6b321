/*
 * Opens a PKCS#11 module with dlopen, fetches its function list and starts it with C_Initialize,
 * closing the handle again on any failure after dlopen. Every call into a module holds one
 * process-wide recursive mutex. The list pointer is atomic and nulled before dlclose, so entry()
 * then returns nullptr and no later call reaches unloaded code.
 */
#include "token/PKCS11Module.h"

#include "core/Log.h"

#include <dlfcn.h>

namespace orvo
{

PKCS11Module::PKCS11Module(std::string path, void* handle)
    : path_(std::move(path))
    , handle_(handle)
{
}

std::recursive_mutex& PKCS11Module::mutex()
{
    // A function-local static: one mutex for all modules and managers, built once on first use.
    static std::recursive_mutex mutex;
    return mutex;
}

std::shared_ptr<PKCS11Module> PKCS11Module::load(const std::string& path)
{
    Log::debug("📖 Loading PKCS#11 library: " + path);
    // RTLD_LOCAL keeps the module's C_ symbols out of the global namespace, so modules loaded side
    // by side do not clash.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        Log::debug("❌ dlopen failed: " + std::string(reason ? reason : ""));
        throw PKCS11Error::libraryNotFound();
    }
    std::shared_ptr<PKCS11Module> module(new PKCS11Module(path, handle));
    try {
        // Clears any stale error so the dlerror read after dlsym reports dlsym's own.
        dlerror();
        auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        if (!getFunctionList) {
            const char* reason = dlerror();
            const std::string text = reason ? reason : "";
            Log::debug("❌ dlsym failed: " + text);
            throw PKCS11Error::unknown("C_GetFunctionList not found: " + text);
        }
        CK_FUNCTION_LIST* list = nullptr;
        CK_RV code;
        {
            auto guard = lock();
            code = getFunctionList(&list);
        }
        // A module answering CKR_OK but leaving the list null counts as failed too.
        if (code != CKR_OK || !list) {
            Log::debug("❌ C_GetFunctionList failed with code: " + PKCS11Error::hexCode(code));
            throw PKCS11Error::initializationFailed(code);
        }
        // Stored before the first entry() lookup, which reads this field.
        module->functionList_ = list;
        Log::debug("✓ Got function list pointer");
        Log::debug(
            "✓ PKCS#11 version: " + std::to_string(list->version.major) + "." + std::to_string(list->version.minor));

        if (!module->entry(FunctionIndex::C_Initialize)) {
            Log::debug("❌ C_Initialize function pointer not found");
            throw PKCS11Error::initializationFailed(0);
        }
        // No arguments: no locking callbacks, so every later call goes through lock().
        module->call(PKCS11Functions::C_Initialize, nullptr)
            .orThrow(
                [](CK_RV failed) {
                    Log::debug("❌ C_Initialize failed with code: " + PKCS11Error::hexCode(failed));
                    return PKCS11Error::initializationFailed(failed);
                },
                { CKR_CRYPTOKI_ALREADY_INITIALIZED });
        return module;
    } catch (...) {
        module->close();
        throw;
    }
}

void* PKCS11Module::entry(std::int64_t index) const
{
    CK_FUNCTION_LIST* list = functionList_.load();
    // A negative index or one at or past CK_FUNCTION_LIST_ENTRIES yields nullptr.
    if (!list || index < 0 || index >= static_cast<std::int64_t>(CK_FUNCTION_LIST_ENTRIES))
        return nullptr;
    return list->entries[index];
}

void PKCS11Module::throwMissing(const char* name, const char* message)
{
    Log::debug("❌", std::string(name), "function pointer not found");
    // C_Login, with no message, gives "C_Login not available".
    throw PKCS11Error::unknown(message ? std::string(message) : std::string(name) + " not available");
}

void PKCS11Module::logAnswer(const char* name, CK_RV code)
{
    if (Log::debugEnabled())
        Log::debug(std::string(name) + " returned: " + PKCS11Error::hexCode(code));
}

void PKCS11Module::unload() noexcept
{
    auto guard = lock();
    if (auto finalize = reinterpret_cast<CK_C_Finalize>(entry(FunctionIndex::C_Finalize)))
        finalize(nullptr);
    // C_Finalize is called directly, not through call(), so the change is counted here by hand.
    changes_.fetch_add(1);
    close();
}

void PKCS11Module::close() noexcept
{
    auto guard = lock();
    // The list lives inside the module: forget it before the module goes, so that nothing calls
    // into unloaded code.
    functionList_ = nullptr;
    // Nulling the handle makes a second close() do nothing.
    if (handle_) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

} // namespace orvo
