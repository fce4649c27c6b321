// A PKCS#11 module in front of SoftHSM2 that refuses chosen mechanisms at C_SignInit and
// C_VerifyInit and records what was asked for, so that mechanism fallbacks can be shown against a
// real token. Every other call goes straight through.
#include "token/PKCS11Definitions.h"

#include <algorithm>
#include <cstddef>
#include <dlfcn.h>
#include <mutex>
#include <vector>

using namespace orvo;

namespace
{

constexpr const char* innerModule = "/usr/lib/softhsm/libsofthsm2.so";

CK_FUNCTION_LIST* inner = nullptr;
CK_FUNCTION_LIST outer {};
std::mutex stateMutex;
std::vector<CK_MECHANISM_TYPE> refused;
std::vector<CK_MECHANISM_TYPE> asked;

bool refuses(CK_MECHANISM* mechanism)
{
    std::lock_guard guard(stateMutex);
    asked.push_back(mechanism ? mechanism->mechanism : ~CK_ULONG { 0 });
    return mechanism && std::find(refused.begin(), refused.end(), mechanism->mechanism) != refused.end();
}

CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    if (refuses(mechanism))
        return CKR_MECHANISM_INVALID;
    return reinterpret_cast<CK_C_SignInit>(inner->entries[FunctionIndex::C_SignInit])(session, mechanism, key);
}

CK_RV verifyInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    if (refuses(mechanism))
        return CKR_MECHANISM_INVALID;
    return reinterpret_cast<CK_C_VerifyInit>(inner->entries[FunctionIndex::C_VerifyInit])(session, mechanism, key);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list)
{
    if (!list)
        return CKR_ARGUMENTS_BAD;
    std::lock_guard guard(stateMutex);
    if (!inner) {
        void* handle = dlopen(innerModule, RTLD_NOW | RTLD_LOCAL);
        auto get = handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList")) : nullptr;
        if (!get || get(&inner) != CKR_OK || !inner)
            return CKR_GENERAL_ERROR;
        outer = *inner;
        outer.entries[FunctionIndex::C_SignInit] = reinterpret_cast<void*>(&signInit);
        outer.entries[FunctionIndex::C_VerifyInit] = reinterpret_cast<void*>(&verifyInit);
    }
    *list = &outer;
    return CKR_OK;
}

// Mechanisms refused from now on (replacing the earlier set); clears the record of what was asked.
__attribute__((visibility("default"))) void orvo_filter_refuse(const CK_MECHANISM_TYPE* types, std::size_t count)
{
    std::lock_guard guard(stateMutex);
    refused.assign(types, types + count);
    asked.clear();
}

// Copies the mechanisms asked for since the last orvo_filter_refuse; returns how many there were.
__attribute__((visibility("default"))) std::size_t orvo_filter_asked(CK_MECHANISM_TYPE* out, std::size_t max)
{
    std::lock_guard guard(stateMutex);
    std::copy_n(asked.begin(), std::min(max, asked.size()), out);
    return asked.size();
}
}
