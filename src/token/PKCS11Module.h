// A PKCS#11 module opened in this process, and the one path by which any code calls into it:
// fetch the entry, check it is there, hold the process-wide lock, call, log, hand back the code.
#pragma once

#include "token/PKCS11Definitions.h"
#include "token/PKCS11Error.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace orvo
{

// An entry of the function list: where it lies, its C signature (Fn) and its name.
template <typename Fn> struct PKCS11Function {
    std::size_t index;
    const char* name;
    // Message of the error thrown when the module leaves the entry out; "<name> not available"
    // when null.
    const char* missingMessage = nullptr;
};

// The entries the agent calls.
namespace PKCS11Functions
{
// clang-format off
#define ORVO_PKCS11_FUNCTION(NAME, ...) \
    inline constexpr PKCS11Function<CK_##NAME> NAME { FunctionIndex::NAME, #NAME __VA_OPT__(, ) __VA_ARGS__ }
ORVO_PKCS11_FUNCTION(C_Initialize);
ORVO_PKCS11_FUNCTION(C_Finalize);
ORVO_PKCS11_FUNCTION(C_GetSlotList, "Function list not available");
ORVO_PKCS11_FUNCTION(C_GetSlotInfo);
ORVO_PKCS11_FUNCTION(C_GetTokenInfo);
ORVO_PKCS11_FUNCTION(C_SetPIN);
ORVO_PKCS11_FUNCTION(C_OpenSession);
ORVO_PKCS11_FUNCTION(C_CloseSession);
ORVO_PKCS11_FUNCTION(C_GetSessionInfo);
ORVO_PKCS11_FUNCTION(C_Login);
ORVO_PKCS11_FUNCTION(C_Logout);
ORVO_PKCS11_FUNCTION(C_CreateObject);
ORVO_PKCS11_FUNCTION(C_DestroyObject);
ORVO_PKCS11_FUNCTION(C_GetAttributeValue);
ORVO_PKCS11_FUNCTION(C_FindObjectsInit);
ORVO_PKCS11_FUNCTION(C_FindObjects);
ORVO_PKCS11_FUNCTION(C_FindObjectsFinal);
ORVO_PKCS11_FUNCTION(C_SignInit);
ORVO_PKCS11_FUNCTION(C_Sign);
ORVO_PKCS11_FUNCTION(C_VerifyInit);
ORVO_PKCS11_FUNCTION(C_Verify);
ORVO_PKCS11_FUNCTION(C_GenerateKeyPair, "C_GenerateKeyPair function not supported");
#undef ORVO_PKCS11_FUNCTION
// clang-format on
} // namespace PKCS11Functions

// What an entry answered.
struct PKCS11Answer {
    const char* function;
    CK_RV code;

    bool ok() const { return code == CKR_OK; }

    // The code, when it is CKR_OK or one of `accepted`; otherwise throws failure(code), where
    // `failure` makes the PKCS11Error (PKCS11Error::sessionFailed, a lambda, ...).
    template <typename Failure> CK_RV orThrow(Failure&& failure, std::initializer_list<CK_RV> accepted = {}) const
    {
        if (code == CKR_OK || std::find(accepted.begin(), accepted.end(), code) != accepted.end())
            return code;
        throw failure(code);
    }
};

class PKCS11Module
{
public:
    // Opens the module, reads its function list and starts it with C_Initialize without locking
    // callbacks (CKR_CRYPTOKI_ALREADY_INITIALIZED counts as started). On failure nothing stays
    // loaded; throws libraryNotFound (cannot be opened), unknown (no C_GetFunctionList) or
    // initializationFailed.
    static std::shared_ptr<PKCS11Module> load(const std::string& path);

    // Leaves the module loaded: only unload() ends it.
    ~PKCS11Module() = default;
    PKCS11Module(const PKCS11Module&) = delete;
    PKCS11Module& operator=(const PKCS11Module&) = delete;

    const std::string& path() const { return path_; }

    // Entry `index` (0..67) of the function list; nullptr once unloaded, when the module leaves it
    // empty or when the index is out of range.
    void* entry(std::int64_t index) const;

    // The one way into the module. Throws unknown(missingMessage) when the module leaves the
    // entry out; otherwise returns the code, logged, for the caller to map (orThrow).
    template <typename... Params, typename... Args>
    PKCS11Answer call(const PKCS11Function<CK_RV (*)(Params...)>& function, Args&&... args) const
    {
        CK_RV code;
        {
            auto guard = lock();
            auto fn = reinterpret_cast<CK_RV (*)(Params...)>(entry(static_cast<std::int64_t>(function.index)));
            if (!fn)
                throwMissing(function.name, function.missingMessage);
            code = fn(std::forward<Args>(args)...);
            if (changesTokenState(function.index))
                changes_.fetch_add(1);
        }
        logAnswer(function.name, code);
        return { function.name, code };
    }

    // Throws as call() would when the module leaves the entry out; for operations that must
    // know every entry they need is there before their first call.
    template <typename Fn> void require(const PKCS11Function<Fn>& function) const
    {
        if (!entry(static_cast<std::int64_t>(function.index)))
            throwMissing(function.name, function.missingMessage);
    }

    // C_Finalize (its answer ignored), then closes the module; later calls find no entry.
    void unload() noexcept;

    // Grows with every call, into any module, that may change what a session sees: sessions
    // opened or closed, logins and logouts, objects made or destroyed, a module started or
    // stopped; failed calls count too. What was read from a session stays true while it is
    // unchanged, unless another process changes the token.
    static std::uint64_t changeCount() { return changes_.load(); }
    static constexpr bool changesTokenState(std::size_t index)
    {
        using namespace FunctionIndex;
        switch (index) {
        case C_Initialize:
        case C_Finalize:
        case C_InitToken:
        case C_InitPIN:
        case C_OpenSession:
        case C_CloseSession:
        case C_CloseAllSessions:
        case C_Login:
        case C_Logout:
        case C_CreateObject:
        case C_CopyObject:
        case C_DestroyObject:
        case C_SetAttributeValue:
        case C_GenerateKey:
        case C_GenerateKeyPair:
            return true;
        default:
            return false;
        }
    }

    // Held across every call into any module, since modules run without locking callbacks and
    // are reached from several threads. Recursive: hold it around a sequence of calls that must
    // not interleave with other callers (a search from init to final).
    static std::recursive_mutex& mutex();
    static std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex()); }

private:
    PKCS11Module(std::string path, void* handle);
    [[noreturn]] static void throwMissing(const char* name, const char* message);
    static void logAnswer(const char* name, CK_RV code);
    void close() noexcept;

    static inline std::atomic<std::uint64_t> changes_ { 0 };

    std::string path_;
    void* handle_;
    std::atomic<CK_FUNCTION_LIST*> functionList_ { nullptr };
};

} // namespace orvo
