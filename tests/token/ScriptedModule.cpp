// A PKCS#11 module whose answers a test scripts: it produces what SoftHSM2 cannot (locked PINs,
// odd slot lists, attribute length games, failing reads, a C_Logout that fails or is missing,
// missing entry points, refused initialisation). Like a module initialised without locking
// callbacks it is not thread-safe; it counts the calls that overlap instead.
#include "ScriptedModule.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

using namespace orvo;
using orvo::test::ScriptedModuleState;

namespace
{

// Fills the field with spaces, then copies at most width bytes of text. "Scripted Token" in a
// 32-byte label leaves 18 trailing blanks, and a longer text is cut at width.
void fill(unsigned char* field, std::size_t width, const std::string& text)
{
    // Blank-padded, never NUL-terminated, as the standard has it.
    std::memset(field, ' ', width);
    std::copy_n(text.begin(), std::min(width, text.size()), field);
}

ScriptedModuleState* freshState()
{
    // Allocated with new so that orvo_scripted_module_reset can delete it and make a new one; the
    // defaults set here are what every test starts from.
    auto* state = new ScriptedModuleState;
    // One present slot, id 5, whose info answers CKR_OK. Its serial stays empty, so C_GetTokenInfo
    // reports tokenInfo's "0001".
    state->slotTable.push_back({ 5, CKF_TOKEN_PRESENT, "Scripted Reader", CKR_OK });
    fill(state->tokenInfo.label, sizeof state->tokenInfo.label, "Scripted Token");
    fill(state->tokenInfo.manufacturerID, sizeof state->tokenInfo.manufacturerID, "Orvo Tests");
    fill(state->tokenInfo.model, sizeof state->tokenInfo.model, "Script");
    fill(state->tokenInfo.serialNumber, sizeof state->tokenInfo.serialNumber, "0001");
    state->tokenInfo.firmwareVersion = { 2, 10 };
    // Only the initialised flag is stored; S_GetTokenInfo adds the PIN-locked flag on each call.
    state->tokenInfo.flags = CKF_TOKEN_INITIALIZED;
    return state;
}

// Created when the library loads, so a state exists before any reset. Every entry point reads
// through this pointer, and reset replaces it.
ScriptedModuleState* state = freshState();
std::mutex recordMutex; // guards the recordings only, never a whole call

// Counts a running call, so that a test can see whether two calls overlapped.
class Call
{
public:
    // Records the name under the mutex, then counts the call as running. The guard's scope ends
    // first, so the mutex is never held during the sleep below.
    explicit Call(const char* name)
    {
        {
            std::lock_guard guard(recordMutex);
            state->calls.push_back(name);
        }
        // The increment's own result decides the overlap: with one call running, a second call
        // gets now 2 and adds one to overlaps.
        const int now = ++state->running;
        if (now > 1)
            ++state->overlaps;
        int most = state->mostRunning.load();
        // Raises mostRunning to now unless a higher value is already there. A failed exchange
        // reloads most, and the loop ends once most >= now.
        while (now > most && !state->mostRunning.compare_exchange_weak(most, now)) { }
        // Sleeps after being counted, so any call that arrives during the sleep sees running above
        // 1.
        if (state->callDelayMicroseconds)
            std::this_thread::sleep_for(std::chrono::microseconds(state->callDelayMicroseconds));
    }
    // Runs as the entry point returns, after its result has been computed.
    ~Call() { --state->running; }
};

std::vector<std::uint8_t> bytesOf(const CK_UTF8CHAR* data, CK_ULONG length)
{
    // A null pointer gives an empty recording, whatever the length.
    return data ? std::vector<std::uint8_t>(data, data + length) : std::vector<std::uint8_t> {};
}

// All bits set. Sessions missing from sessionSlots map here, so their login state is kept under
// this one id.
constexpr CK_SLOT_ID noSlot = ~CK_SLOT_ID { 0 };

// The slot of an open session; sessions the module never opened share a slot of their own.
CK_SLOT_ID slotOf(CK_SESSION_HANDLE session)
{
    std::lock_guard guard(recordMutex);
    const auto found = state->sessionSlots.find(session);
    return found == state->sessionSlots.end() ? noSlot : found->second;
}

bool isPerAttributeCode(CK_RV code)
{
    // Codes after which C_GetAttributeValue still fills in lengths and values; any other code
    // returns before the records are touched.
    return code == CKR_OK || code == CKR_ATTRIBUTE_SENSITIVE || code == CKR_ATTRIBUTE_TYPE_INVALID
        || code == CKR_BUFFER_TOO_SMALL;
}

// Private-key handles name the login they were found in.
constexpr CK_OBJECT_HANDLE keyHandleBase = 0x10000;
// Each login generation owns a block of 0x100 handles above 0x10000. Generation 1, index 2 gives
// 0x10102, which S_SignInit maps back by (0x10102 - 0x10000) / 0x100 = 1.
constexpr CK_OBJECT_HANDLE keyHandleStride = 0x100;

CK_OBJECT_HANDLE keyHandle(unsigned generation, CK_ULONG index)
{
    return keyHandleBase + CK_OBJECT_HANDLE(generation) * keyHandleStride + index;
}

bool isLoggedIn(CK_SLOT_ID slot)
{
    std::lock_guard guard(recordMutex);
    return state->loggedIn.contains(slot);
}

// Whether the search begun last asks for private keys.
bool searchesPrivateKeys()
{
    // The first CKA_CLASS whose value has exactly the size of CK_OBJECT_CLASS decides. A template
    // without one counts as not asking for private keys.
    std::lock_guard guard(recordMutex);
    for (const auto& attribute : state->lastTemplate) {
        if (attribute.type == CKA_CLASS && attribute.value.size() == sizeof(CK_OBJECT_CLASS)) {
            CK_OBJECT_CLASS value = 0;
            std::memcpy(&value, attribute.value.data(), sizeof value);
            return value == CKO_PRIVATE_KEY;
        }
    }
    return false;
}

void recordTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    std::lock_guard guard(recordMutex);
    // Replaced on each call, so only the latest template of C_CreateObject or C_FindObjectsInit is
    // kept.
    state->lastTemplate.clear();
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* value = static_cast<const std::uint8_t*>(attributes[i].pValue);
        // A null pValue is recorded as nullValue with its length kept, so a test can check
        // templates that only ask for lengths.
        state->lastTemplate.push_back({ attributes[i].type, value == nullptr, attributes[i].ulValueLen,
            value ? std::vector<std::uint8_t>(value, value + attributes[i].ulValueLen)
                  : std::vector<std::uint8_t> {} });
    }
}

extern "C" {

CK_RV S_Initialize(void* arguments)
{
    Call call("C_Initialize");
    // Records whether initialisation arguments were passed; the scripted result is answered either
    // way.
    state->initializeArgumentsNull = arguments == nullptr;
    return state->initializeResult;
}

CK_RV S_Finalize(void*)
{
    Call call("C_Finalize");
    return CKR_OK;
}

CK_RV S_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count)
{
    Call call("C_GetSlotList");
    if (state->slotListResult != CKR_OK)
        return state->slotListResult;
    std::vector<CK_SLOT_ID> ids;
    for (const auto& slot : state->slotTable) {
        // With tokenPresent CK_TRUE, slots without a token are skipped, and slotsOnlyWhenAllAsked
        // skips every slot. Slots 5 (present) and 7 (absent) list as [5] for CK_TRUE and [5, 7]
        // for CK_FALSE.
        if (tokenPresent == CK_TRUE && (state->slotsOnlyWhenAllAsked || !(slot.flags & CKF_TOKEN_PRESENT)))
            continue;
        ids.push_back(slot.id);
    }
    // A null list asks only for the size: count is set and nothing is copied.
    if (!list) {
        *count = ids.size();
        return CKR_OK;
    }
    // A buffer that is too small gets the needed count and CKR_BUFFER_TOO_SMALL, with nothing
    // copied.
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV S_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info)
{
    Call call("C_GetSlotInfo");
    for (const auto& slot : state->slotTable) {
        if (slot.id != id)
            continue;
        // The scripted failure applies only to this slot id.
        if (slot.infoResult != CKR_OK)
            return slot.infoResult;
        std::memset(info->slotDescription, ' ', sizeof info->slotDescription);
        std::memcpy(info->slotDescription, slot.description.data(),
            std::min(slot.description.size(), sizeof info->slotDescription));
        std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
        std::memcpy(info->manufacturerID, "Orvo Tests", 10);
        info->flags = slot.flags;
        info->hardwareVersion = { 1, 0 };
        info->firmwareVersion = { 0, 3 };
        return CKR_OK;
    }
    return CKR_SLOT_ID_INVALID;
}

CK_RV S_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info)
{
    Call call("C_GetTokenInfo");
    if (state->tokenInfoResult != CKR_OK)
        return state->tokenInfoResult;
    *info = state->tokenInfo;
    for (const auto& slot : state->slotTable) {
        // A slot with its own serial overrides tokenInfo's serial for its id; other ids keep the
        // shared one.
        if (slot.id == id && !slot.serial.empty())
            fill(info->serialNumber, sizeof info->serialNumber, slot.serial);
    }
    // The PIN its count locked, as a token says in its flags.
    std::lock_guard guard(recordMutex);
    // Locked once the token's count of wrong PINs reaches pinTries. With pinTries 3, three wrong
    // C_Login calls set the flag; an empty userPIN never locks.
    if (!state->userPIN.empty() && state->wrongPINs[id] >= state->pinTries)
        info->flags |= CKF_USER_PIN_LOCKED;
    return CKR_OK;
}

CK_RV S_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR* oldPIN, CK_ULONG oldLength, CK_UTF8CHAR* newPIN, CK_ULONG newLength)
{
    Call call("C_SetPIN");
    // Only recorded: userPIN does not change, and setPINResult is answered whatever the PINs.
    state->lastOldPIN = bytesOf(oldPIN, oldLength);
    state->lastNewPIN = bytesOf(newPIN, newLength);
    return state->setPINResult;
}

CK_RV S_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* session)
{
    Call call("C_OpenSession");
    // Recorded before the scripted result, so a refused open still shows the flags it asked for.
    state->lastSessionFlags = flags;
    if (state->openSessionResult != CKR_OK)
        return state->openSessionResult;
    *session = state->nextSession++;
    std::lock_guard guard(recordMutex);
    state->openSessions.insert(*session);
    state->sessionSlots[*session] = id;
    return CKR_OK;
}

CK_RV S_CloseSession(CK_SESSION_HANDLE session)
{
    Call call("C_CloseSession");
    std::lock_guard guard(recordMutex);
    // An unknown or already closed handle fails here, before any change to the login.
    if (!state->openSessions.erase(session))
        return CKR_SESSION_HANDLE_INVALID;
    const CK_SLOT_ID slot = state->sessionSlots[session];
    state->sessionSlots.erase(session);
    // The login belongs to the slot: it ends only when no other session on that slot remains open.
    const bool lastOnSlot = std::none_of(state->sessionSlots.begin(), state->sessionSlots.end(),
        [slot](const auto& entry) { return entry.second == slot; });
    if (lastOnSlot)
        state->loggedIn.erase(slot);
    // Answered after the session is closed and the login possibly cleared, so a scripted failure
    // still closes the session.
    return state->closeSessionResult;
}

CK_RV S_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info)
{
    Call call("C_GetSessionInfo");
    std::lock_guard guard(recordMutex);
    const auto found = state->sessionSlots.find(session);
    if (found == state->sessionSlots.end())
        return CKR_SESSION_HANDLE_INVALID;
    info->slotID = found->second;
    // Only two states are reported: user functions while the slot is logged in, and public
    // otherwise.
    info->state = state->loggedIn.contains(found->second) ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    info->ulDeviceError = 0;
    return CKR_OK;
}

CK_RV S_Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR* pin, CK_ULONG length)
{
    Call call("C_Login");
    // Recorded first, so even scripted failures leave the request in lastUserType and lastPIN.
    state->lastUserType = userType;
    state->lastPIN = bytesOf(pin, length);
    // Queued results come before every other check, one per call. Once the queue is empty,
    // loginResult applies, then the real checks.
    if (!state->nextLoginResults.empty()) {
        const CK_RV scripted = state->nextLoginResults.front();
        state->nextLoginResults.pop_front();
        return scripted;
    }
    if (state->loginResult != CKR_OK)
        return state->loginResult;
    // Looked up before this function takes the mutex, because slotOf takes it itself.
    const CK_SLOT_ID slot = slotOf(session);
    std::lock_guard guard(recordMutex);
    if (state->loggedIn.contains(slot))
        return CKR_USER_ALREADY_LOGGED_IN;
    if (!state->userPIN.empty()) {
        int& wrong = state->wrongPINs[slot];
        // The count is checked before the PIN, so a locked token refuses even the right PIN.
        if (wrong >= state->pinTries)
            return CKR_PIN_LOCKED;
        if (state->lastPIN != std::vector<std::uint8_t>(state->userPIN.begin(), state->userPIN.end())) {
            ++wrong;
            return CKR_PIN_INCORRECT;
        }
        // A right PIN clears the count, so only wrong PINs in a row lead to a lock.
        wrong = 0;
    }
    state->loggedIn.insert(slot);
    // Makes every key handle found under the previous login stale for S_SignInit.
    ++state->loginGeneration;
    return CKR_OK;
}

CK_RV S_Logout(CK_SESSION_HANDLE session)
{
    Call call("C_Logout");
    // A scripted failure leaves the slot logged in and the generation unchanged.
    if (state->logoutResult != CKR_OK)
        return state->logoutResult;
    const CK_SLOT_ID slot = slotOf(session);
    std::lock_guard guard(recordMutex);
    // Logging out without a login fails and does not advance the generation.
    if (!state->loggedIn.erase(slot))
        return CKR_USER_NOT_LOGGED_IN;
    ++state->loginGeneration;
    return CKR_OK;
}

CK_RV S_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* object)
{
    Call call("C_CreateObject");
    // Recorded before the scripted result, so a failed create still shows its template.
    recordTemplate(attributes, count);
    if (state->createResult != CKR_OK)
        return state->createResult;
    *object = state->createdHandle;
    return CKR_OK;
}

CK_RV S_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
{
    Call call("C_DestroyObject");
    return state->destroyResult;
}

CK_RV S_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    Call call("C_GetAttributeValue");
    const bool withBuffers
        = std::any_of(attributes, attributes + count, [](const CK_ATTRIBUTE& a) { return a.pValue; });
    // If any record has a buffer, secondAttributeResult is used when set; otherwise
    // getAttributeResult. Setting CKR_OK and then CKR_ATTRIBUTE_SENSITIVE scripts a length query
    // that succeeds and a read that reports sensitivity.
    const CK_RV result
        = withBuffers && state->secondAttributeResult ? *state->secondAttributeResult : state->getAttributeResult;
    if (!isPerAttributeCode(result))
        return result;
    for (CK_ULONG i = 0; i < count; ++i) {
        auto& record = attributes[i];
        auto scripted = state->attributes.find(record.type);
        if (scripted == state->attributes.end()) {
            // Types without a script are reported unavailable, whether or not a buffer was given.
            record.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            continue;
        }
        if (!record.pValue) {
            // For a length query this record gets firstLength, whatever the size of value.
            record.ulValueLen = scripted->second.firstLength;
            continue;
        }
        const auto& value = scripted->second.value;
        // Copies at most the caller's ulValueLen bytes, then reports secondLength, which need not
        // match the bytes copied. An 8-byte value in a 4-byte buffer writes 4 bytes and reports
        // secondLength.
        if (!value.empty())
            std::memcpy(record.pValue, value.data(), std::min<std::size_t>(value.size(), record.ulValueLen));
        record.ulValueLen = scripted->second.secondLength;
    }
    return result;
}

CK_RV S_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    Call call("C_FindObjectsInit");
    recordTemplate(attributes, count);
    return state->findInitResult;
}

CK_RV S_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxObjects, CK_ULONG* found)
{
    Call call("C_FindObjects");
    state->lastFindMax = maxObjects;
    if (state->findResult != CKR_OK)
        return state->findResult;
    // Each call answers the same first n handles; no cursor moves between calls.
    const CK_ULONG n = std::min(maxObjects, state->objectCount);
    if (state->keysNeedLogin && searchesPrivateKeys()) {
        *found = 0;
        // A private-key search without a login answers CKR_OK with nothing found.
        if (!isLoggedIn(slotOf(session)))
            return CKR_OK;
        // Handles carry the current loginGeneration, so they turn stale at the next successful
        // C_Login or C_Logout.
        for (CK_ULONG i = 0; i < n; ++i)
            objects[i] = keyHandle(state->loginGeneration, i);
        *found = n;
        return CKR_OK;
    }
    // Other searches find handles 1 to n, whatever the template or login.
    for (CK_ULONG i = 0; i < n; ++i)
        objects[i] = i + 1;
    *found = n;
    return CKR_OK;
}

CK_RV S_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM*, CK_OBJECT_HANDLE key)
{
    Call call("C_SignInit");
    // Sleeps before any check, so a logout during the sleep can make the key stale.
    if (state->signInitDelayMicroseconds)
        std::this_thread::sleep_for(std::chrono::microseconds(state->signInitDelayMicroseconds));
    if (state->signInitResult != CKR_OK)
        return state->signInitResult;
    if (state->keysNeedLogin
        && (!isLoggedIn(slotOf(session)) || key < keyHandleBase
            || (key - keyHandleBase) / keyHandleStride != state->loginGeneration)) {
        ++state->staleKeyHandles;
        return CKR_KEY_HANDLE_INVALID;
    }
    return CKR_OK;
}

CK_RV S_Sign(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE* signature, CK_ULONG* length)
{
    Call call("C_Sign");
    if (state->signResult != CKR_OK)
        return state->signResult;
    const auto& value = state->signature;
    // A null buffer asks only for the size: length is set and nothing is copied.
    if (!signature) {
        *length = value.size();
        return CKR_OK;
    }
    if (*length < value.size()) {
        *length = value.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(signature, value.data(), value.size());
    *length = value.size();
    return CKR_OK;
}

CK_RV S_FindObjectsFinal(CK_SESSION_HANDLE)
{
    Call call("C_FindObjectsFinal");
    return state->findFinalResult;
}

} // extern "C"

CK_FUNCTION_LIST functionList {};

void buildFunctionList()
{
    namespace I = FunctionIndex;
    // Clears every entry first, so the entries not set below stay null.
    functionList = {};
    functionList.version = { 2, 40 };
    auto set = [](std::size_t index, void* entry) {
        // Indices in missingEntries get null instead of the entry point, so a test can drop any of
        // them.
        functionList.entries[index] = state->missingEntries.count(index) ? nullptr : entry;
    };
    set(I::C_Initialize, reinterpret_cast<void*>(&S_Initialize));
    set(I::C_Finalize, reinterpret_cast<void*>(&S_Finalize));
    set(I::C_GetSlotList, reinterpret_cast<void*>(&S_GetSlotList));
    set(I::C_GetSlotInfo, reinterpret_cast<void*>(&S_GetSlotInfo));
    set(I::C_GetTokenInfo, reinterpret_cast<void*>(&S_GetTokenInfo));
    set(I::C_SetPIN, reinterpret_cast<void*>(&S_SetPIN));
    set(I::C_OpenSession, reinterpret_cast<void*>(&S_OpenSession));
    set(I::C_CloseSession, reinterpret_cast<void*>(&S_CloseSession));
    set(I::C_Login, reinterpret_cast<void*>(&S_Login));
    set(I::C_Logout, reinterpret_cast<void*>(&S_Logout));
    set(I::C_GetSessionInfo, reinterpret_cast<void*>(&S_GetSessionInfo));
    set(I::C_CreateObject, reinterpret_cast<void*>(&S_CreateObject));
    set(I::C_DestroyObject, reinterpret_cast<void*>(&S_DestroyObject));
    set(I::C_GetAttributeValue, reinterpret_cast<void*>(&S_GetAttributeValue));
    set(I::C_FindObjectsInit, reinterpret_cast<void*>(&S_FindObjectsInit));
    set(I::C_FindObjects, reinterpret_cast<void*>(&S_FindObjects));
    set(I::C_FindObjectsFinal, reinterpret_cast<void*>(&S_FindObjectsFinal));
    set(I::C_SignInit, reinterpret_cast<void*>(&S_SignInit));
    set(I::C_Sign, reinterpret_cast<void*>(&S_Sign));
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) ScriptedModuleState* orvo_scripted_module_state()
{
    return state;
}

__attribute__((visibility("default"))) ScriptedModuleState* orvo_scripted_module_reset()
{
    // The function table is rebuilt as well, so missing entries scripted in the old state stop
    // applying.
    delete state;
    state = freshState();
    buildFunctionList();
    return state;
}

__attribute__((visibility("default"))) void orvo_scripted_module_apply_entries()
{
    // C_GetFunctionList hands out this single table, so a caller that kept the pointer sees the
    // changed entries without asking again.
    buildFunctionList();
}

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list)
{
    // The other entry points have internal linkage and are reached only through the table this
    // returns.
    Call call("C_GetFunctionList");
    if (state->getFunctionListResult != CKR_OK)
        return state->getFunctionListResult;
    // Rebuilt on each call, so the current missingEntries apply.
    buildFunctionList();
    *list = state->functionListAbsent ? nullptr : &functionList;
    return CKR_OK;
}

} // extern "C"
