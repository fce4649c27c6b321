// State of the scripted PKCS#11 module: what each entry point answers, and what it was called
// with. The test binary reaches the module's one instance through orvo_scripted_module_state().
#pragma once

#include "token/PKCS11Definitions.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvo::test
{

struct ScriptedSlot {
    CK_SLOT_ID id = 0;
    CK_FLAGS flags = CKF_TOKEN_PRESENT;
    std::string description;
    CK_RV infoResult = CKR_OK;
    std::string serial; // the token's serial number; empty: the one of `tokenInfo`
};

// How C_GetAttributeValue answers for one attribute type.
struct ScriptedAttribute {
    CK_ULONG firstLength = 0; // length reported to the call without buffers
    CK_ULONG secondLength = 0; // length reported to the call with buffers
    std::vector<std::uint8_t> value; // bytes written, cut to the caller's buffer
};

struct RecordedAttribute {
    CK_ATTRIBUTE_TYPE type = 0;
    bool nullValue = true;
    CK_ULONG length = 0;
    std::vector<std::uint8_t> value;
};

struct ScriptedModuleState {
    // Loading.
    CK_RV getFunctionListResult = CKR_OK;
    bool functionListAbsent = false; // C_GetFunctionList answers CKR_OK without a list
    CK_RV initializeResult = CKR_OK;
    std::set<std::size_t> missingEntries;

    // Slots and tokens.
    std::vector<ScriptedSlot> slotTable; // not "slots": a Qt keyword
    bool slotsOnlyWhenAllAsked = false; // tokenPresent CK_TRUE lists nothing
    CK_RV slotListResult = CKR_OK;
    CK_RV tokenInfoResult = CKR_OK;
    CK_TOKEN_INFO tokenInfo {};

    // Sessions and login.
    CK_RV openSessionResult = CKR_OK;
    CK_SESSION_HANDLE nextSession = 1;
    CK_RV closeSessionResult = CKR_OK;
    CK_RV loginResult = CKR_OK; // answered before any check below
    std::deque<CK_RV> nextLoginResults; // answered by the next C_Login calls, one each
    // The user PIN C_Login checks; empty: every PIN is right. A wrong one counts against the
    // token, a right one clears the count, and pinTries wrong ones in a row lock the PIN (which
    // C_GetTokenInfo's flags then say). tokenInfo's ulMinPinLen and ulMaxPinLen are 0: no bounds.
    std::string userPIN;
    int pinTries = 3;
    CK_RV logoutResult = CKR_OK;
    CK_RV setPINResult = CKR_OK;

    // Objects.
    CK_ULONG objectCount = 3; // handles 1..objectCount match every search
    CK_RV findInitResult = CKR_OK;
    CK_RV findResult = CKR_OK;
    CK_RV findFinalResult = CKR_OK;
    CK_RV createResult = CKR_OK;
    CK_OBJECT_HANDLE createdHandle = 77;
    CK_RV destroyResult = CKR_OK;
    // C_GetAttributeValue's code. The per-attribute codes (CKR_ATTRIBUTE_SENSITIVE,
    // CKR_ATTRIBUTE_TYPE_INVALID, CKR_BUFFER_TOO_SMALL) come with the lengths filled in; any other
    // failure leaves the records as they were.
    CK_RV getAttributeResult = CKR_OK;
    std::optional<CK_RV> secondAttributeResult; // the call with buffers, when it differs
    std::map<CK_ATTRIBUTE_TYPE, ScriptedAttribute> attributes;

    // Signing. With keysNeedLogin, a search for CKO_PRIVATE_KEY finds objectCount keys only while
    // the token is logged in, and their handles hold for that login only: C_SignInit with a key
    // found before the latest C_Logout or C_Login answers CKR_KEY_HANDLE_INVALID, as a real token
    // does. C_SignInit sleeps signInitDelayMicroseconds first.
    bool keysNeedLogin = false;
    unsigned signInitDelayMicroseconds = 0;
    CK_RV signInitResult = CKR_OK;
    CK_RV signResult = CKR_OK;
    std::atomic<unsigned> loginGeneration { 0 }; // grows with every C_Login and C_Logout that succeeds
    std::atomic<int> staleKeyHandles { 0 }; // C_SignInit calls refused for a stale handle
    std::vector<std::uint8_t> signature = std::vector<std::uint8_t>(256, 0x5A);

    // Each entry point sleeps this long while counted as running (to expose overlapping calls).
    unsigned callDelayMicroseconds = 0;

    // Recordings.
    std::vector<std::string> calls;
    bool initializeArgumentsNull = false;
    std::vector<std::uint8_t> lastPIN;
    CK_USER_TYPE lastUserType = 0;
    std::vector<std::uint8_t> lastOldPIN;
    std::vector<std::uint8_t> lastNewPIN;
    CK_FLAGS lastSessionFlags = 0;
    CK_ULONG lastFindMax = 0;
    std::vector<RecordedAttribute> lastTemplate; // of C_FindObjectsInit or C_CreateObject
    std::set<CK_SESSION_HANDLE> openSessions;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessionSlots;
    // The login is the token's, shared by every session on it, as the standard has it: C_Login
    // on a logged-in token answers CKR_USER_ALREADY_LOGGED_IN, and closing its last session
    // logs it out.
    std::set<CK_SLOT_ID> loggedIn;
    std::map<CK_SLOT_ID, int> wrongPINs; // wrong PINs in a row, per token
    std::atomic<int> running { 0 };
    std::atomic<int> mostRunning { 0 };
    std::atomic<int> overlaps { 0 }; // calls that began while another was running

    int count(const std::string& call) const
    {
        int n = 0;
        for (const auto& name : calls)
            n += name == call;
        return n;
    }
};

} // namespace orvo::test

extern "C" {
// The module's state. Reset replaces it by a fresh one (one slot 5 holding "Scripted Token",
// every call answering CKR_OK) and returns that; earlier pointers are then invalid.
orvo::test::ScriptedModuleState* orvo_scripted_module_state();
orvo::test::ScriptedModuleState* orvo_scripted_module_reset();
// Applies missingEntries to the function list the module handed out.
void orvo_scripted_module_apply_entries();
}
