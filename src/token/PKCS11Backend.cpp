/*
 * Implements the token backend over a loaded PKCS#11 module. Each method calls the module's C_
 * functions through module_->call, and orThrow turns a failing code into a PKCS11Error after the
 * step is logged. Sequences of calls that must not be split (slot counting and listing, object
 * searches, two-pass attribute reads, sign init and sign) run under PKCS11Module::lock(). PINs and
 * templates are copied into local buffers that outlive the calls using them.
 */
#include "token/PKCS11Backend.h"

#include "core/Log.h"
#include "token/PKCS11ModelBuilders.h"
#include "token/SigningWithdrawal.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace orvo
{

namespace
{

using namespace PKCS11Functions;

std::string hex(CK_ULONG value)
{
    return PKCS11Error::hexCode(value);
}

void debug(const std::string& text)
{
    Log::debug(text);
}

// Codes with which C_GetAttributeValue answers for single attributes (their lengths say which);
// any other code means the call failed as a whole and wrote nothing.
constexpr std::initializer_list<CK_RV> perAttributeCodes
    = { CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_BUFFER_TOO_SMALL };

// A template laid out as CK_ATTRIBUTE records, each non-empty value in a buffer of its own that
// lives as long as the array.
class AttributeArray
{
public:
    // Reserving both vectors first keeps them from reallocating in the loop, so each record's
    // pointer into buffers_ stays valid; an empty value gets a null pointer with length 0 instead
    // of an address in an empty vector.
    explicit AttributeArray(const PKCS11Template& attributes)
    {
        buffers_.reserve(attributes.size());
        records_.reserve(attributes.size());
        for (const auto& attribute : attributes) {
            buffers_.push_back(attribute.value);
            Bytes& buffer = buffers_.back();
            records_.push_back(
                { attribute.type, buffer.empty() ? nullptr : buffer.data(), static_cast<CK_ULONG>(buffer.size()) });
        }
    }
    // Null for an empty template, so the module sees a null array with count 0.
    CK_ATTRIBUTE* data() { return records_.empty() ? nullptr : records_.data(); }
    CK_ULONG count() const { return static_cast<CK_ULONG>(records_.size()); }

private:
    std::vector<Bytes> buffers_;
    std::vector<CK_ATTRIBUTE> records_;
};

// The PIN's UTF-8 bytes in a buffer that is wiped when it goes.
class PinBytes
{
public:
    explicit PinBytes(const std::string& pin)
        : bytes_(pin.begin(), pin.end())
    {
    }
    // Runs on every exit of the method that made it, including when orThrow throws, so the PIN is
    // cleared on failures too.
    ~PinBytes() { std::fill(bytes_.begin(), bytes_.end(), 0); }
    // Never null: an empty PIN is a zero-length PIN, not a request for a protected path.
    CK_UTF8CHAR* data() { return bytes_.empty() ? &empty_ : bytes_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(bytes_.size()); }

private:
    Bytes bytes_;
    CK_UTF8CHAR empty_ = 0;
};

// Logs why a PIN step failed, by the reasons the step knows for its codes, and gives the error.
PKCS11Error pinFailure(
    CK_RV code, std::initializer_list<std::pair<CK_RV, const char*>> reasons, const std::string& otherwise)
{
    // Finds the step's own text for the code: with loginFailure, CKR_PIN_LOCKED logs "❌ PIN
    // locked", while CKR_DEVICE_ERROR logs "❌ Login failed with code: " and its hex; either way
    // the error is loginFailed.
    const auto known
        = std::find_if(reasons.begin(), reasons.end(), [code](const auto& reason) { return reason.first == code; });
    debug(known != reasons.end() ? std::string("❌ ") + known->second : "❌ " + otherwise + " with code: " + hex(code));
    return PKCS11Error::loginFailed(code);
}

PKCS11Error loginFailure(CK_RV code)
{
    return pinFailure(
        code, { { CKR_PIN_INCORRECT, "PIN incorrect" }, { CKR_PIN_LOCKED, "PIN locked" } }, "Login failed");
}

} // namespace

PKCS11Backend::PKCS11Backend(std::shared_ptr<PKCS11Module> module)
    : module_(std::move(module))
{
}

void PKCS11Backend::finalize() noexcept
{
    module_->unload();
}

std::vector<SlotData> PKCS11Backend::getSlots()
{
    // Count and list in one hold, so that no other caller changes the module's answers between.
    auto guard = PKCS11Module::lock();
    CK_ULONG count = 0;
    // Counts slots with a token first; a successful answer of zero asks again for all slots, so
    // readers without a token are still returned.
    PKCS11Answer answer = module_->call(C_GetSlotList, CK_TRUE, nullptr, &count);
    if (answer.ok() && count == 0)
        answer = module_->call(C_GetSlotList, CK_FALSE, nullptr, &count);
    // A failure of whichever count ran throws sessionFailed; no slot at all after both throws
    // noSlots.
    answer.orThrow(PKCS11Error::sessionFailed);
    if (count == 0)
        throw PKCS11Error::noSlots();

    std::vector<CK_SLOT_ID> slotIDs(count, 0);
    answer = module_->call(C_GetSlotList, CK_TRUE, slotIDs.data(), &count);
    // The listing keeps the token-present filter; if it fails or finds none, for example because
    // the token was pulled after counting, all slots are listed with the buffer's full size as
    // capacity.
    if (!answer.ok() || count == 0) {
        count = slotIDs.size();
        module_->call(C_GetSlotList, CK_FALSE, slotIDs.data(), &count).orThrow(PKCS11Error::sessionFailed);
    }

    module_->require(C_GetSlotInfo);
    std::vector<SlotData> result;
    // The last listing may report fewer slots than were counted, so only the smaller number is
    // read: 3 counted and 2 listed reads 2.
    const std::size_t listed = std::min<std::size_t>(slotIDs.size(), count);
    for (std::size_t i = 0; i < listed; ++i) {
        CK_SLOT_INFO info {};
        // A slot whose description cannot be read is left out.
        if (module_->call(C_GetSlotInfo, slotIDs[i], &info).ok())
            result.push_back(slotDataFromPKCS11(info, slotIDs[i]));
    }
    return result;
}

TokenInfo PKCS11Backend::getTokenInfo(CK_SLOT_ID slotID)
{
    CK_TOKEN_INFO info {};
    // An empty slot or any other failure throws sessionFailed.
    module_->call(C_GetTokenInfo, slotID, &info).orThrow(PKCS11Error::sessionFailed);
    return tokenInfoFromPKCS11(info, slotID);
}

CK_SESSION_HANDLE PKCS11Backend::openSession(CK_SLOT_ID slotID)
{
    debug("📂 Opening session for slot: " + std::to_string(slotID));
    // Read-write so that objects can be created and destroyed and the PIN changed; PKCS#11
    // requires the serial flag on every session.
    const CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    debug("📂 Calling C_OpenSession with flags: " + hex(flags));
    CK_SESSION_HANDLE session = 0;
    // General and device errors become deviceError, so a faulty token is told apart from other
    // session failures, which become sessionFailed.
    module_->call(C_OpenSession, slotID, flags, nullptr, nullptr, &session).orThrow([](CK_RV code) {
        debug("❌ C_OpenSession failed with code: " + hex(code));
        return code == CKR_GENERAL_ERROR || code == CKR_DEVICE_ERROR ? PKCS11Error::deviceError(code)
                                                                     : PKCS11Error::sessionFailed(code);
    });
    debug("✅ Session opened: " + std::to_string(session));
    return session;
}

void PKCS11Backend::closeSession(CK_SESSION_HANDLE session)
{
    // When the module gives no entry for C_CloseSession, closing is skipped rather than thrown.
    if (!module_->entry(static_cast<std::int64_t>(C_CloseSession.index)))
        return;
    module_->call(C_CloseSession, session).orThrow(PKCS11Error::sessionFailed);
}

CK_STATE PKCS11Backend::sessionState(CK_SESSION_HANDLE session)
{
    CK_SESSION_INFO info {};
    module_->call(C_GetSessionInfo, session, &info).orThrow(PKCS11Error::sessionFailed);
    return info.state;
}

void PKCS11Backend::login(CK_SESSION_HANDLE session, const std::string& pin)
{
    debug("🔐 Attempting login for session: " + std::to_string(session));
    PinBytes pinBytes(pin);
    debug("🔑 Verifying PIN");
    // CKR_USER_ALREADY_LOGGED_IN is returned instead of thrown, so an existing login counts as
    // success even though this PIN was not examined.
    const CK_RV code = module_->call(C_Login, session, CKU_USER, pinBytes.data(), pinBytes.size())
                           .orThrow(loginFailure, { CKR_USER_ALREADY_LOGGED_IN });
    debug(code == CKR_OK ? "✅ Login successful" : "⚠️ User already logged in (treating as success)");
}

void PKCS11Backend::verifyPIN(CK_SESSION_HANDLE session, const std::string& pin)
{
    debug("🔐 Checking the PIN on session: " + std::to_string(session));
    PinBytes pinBytes(pin);
    const auto presentPIN = [&] { return module_->call(C_Login, session, CKU_USER, pinBytes.data(), pinBytes.size()); };
    // Only the already-logged-in answer passes here; it leads to a logout and a second
    // presentation, which throws on any failure, that answer included.
    if (presentPIN().orThrow(loginFailure, { CKR_USER_ALREADY_LOGGED_IN }) == CKR_USER_ALREADY_LOGGED_IN) {
        // The token kept an earlier login and did not look at this PIN; only a logout makes it.
        debug("⚠️ User already logged in: logging out to check the PIN");
        try {
            logout(session);
        } catch (const PKCS11Error& error) {
            debug(std::string("❌ The earlier login cannot be ended, so the PIN cannot be checked: ") + error.what());
            // The logout's own error is replaced by the already-logged-in code, so the caller
            // learns that the PIN went unchecked.
            throw PKCS11Error::loginFailed(CKR_USER_ALREADY_LOGGED_IN);
        }
        presentPIN().orThrow(loginFailure);
    }
    debug("✅ PIN accepted by the token");
}

void PKCS11Backend::logout(CK_SESSION_HANDLE session)
{
    debug("🔓 Attempting logout for session: " + std::to_string(session));
    // CKR_USER_NOT_LOGGED_IN counts as success, so logging out of a session with no login does not
    // throw; other failures throw unknown, not loginFailed.
    const CK_RV code = module_->call(C_Logout, session)
                           .orThrow(
                               [](CK_RV failed) {
                                   debug("❌ Logout failed with code: " + hex(failed));
                                   return PKCS11Error::unknown("Logout failed: " + hex(failed), failed);
                               },
                               { CKR_USER_NOT_LOGGED_IN });
    debug(code == CKR_OK ? "✅ Logout successful" : "⚠️ User was not logged in (treating as success)");
}

void PKCS11Backend::changePIN(CK_SESSION_HANDLE session, const std::string& oldPIN, const std::string& newPIN)
{
    debug("🔐 Attempting to change PIN");
    PinBytes oldBytes(oldPIN);
    PinBytes newBytes(newPIN);
    debug("🔑 Changing PIN");
    // Both PINs' buffers are wiped when the method leaves, also on a throw; wrong old PIN, expiry
    // and bad new length are logged by name, and every failure ends as loginFailed.
    module_->call(C_SetPIN, session, oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size())
        .orThrow([](CK_RV code) {
            return pinFailure(code,
                { { CKR_PIN_INCORRECT, "Old PIN incorrect" }, { CKR_PIN_EXPIRED, "PIN expired" },
                    { CKR_PIN_LEN_RANGE, "New PIN length is invalid" } },
                "PIN change failed");
        });
    debug("✅ PIN changed successfully");
}

std::vector<CK_OBJECT_HANDLE> PKCS11Backend::findObjects(
    CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects)
{
    // All three before the first, so that a search is never left open.
    module_->require(C_FindObjectsInit);
    module_->require(C_FindObjects);
    module_->require(C_FindObjectsFinal);

    AttributeArray search(attributes);
    // One hold for init, find and final: two searches on one session must not interleave.
    auto guard = PKCS11Module::lock();
    module_->call(C_FindObjectsInit, session, search.data(), search.count()).orThrow(PKCS11Error::sessionFailed);
    // At least one element so data() points at storage when maxObjects is 0; the module is still
    // told maxObjects.
    std::vector<CK_OBJECT_HANDLE> handles(std::max<CK_ULONG>(maxObjects, 1), 0);
    CK_ULONG found = 0;
    const PKCS11Answer find = module_->call(C_FindObjects, session, handles.data(), maxObjects, &found);
    // C_FindObjectsFinal runs before either answer is checked, so a failing C_FindObjects still
    // closes the search; when both fail, the find error is the one thrown.
    const PKCS11Answer final = module_->call(C_FindObjectsFinal, session);
    find.orThrow(PKCS11Error::sessionFailed);
    final.orThrow(PKCS11Error::sessionFailed);
    // found is capped by maxObjects should the module report more than it was given room for:
    // found 7 with maxObjects 5 keeps 5.
    handles.resize(std::min(found, maxObjects));
    return handles;
}

PKCS11AttributeMap PKCS11Backend::getObjectAttributes(
    CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes)
{
    module_->require(C_GetAttributeValue);
    std::vector<CK_ATTRIBUTE> records;
    records.reserve(attributeTypes.size());
    for (CK_ATTRIBUTE_TYPE type : attributeTypes)
        records.push_back({ type, nullptr, 0 });
    if (records.empty())
        return {};
    const auto count = static_cast<CK_ULONG>(records.size());

    // Both passes run under one hold, so the lengths from the first still describe the object at
    // the second.
    auto guard = PKCS11Module::lock();
    // First call: lengths only. A value the module cannot deliver shows as
    // CK_UNAVAILABLE_INFORMATION in its record.
    module_->call(C_GetAttributeValue, session, object, records.data(), count)
        .orThrow(PKCS11Error::attributeError, perAttributeCodes);

    // Zero-filled, so no byte the module did not write can leave this function.
    std::vector<Bytes> buffers(records.size());
    bool anyToRead = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const CK_ULONG length = records[i].ulValueLen;
        // Only lengths from 1 to maxAttributeLength get a buffer; a zero or larger length is
        // cleared to null and 0 so the second pass writes nothing for it.
        if (length >= 1 && length <= maxAttributeLength) {
            buffers[i].assign(length, 0);
            records[i].pValue = buffers[i].data();
            anyToRead = true;
        } else {
            records[i].pValue = nullptr;
            records[i].ulValueLen = 0;
        }
    }
    // Nothing readable: the second call is skipped and the map is empty.
    if (!anyToRead)
        return {};

    // The same per-attribute codes pass again, since a value that failed is told by its record's
    // length, checked below.
    module_->call(C_GetAttributeValue, session, object, records.data(), count)
        .orThrow(PKCS11Error::attributeError, perAttributeCodes);

    PKCS11AttributeMap values;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (buffers[i].empty())
            continue;
        // The second call's length is what the module wrote; a value it did not deliver
        // (unavailable, or claimed longer than the buffer) is left out.
        const CK_ULONG written = records[i].ulValueLen;
        if (written == 0 || written == CK_UNAVAILABLE_INFORMATION || written > buffers[i].size())
            continue;
        buffers[i].resize(written);
        // Keyed by attribute type; each buffer is moved into the map, trimmed to what was written.
        values.emplace(records[i].type, std::move(buffers[i]));
    }
    return values;
}

CK_OBJECT_HANDLE PKCS11Backend::createObject(CK_SESSION_HANDLE session, const PKCS11Template& attributes)
{
    debug("📝 Creating object on token");
    module_->require(C_CreateObject);
    // Logs each attribute's type and size only, never its value.
    for (const auto& attribute : attributes)
        debug("  ✓ Attribute " + hex(attribute.type) + ": " + std::to_string(attribute.value.size()) + " bytes");
    AttributeArray creation(attributes);
    CK_OBJECT_HANDLE object = 0;
    // Every failure becomes sessionFailed after its code is logged.
    module_->call(C_CreateObject, session, creation.data(), creation.count(), &object).orThrow([](CK_RV code) {
        debug("❌ C_CreateObject failed: " + hex(code));
        return PKCS11Error::sessionFailed(code);
    });
    debug("✅ Object created with handle: " + std::to_string(object));
    return object;
}

void PKCS11Backend::destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    debug("🗑️ Destroying object: " + std::to_string(object));
    module_->call(C_DestroyObject, session, object).orThrow([](CK_RV code) {
        debug("❌ C_DestroyObject failed: " + hex(code));
        return PKCS11Error::sessionFailed(code);
    });
    debug("✅ Object destroyed successfully");
}

Bytes PKCS11Backend::sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::vector<SignAttempt> attempts)
{
    module_->require(C_SignInit);
    module_->require(C_Sign);

    // One request at a time on the session, from C_SignInit to the last C_Sign: another request's
    // C_SignInit in between would take over or refuse the operation.
    auto guard = PKCS11Module::lock();
    // The last moment before the token signs: a page's withdrawal that came meanwhile still counts.
    SigningWithdrawal::beforeSigning();
    SignAttempt* chosen = nullptr;
    // Stays CKR_MECHANISM_INVALID only when attempts is empty; otherwise it holds the last
    // refusal's code, thrown if none is accepted.
    CK_RV last = CKR_MECHANISM_INVALID;
    // Attempts are tried in order and the first mechanism C_SignInit accepts is used; the first is
    // logged as primary, later ones as fallback.
    for (SignAttempt& attempt : attempts) {
        debug((&attempt == &attempts.front() ? "🔐 Trying primary mechanism: " : "🔄 Trying fallback mechanism: ")
            + attempt.name);
        CK_MECHANISM parameters { attempt.mechanism, nullptr, 0 };
        const PKCS11Answer answer = module_->call(C_SignInit, session, &parameters, key);
        if (answer.ok()) {
            debug("✓ Mechanism '" + attempt.name + "' accepted");
            chosen = &attempt;
            break;
        }
        debug("  ❌ C_SignInit refused " + attempt.name + " (" + hex(answer.code) + ")");
        last = answer.code;
    }
    if (!chosen) {
        debug("❌ C_SignInit failed with all mechanisms: " + hex(last));
        throw PKCS11Error::signatureFailed(last);
    }

    CK_BYTE none = 0;
    // Empty input still passes a valid address, that of none, with length 0.
    CK_BYTE* input = chosen->input.empty() ? &none : chosen->input.data();
    const auto inputLength = static_cast<CK_ULONG>(chosen->input.size());
    CK_ULONG length = 0;
    // The first C_Sign passes no buffer and asks only for the length, which leaves the signing
    // operation active for the next call.
    module_->call(C_Sign, session, input, inputLength, nullptr, &length).orThrow([](CK_RV code) {
        debug("❌ C_Sign (get length) failed: " + hex(code));
        return PKCS11Error::signatureFailed(code);
    });
    Bytes signature(length, 0);
    PKCS11Answer answer = module_->call(C_Sign, session, input, inputLength, signature.data(), &length);
    if (answer.code == CKR_BUFFER_TOO_SMALL) {
        // The operation stays active after this answer: finish it with the length now reported.
        signature.assign(length, 0);
        answer = module_->call(C_Sign, session, input, inputLength, signature.data(), &length);
    }
    answer.orThrow([](CK_RV code) {
        debug("❌ C_Sign failed: " + hex(code));
        return PKCS11Error::signatureFailed(code);
    });
    // Keeps only what was written, never more than the buffer: 256 reserved and 256 written keeps
    // 256, and a shorter answer trims to it.
    signature.resize(std::min<std::size_t>(length, signature.size()));
    debug("✅ Signing successful, signature length: " + std::to_string(signature.size()));
    return signature;
}

bool PKCS11Backend::verify(
    CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::vector<SignAttempt> attempts, const Bytes& signature)
{
    module_->require(C_VerifyInit);
    module_->require(C_Verify);
    Bytes signatureCopy = signature;

    auto guard = PKCS11Module::lock();
    CK_RV last = CKR_MECHANISM_INVALID;
    // Attempts whose C_VerifyInit is refused are skipped; the first accepted one decides, and no
    // later attempt is tried after it.
    for (SignAttempt& attempt : attempts) {
        CK_MECHANISM parameters { attempt.mechanism, nullptr, 0 };
        const PKCS11Answer init = module_->call(C_VerifyInit, session, &parameters, key);
        if (!init.ok()) {
            debug("  ❌ C_VerifyInit refused " + attempt.name + " (" + hex(init.code) + ")");
            last = init.code;
            continue;
        }
        debug("✓ Verification initialized");
        CK_BYTE none = 0;
        const PKCS11Answer verified = module_->call(C_Verify, session,
            attempt.input.empty() ? &none : attempt.input.data(), static_cast<CK_ULONG>(attempt.input.size()),
            signatureCopy.empty() ? &none : signatureCopy.data(), static_cast<CK_ULONG>(signatureCopy.size()));
        if (verified.ok()) {
            debug("✅ Signature valid");
            return true;
        }
        debug("❌ Signature verification failed: " + hex(verified.code));
        // Any failing C_Verify code, CKR_SIGNATURE_INVALID or a device error alike, gives false
        // rather than an exception.
        return false;
    }
    debug("❌ C_VerifyInit failed: " + hex(last));
    // Reached only when every attempt's init was refused or there were none, the latter carrying
    // CKR_MECHANISM_INVALID.
    throw PKCS11Error::signatureFailed(last);
}

TokenBackend::KeyPair PKCS11Backend::generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
    const PKCS11Template& publicTemplate, const PKCS11Template& privateTemplate)
{
    module_->require(C_GenerateKeyPair);
    AttributeArray publicRecords(publicTemplate);
    AttributeArray privateRecords(privateTemplate);
    // Bare mechanism type with no parameters; both templates' records stay alive until the call
    // returns.
    CK_MECHANISM parameters { mechanism, nullptr, 0 };
    KeyPair pair;
    module_
        ->call(C_GenerateKeyPair, session, &parameters, publicRecords.data(), publicRecords.count(),
            privateRecords.data(), privateRecords.count(), &pair.publicKey, &pair.privateKey)
        .orThrow([](CK_RV code) {
            // Failures throw unknown with the code described in the message.
            return PKCS11Error::unknown("C_GenerateKeyPair failed: " + PKCS11Error::describeError(code));
        });
    return pair;
}

} // namespace orvo
