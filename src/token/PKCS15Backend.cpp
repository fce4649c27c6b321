/*
 * Serves the token interface from PKCS#15 cards read through the OpenSC card library: each reader
 * is a slot, and the certificates and private keys in a card's PKCS#15 structure are the objects,
 * their attributes made up from the fields OpenSC reports. Session handles are local numbers tied
 * to the OpenSC connection number current when they were opened, so a new connection leaves older
 * sessions dead. Card steps hold OpenSC's lock, check the session, then turn any OpenSCError into
 * a PKCS11Error so that callers see module-mode errors. PIN change and object creation or
 * destruction always throw.
 */
#include "token/PKCS15Backend.h"

#include "core/Log.h"
#include "token/PKCS11Error.h"
#include "token/SigningWithdrawal.h"

#include <algorithm>
#include <limits>

namespace orvo
{

namespace
{

PKCS11Error translated(const OpenSCError& error)
{
    // A missing object keeps its meaning; every other failure becomes unknown with OpenSC's text.
    if (error.kind() == OpenSCError::Kind::objectNotFound)
        return PKCS11Error::objectNotFound();
    return PKCS11Error::unknown(error.what());
}

// Runs an OpenSC step and answers its failure as the token layer's error.
template <typename Step> auto orPKCS11Error(Step&& step) -> decltype(step())
{
    // Only OpenSCError is translated; any other exception passes through unchanged.
    try {
        return step();
    } catch (const OpenSCError& error) {
        throw translated(error);
    }
}

PKCS11Error loginError(const OpenSCError& error)
{
    // A failure other than PIN verification is not a login refusal, so it becomes unknown.
    if (error.kind() != OpenSCError::Kind::pinVerificationFailed)
        return PKCS11Error::unknown(error.what());
    // Three statuses get the CKR_ codes a module would answer for the same case.
    switch (error.status()) {
    case opensc::SC_ERROR_PIN_CODE_INCORRECT:
        Log::debug("❌ PIN incorrect");
        return PKCS11Error::loginFailed(CKR_PIN_INCORRECT);
    case opensc::SC_ERROR_AUTH_METHOD_BLOCKED:
        Log::debug("❌ PIN locked");
        return PKCS11Error::loginFailed(CKR_PIN_LOCKED);
    case opensc::SC_ERROR_INVALID_PIN_LENGTH:
        Log::debug("❌ PIN length is invalid");
        return PKCS11Error::loginFailed(CKR_PIN_LEN_RANGE);
    default:
        // OpenSC's negative status, widened with its sign, as the code.
        Log::debug("❌ PIN verification failed: " + std::to_string(error.status()));
        // A status of -5 ends up as the largest CK_RV minus 4.
        return PKCS11Error::loginFailed(static_cast<CK_RV>(static_cast<std::int64_t>(error.status())));
    }
}

// What a refused signature means for the login: a card that went is not connected, one that lost
// its verified PIN (reset by another program) is logged out; anything else is the card's refusal.
PKCS11Error signingError(const OpenSCError& error)
{
    // Checked before the status: an unknown key handle reads as CKR_KEY_HANDLE_INVALID.
    if (error.kind() == OpenSCError::Kind::objectNotFound)
        return PKCS11Error::signatureFailed(CKR_KEY_HANDLE_INVALID);
    Log::debug(std::string("❌ PKCS#15 signature failed: ") + error.what());
    switch (error.status()) {
    case opensc::SC_ERROR_CARD_NOT_PRESENT:
    case opensc::SC_ERROR_CARD_REMOVED:
    case opensc::SC_ERROR_READER_DETACHED:
        return PKCS11Error::signatureFailed(CKR_DEVICE_REMOVED);
    case opensc::SC_ERROR_CARD_RESET:
    case opensc::SC_ERROR_SECURITY_STATUS_NOT_SATISFIED:
    case opensc::SC_ERROR_NOT_ALLOWED:
        return PKCS11Error::signatureFailed(CKR_USER_NOT_LOGGED_IN);
    default:
        return PKCS11Error::signatureFailed(CKR_FUNCTION_FAILED);
    }
}

std::uint32_t readerIndexOf(CK_SLOT_ID slotID)
{
    // Reader indexes are 32-bit, so a slot ID of 2^32 or more names no reader and is refused as an
    // invalid slot.
    if (slotID > std::numeric_limits<std::uint32_t>::max())
        throw PKCS11Error::sessionFailed(CKR_SLOT_ID_INVALID);
    return static_cast<std::uint32_t>(slotID);
}

} // namespace

TokenInfo tokenInfoFromOpenSC(const OpenSCTokenInfo& info, CK_SLOT_ID slotID, bool isLoggedIn)
{
    TokenInfo token;
    // The prefix keeps these ids apart from module-mode token_<slot> ids; slot 0 gives
    // token_pkcs15_0.
    token.id = "token_pkcs15_" + std::to_string(slotID);
    token.label = info.label;
    token.manufacturer = info.manufacturer;
    // As OpenSC's own module names the two kinds of card.
    token.model = info.emulated ? "PKCS#15 emulated" : "PKCS#15";
    // A token's serial is 16 characters; OpenSC's module keeps a longer one's end, the part that
    // tells cards apart, and the same card is named the same through either driver.
    token.serialNumber
        = info.serialNumber.size() > 16 ? info.serialNumber.substr(info.serialNumber.size() - 16) : info.serialNumber;
    // No firmware version is read here, so the text is N/A, as for a reader's versions.
    token.firmwareVersion = "N/A";
    token.slotID = slotID;
    token.tokenState = TokenInfo::TokenState::connected;
    token.isLoggedIn = isLoggedIn;
    token.userType = isLoggedIn ? TokenInfo::UserType::user : TokenInfo::UserType::unknown;
    // A card whose PKCS#15 application was read is an initialised token; its PIN's tries left
    // say what OpenSC's own module says of them.
    token.flags = CKF_TOKEN_INITIALIZED;
    // No tries left marks the PIN locked, one marks the final try; any other count sets neither.
    if (info.pinTriesLeft == 0)
        token.flags |= CKF_USER_PIN_LOCKED;
    else if (info.pinTriesLeft == 1)
        token.flags |= CKF_USER_PIN_FINAL_TRY;
    token.pinBounds = PINBounds::reported(info.pinMinLength, info.pinMaxLength);
    return token;
}

PKCS15Backend::PKCS15Backend(std::shared_ptr<OpenSCManager> opensc)
    : opensc_(std::move(opensc))
{
}

void PKCS15Backend::finalize() noexcept
{
    // Sessions are dropped under the lock before OpenSC cleans up, so none is left naming a
    // connection that is gone.
    auto guard = opensc_->lock();
    sessions_.clear();
    opensc_->cleanup();
}

// MARK: slots and sessions

std::vector<SlotData> PKCS15Backend::getSlots()
{
    const auto readers = orPKCS11Error([&] { return opensc_->getReaders(); });
    std::vector<SlotData> slotList;
    slotList.reserve(readers.size());
    for (const auto& reader : readers) {
        SlotData slot;
        slot.id = "slot_" + std::to_string(reader.index);
        // The reader index is the slot ID, which readerIndexOf turns back into an index.
        slot.slotID = reader.index;
        slot.description = reader.name;
        slot.manufacturerID = "OpenSC";
        // A reader is a hardware slot whose card comes and goes, as OpenSC's own module reports it.
        slot.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (reader.hasCard ? CKF_TOKEN_PRESENT : 0);
        slot.hardwareVersion = "N/A";
        slot.firmwareVersion = "N/A";
        slot.isTokenPresent = reader.hasCard;
        slotList.push_back(std::move(slot));
    }
    return slotList;
}

TokenInfo PKCS15Backend::getTokenInfo(CK_SLOT_ID slotID)
{
    // Converted before the lock, so an out-of-range slot fails without touching OpenSC.
    const std::uint32_t index = readerIndexOf(slotID);
    auto guard = opensc_->lock();
    const OpenSCTokenInfo info = orPKCS11Error([&] { return opensc_->getTokenInfo(index); });
    // Only the reader currently connected and bound can show the verified PIN; every other reader
    // reports not logged in.
    const bool loggedIn = opensc_->isPKCS15Bound() && opensc_->connectedReader() == index && opensc_->isPINVerified();
    return tokenInfoFromOpenSC(info, slotID, loggedIn);
}

bool PKCS15Backend::isLive(const Session& session) const
{
    // Connection 0 is never live; otherwise the session must belong to the current connection,
    // which must still have its PKCS#15 structure bound.
    return session.connection != 0 && session.connection == opensc_->connectionNumber() && opensc_->isPKCS15Bound();
}

void PKCS15Backend::requireSession(CK_SESSION_HANDLE session) const
{
    auto found = sessions_.find(session);
    // A handle never issued and one whose connection ended both fail the same way.
    if (found == sessions_.end() || !isLive(found->second))
        throw PKCS11Error::sessionFailed(CKR_SESSION_HANDLE_INVALID);
}

CK_SESSION_HANDLE PKCS15Backend::openSession(CK_SLOT_ID slotID)
{
    Log::debug("📂 Opening PKCS#15 session for slot: " + std::to_string(slotID));
    const std::uint32_t index = readerIndexOf(slotID);
    auto guard = opensc_->lock();
    // A session on the reader already connected and bound shares that connection; otherwise the
    // card is connected and its PKCS#15 structure bound afresh.
    if (!(opensc_->isPKCS15Bound() && opensc_->connectedReader() == index)) {
        try {
            opensc_->connectToCard(index);
            opensc_->bindPKCS15();
        } catch (const OpenSCError& error) {
            // A card connected without its structure serves no session.
            opensc_->disconnectCard();
            Log::debug(std::string("❌ PKCS#15 session failed: ") + error.what());
            throw translated(error);
        }
    }
    // Sessions of an earlier connection have ended with it.
    std::erase_if(sessions_, [this](const auto& entry) { return !isLive(entry.second); });
    // Handles count up from nextSession_, one per opened session.
    const CK_SESSION_HANDLE session = nextSession_++;
    // The connection number recorded here is what isLive later compares.
    sessions_.emplace(session, Session { slotID, opensc_->connectionNumber() });
    Log::debug("✅ Session opened: " + std::to_string(session));
    return session;
}

void PKCS15Backend::closeSession(CK_SESSION_HANDLE session)
{
    auto guard = opensc_->lock();
    auto found = sessions_.find(session);
    if (found == sessions_.end())
        throw PKCS11Error::sessionFailed(CKR_SESSION_HANDLE_INVALID);
    // Liveness is read before the erase, which removes the entry either way.
    const bool live = isLive(found->second);
    sessions_.erase(found);
    // A session its connection took along has ended already, as a closed one has.
    if (!live)
        throw PKCS11Error::sessionFailed(CKR_SESSION_HANDLE_INVALID);
    // The card is disconnected when no live session remains: with two open, closing the first
    // keeps the card connected and closing the second disconnects it.
    const bool lastOnCard
        = std::none_of(sessions_.begin(), sessions_.end(), [this](const auto& entry) { return isLive(entry.second); });
    if (lastOnCard)
        opensc_->disconnectCard();
}

CK_STATE PKCS15Backend::sessionState(CK_SESSION_HANDLE session)
{
    auto guard = opensc_->lock();
    requireSession(session);
    // Both states are read-only; the login state is the card's, shared by every session on it.
    return opensc_->isPINVerified() ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
}

// MARK: login

void PKCS15Backend::login(CK_SESSION_HANDLE session, const std::string& pin)
{
    // Login and PIN verification are one step here: each hands the PIN to OpenSC's verification,
    // with no already-logged-in shortcut.
    verifyPIN(session, pin);
}

void PKCS15Backend::verifyPIN(CK_SESSION_HANDLE session, const std::string& pin)
{
    Log::debug("🔐 Verifying PIN via PKCS#15 for session: " + std::to_string(session));
    auto guard = opensc_->lock();
    // The session is checked under the lock before the PIN goes to the card.
    requireSession(session);
    try {
        opensc_->verifyPIN(pin);
    } catch (const OpenSCError& error) {
        throw loginError(error);
    }
}

void PKCS15Backend::logout(CK_SESSION_HANDLE session)
{
    Log::debug("🔓 PKCS#15 logout for session: " + std::to_string(session));
    auto guard = opensc_->lock();
    requireSession(session);
    // The logout goes to the one OpenSC connection all sessions share.
    opensc_->logout();
}

void PKCS15Backend::changePIN(CK_SESSION_HANDLE, const std::string&, const std::string&)
{
    Log::debug("🔐 Changing PIN via PKCS#15");
    throw PKCS11Error::unknown("PIN change not available in PKCS#15 mode");
}

// MARK: objects

PKCS11AttributeMap PKCS15Backend::attributesOf(
    const OpenSCCertificateObject& certificate, const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes, bool withValue)
{
    // Only the asked types are filled; any other type is left out of the map.
    PKCS11AttributeMap values;
    for (CK_ATTRIBUTE_TYPE type : attributeTypes) {
        switch (type) {
        case CKA_CLASS:
            values[type] = PKCS11Attribute::ulong(type, CKO_CERTIFICATE).value;
            break;
        case CKA_CERTIFICATE_TYPE:
            values[type] = PKCS11Attribute::ulong(type, CKC_X_509).value;
            break;
        case CKA_TOKEN:
            values[type] = PKCS11Attribute::boolean(type, true).value;
            break;
        case CKA_PRIVATE:
            values[type] = PKCS11Attribute::boolean(type, certificate.isPrivate).value;
            break;
        case CKA_LABEL:
            values[type] = PKCS11Attribute::text(type, certificate.label).value;
            break;
        case CKA_ID:
            values[type] = certificate.id;
            break;
        case CKA_VALUE:
            // The certificate's data is read from the card only when withValue is set.
            if (withValue)
                values[type] = opensc_->getCertificateData(certificate.handle);
            break;
        default:
            break;
        }
    }
    return values;
}

std::vector<CK_OBJECT_HANDLE> PKCS15Backend::findObjects(
    CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects)
{
    Log::debug("🔍 Finding objects via PKCS#15");
    auto guard = opensc_->lock();
    requireSession(session);
    // The template's types decide which attributes are computed for each object.
    std::vector<CK_ATTRIBUTE_TYPE> types;
    for (const auto& attribute : attributes)
        types.push_back(attribute.type);
    // Certificate data is read only when the search compares CKA_VALUE.
    const bool comparesValue = std::find(types.begin(), types.end(), CKA_VALUE) != types.end();
    // An object matches when every template attribute is present with equal bytes; an empty
    // template matches all, and a CKO_PRIVATE_KEY class never matches a certificate, whose class
    // is CKO_CERTIFICATE.
    const auto matches = [&](const PKCS11AttributeMap& values) {
        return std::all_of(attributes.begin(), attributes.end(), [&](const PKCS11Attribute& wanted) {
            auto found = values.find(wanted.type);
            return found != values.end() && found->second == wanted.value;
        });
    };

    std::vector<CK_OBJECT_HANDLE> handles;
    // Certificates come first and keys after, both capped at maxObjects; a cap reached among
    // certificates returns before any key is listed.
    for (const auto& certificate : orPKCS11Error([&] { return opensc_->getCertificateObjects(); })) {
        if (handles.size() >= maxObjects)
            return handles;
        PKCS11AttributeMap values;
        try {
            values = attributesOf(certificate, types, comparesValue);
        } catch (const OpenSCError& error) {
            // A certificate that cannot be read matches no value.
            Log::debug(std::string("⚠️ Certificate left out of the search: ") + error.what());
            continue;
        }
        if (matches(values))
            handles.push_back(certificate.handle);
    }
    for (const auto& key : orPKCS11Error([&] { return opensc_->getPrivateKeyObjects(); })) {
        if (handles.size() >= maxObjects)
            break;
        // Key attributes need no card read, so a key is never skipped for a read failure.
        if (matches(attributesOfKey(key, types)))
            handles.push_back(key.handle);
    }
    return handles;
}

PKCS11AttributeMap PKCS15Backend::getObjectAttributes(
    CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes)
{
    Log::debug("📋 Getting attributes via PKCS#15");
    auto guard = opensc_->lock();
    requireSession(session);
    // The whole read runs in orPKCS11Error, so a handle OpenSC does not know becomes
    // objectNotFound.
    return orPKCS11Error([&] {
        // A handle OpenSC does not mark as a key is looked up as a certificate.
        PKCS11AttributeMap values = opensc_->isKeyHandle(object)
            ? attributesOfKey(opensc_->getPrivateKeyObject(object), attributeTypes)
            : attributesOf(opensc_->getCertificateObject(object), attributeTypes, true);
        // As from a module: a value the token does not deliver (or an empty one) is left out.
        std::erase_if(values, [](const auto& entry) { return entry.second.empty(); });
        return values;
    });
}

PKCS11AttributeMap PKCS15Backend::attributesOfKey(
    const OpenSCKeyObject& key, const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes)
{
    // Every key is reported as an RSA private key on the token, private and able to sign; it has
    // no CKA_VALUE.
    PKCS11AttributeMap values;
    for (CK_ATTRIBUTE_TYPE type : attributeTypes) {
        switch (type) {
        case CKA_CLASS:
            values[type] = PKCS11Attribute::ulong(type, CKO_PRIVATE_KEY).value;
            break;
        case CKA_KEY_TYPE:
            values[type] = PKCS11Attribute::ulong(type, CKK_RSA).value;
            break;
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_SIGN:
            values[type] = PKCS11Attribute::boolean(type, true).value;
            break;
        case CKA_LABEL:
            values[type] = PKCS11Attribute::text(type, key.label).value;
            break;
        case CKA_ID:
            values[type] = key.id;
            break;
        default:
            break;
        }
    }
    return values;
}

// MARK: signing

Bytes PKCS15Backend::sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::vector<SignAttempt> attempts)
{
    // The card library pads what it is given: the bare mechanism's DigestInfo.
    const auto bare = std::find_if(
        attempts.begin(), attempts.end(), [](const SignAttempt& attempt) { return attempt.mechanism == CKM_RSA_PKCS; });
    // Only the bare CKM_RSA_PKCS attempt can be used; without one the signature is refused as an
    // invalid mechanism.
    if (bare == attempts.end())
        throw PKCS11Error::signatureFailed(CKR_MECHANISM_INVALID);
    Log::debug("✍️ Signing via PKCS#15: " + bare->name);
    auto guard = opensc_->lock();
    requireSession(session);
    // Without a verified PIN the card is not asked, and the refusal reads as not logged in.
    if (!opensc_->isPINVerified())
        throw PKCS11Error::signatureFailed(CKR_USER_NOT_LOGGED_IN);
    // Called once every check has passed, just before the card computes.
    SigningWithdrawal::beforeSigning();
    try {
        // The bare attempt's input goes to the card, which pads it itself.
        return opensc_->computeSignature(key, bare->input);
    } catch (const OpenSCError& error) {
        PKCS11Error failure = signingError(error);
        // The connection of a card that went, or lost its PIN, serves nothing more.
        if (failure.endsLogin())
            opensc_->disconnectCard();
        throw failure;
    }
}

CK_OBJECT_HANDLE PKCS15Backend::createObject(CK_SESSION_HANDLE, const PKCS11Template&)
{
    throw PKCS11Error::unknown("Object creation not available in PKCS#15 mode");
}

void PKCS15Backend::destroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
{
    throw PKCS11Error::unknown("Object destruction not available in PKCS#15 mode");
}

} // namespace orvo
