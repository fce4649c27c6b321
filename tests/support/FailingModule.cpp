// A PKCS#11 module in front of SoftHSM2 that fails the calls a control file names, so that a
// running agent meets a token failing at a chosen step. The file (ORVO_FAILING_MODULE_CONTROL) is
// read again at every call it may fail; support/ModuleFaults.h writes it. Each line is
//   <call>[/certificates] <code>   the call answers the code (decimal) and does nothing (C_Sign
//                                  ends its operation, as a failing token does); code 0 on a
//                                  listing (C_GetSlotList, C_FindObjects) is an empty list
//   <call> hold                    the call waits while the line stays, then goes through; the
//                                  module makes "<control file>.held" once it waits
//   flags <flags>                  C_GetTokenInfo adds these token flags (decimal) to SoftHSM2's,
//                                  as a token whose PIN is locked (CKF_USER_PIN_LOCKED) says
// "/certificates" limits the line to searches for certificate objects. Other calls go straight through.
#include "token/PKCS11Definitions.h"

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

using namespace orvo;

namespace
{

constexpr const char* innerModule = "/usr/lib/softhsm/libsofthsm2.so";
// A held call goes through after this at most, so that a test that failed leaves no agent stuck.
constexpr std::chrono::seconds longestHold { 120 };

CK_FUNCTION_LIST* inner = nullptr;
CK_FUNCTION_LIST outer {};
std::mutex stateMutex;
// Sessions whose search under way is for certificates.
std::set<CK_SESSION_HANDLE> certificateSearches;

struct Fault {
    enum class Kind { none, answer, hold } kind = Kind::none;
    CK_RV code = CKR_OK;
};

std::string controlFile()
{
    const char* path = std::getenv("ORVO_FAILING_MODULE_CONTROL");
    return path ? path : "";
}

Fault faultFor(std::string_view call, bool certificates)
{
    std::ifstream control(controlFile());
    std::string line;
    while (std::getline(control, line)) {
        std::istringstream words(line);
        std::string name;
        std::string what;
        if (!(words >> name >> what))
            continue;
        const bool forCertificates = name.ends_with("/certificates");
        if (forCertificates)
            name.resize(name.size() - std::string_view("/certificates").size());
        if (name != call || (forCertificates && !certificates))
            continue;
        if (what == "hold")
            return { Fault::Kind::hold };
        return { Fault::Kind::answer, std::strtoul(what.c_str(), nullptr, 10) };
    }
    return {};
}

void holdWhileNamed(std::string_view call, bool certificates)
{
    std::ofstream(controlFile() + ".held") << call << "\n";
    const auto until = std::chrono::steady_clock::now() + longestHold;
    while (faultFor(call, certificates).kind == Fault::Kind::hold && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The fault the control file names for the call, once any hold has ended.
Fault consult(std::string_view call, bool certificates = false)
{
    Fault fault = faultFor(call, certificates);
    if (fault.kind == Fault::Kind::hold) {
        holdWhileNamed(call, certificates);
        fault = faultFor(call, certificates);
    }
    return fault;
}

constexpr std::pair<std::size_t, std::string_view> names[] = {
    { FunctionIndex::C_GetTokenInfo, "C_GetTokenInfo" },
    { FunctionIndex::C_OpenSession, "C_OpenSession" },
    { FunctionIndex::C_Login, "C_Login" },
    { FunctionIndex::C_Logout, "C_Logout" },
    { FunctionIndex::C_CreateObject, "C_CreateObject" },
    { FunctionIndex::C_SignInit, "C_SignInit" },
    { FunctionIndex::C_VerifyInit, "C_VerifyInit" },
    { FunctionIndex::C_Verify, "C_Verify" },
};

constexpr std::string_view nameOf(std::size_t index)
{
    for (const auto& [at, name] : names) {
        if (at == index)
            return name;
    }
    return {};
}

// Any call of the list above: the fault, else SoftHSM2's answer.
template <std::size_t Index, typename... Args> CK_RV passOn(Args... args)
{
    if (const Fault fault = consult(nameOf(Index)); fault.kind == Fault::Kind::answer)
        return fault.code;
    return reinterpret_cast<CK_RV (*)(Args...)>(inner->entries[Index])(args...);
}

template <std::size_t Index, typename... Args> void* entryOf(CK_RV (*)(Args...))
{
    return reinterpret_cast<void*>(&passOn<Index, Args...>);
}

CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count)
{
    if (const Fault fault = consult("C_GetSlotList"); fault.kind == Fault::Kind::answer) {
        if (fault.code == CKR_OK && count)
            *count = 0;
        return fault.code;
    }
    return reinterpret_cast<CK_C_GetSlotList>(inner->entries[FunctionIndex::C_GetSlotList])(present, list, count);
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info)
{
    if (const Fault fault = consult("C_GetTokenInfo"); fault.kind == Fault::Kind::answer)
        return fault.code;
    const CK_RV answer = reinterpret_cast<CK_C_GetTokenInfo>(inner->entries[FunctionIndex::C_GetTokenInfo])(slot, info);
    if (const Fault added = faultFor("flags", false); answer == CKR_OK && info && added.kind == Fault::Kind::answer)
        info->flags |= added.code;
    return answer;
}

// As a token that fails while signing: the operation ends, as after any answer but a short buffer.
CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* signature, CK_ULONG* signatureLength)
{
    const auto innerSign = reinterpret_cast<CK_C_Sign>(inner->entries[FunctionIndex::C_Sign]);
    if (const Fault fault = consult("C_Sign"); fault.kind == Fault::Kind::answer) {
        CK_BYTE ended[8192];
        CK_ULONG endedLength = sizeof(ended);
        innerSign(session, data, length, ended, &endedLength);
        return fault.code;
    }
    return innerSign(session, data, length, signature, signatureLength);
}

CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG count)
{
    bool certificates = false;
    for (CK_ULONG i = 0; search && i < count; ++i) {
        if (search[i].type == CKA_CLASS && search[i].pValue && search[i].ulValueLen == sizeof(CK_OBJECT_CLASS))
            certificates = *static_cast<const CK_OBJECT_CLASS*>(search[i].pValue) == CKO_CERTIFICATE;
    }
    if (const Fault fault = consult("C_FindObjectsInit", certificates); fault.kind == Fault::Kind::answer)
        return fault.code;
    const CK_RV answer = reinterpret_cast<CK_C_FindObjectsInit>(inner->entries[FunctionIndex::C_FindObjectsInit])(
        session, search, count);
    std::lock_guard guard(stateMutex);
    if (answer == CKR_OK && certificates)
        certificateSearches.insert(session);
    else
        certificateSearches.erase(session);
    return answer;
}

CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found, CK_ULONG most, CK_ULONG* count)
{
    bool certificates = false;
    {
        std::lock_guard guard(stateMutex);
        certificates = certificateSearches.contains(session);
    }
    if (const Fault fault = consult("C_FindObjects", certificates); fault.kind == Fault::Kind::answer) {
        if (fault.code == CKR_OK && count)
            *count = 0;
        return fault.code;
    }
    return reinterpret_cast<CK_C_FindObjects>(inner->entries[FunctionIndex::C_FindObjects])(
        session, found, most, count);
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
        using namespace FunctionIndex;
        outer.entries[C_GetSlotList] = reinterpret_cast<void*>(&getSlotList);
        outer.entries[C_FindObjectsInit] = reinterpret_cast<void*>(&findObjectsInit);
        outer.entries[C_FindObjects] = reinterpret_cast<void*>(&findObjects);
        outer.entries[C_GetTokenInfo] = reinterpret_cast<void*>(&getTokenInfo);
        outer.entries[C_OpenSession] = entryOf<C_OpenSession>(CK_C_OpenSession {});
        outer.entries[C_Login] = entryOf<C_Login>(CK_C_Login {});
        outer.entries[C_Logout] = entryOf<C_Logout>(CK_C_Logout {});
        outer.entries[C_CreateObject] = entryOf<C_CreateObject>(CK_C_CreateObject {});
        outer.entries[C_SignInit] = entryOf<C_SignInit>(CK_C_SignInit {});
        outer.entries[C_Sign] = reinterpret_cast<void*>(&sign);
        outer.entries[C_VerifyInit] = entryOf<C_VerifyInit>(CK_C_VerifyInit {});
        outer.entries[C_Verify] = entryOf<C_Verify>(CK_C_Verify {});
    }
    *list = &outer;
    return CKR_OK;
}
}
