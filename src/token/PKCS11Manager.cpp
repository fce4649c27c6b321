#include "token/PKCS11Manager.h"

#include "core/Constants.h"
#include "core/Log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>

namespace orvo
{

namespace
{

using FI = std::size_t;
namespace Index = FunctionIndex;

constexpr const char* pkcs15Unavailable = "PKCS#15 direct access not available";
constexpr const char* xpcUnavailable = "XPC Proxy not available";

std::string hex(CK_ULONG value)
{
    return PKCS11Error::hexCode(value);
}

void debug(const std::string& text)
{
    Log::debug(text);
}

// A template laid out as CK_ATTRIBUTE records, each non-empty value in a buffer of its own that
// lives as long as the array.
class AttributeArray
{
public:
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
    ~PinBytes() { std::fill(bytes_.begin(), bytes_.end(), 0); }
    // Never null: an empty PIN is a zero-length PIN, not a request for a protected path.
    CK_UTF8CHAR* data() { return bytes_.empty() ? &empty_ : bytes_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(bytes_.size()); }

private:
    Bytes bytes_;
    CK_UTF8CHAR empty_ = 0;
};

std::optional<std::string> findLibrary(const std::vector<std::string>& paths)
{
    for (const auto& path : paths) {
        std::error_code error;
        if (std::filesystem::exists(path, error))
            return path;
    }
    return std::nullopt;
}

} // namespace

PKCS11Attribute PKCS11Attribute::ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return { type, std::move(bytes) };
}

PKCS11Attribute PKCS11Attribute::boolean(CK_ATTRIBUTE_TYPE type, bool value)
{
    return { type, Bytes { value ? CK_TRUE : CK_FALSE } };
}

PKCS11Attribute PKCS11Attribute::text(CK_ATTRIBUTE_TYPE type, std::string_view value)
{
    return { type, Bytes(value.begin(), value.end()) };
}

PKCS11Manager::ModuleSearch PKCS11Manager::ModuleSearch::standard()
{
    ModuleSearch search;
    if (const char* path = std::getenv("ORVO_PKCS11_MODULE"); path && *path)
        search.overridePath = path;
    for (auto path : Constants::PKCS11::defaultLibraryPaths)
        search.vendorPaths.emplace_back(path);
    search.openscPaths = { "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", "/usr/local/lib/opensc-pkcs11.so" };
    return search;
}

PKCS11Manager& PKCS11Manager::shared()
{
    // Never destroyed: a loaded module stays loaded for the life of the process.
    static PKCS11Manager* instance = new PKCS11Manager(ModuleSearch::standard());
    return *instance;
}

PKCS11Manager::PKCS11Manager(ModuleSearch search)
    : search_(std::move(search))
{
}

PKCS11Manager::~PKCS11Manager() = default;

std::recursive_mutex& PKCS11Manager::moduleMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

std::string PKCS11Manager::loadedLibraryPath() const
{
    std::lock_guard guard(pathMutex_);
    return loadedLibraryPath_;
}

void* PKCS11Manager::getFunctionPointer(std::int64_t index) const
{
    CK_FUNCTION_LIST* list = functionList_.load();
    if (!list || index < 0 || index >= static_cast<std::int64_t>(CK_FUNCTION_LIST_ENTRIES))
        return nullptr;
    return list->entries[index];
}

// MARK: loading

void PKCS11Manager::initialize()
{
    std::lock_guard guard(lock_);
    if (isInitialized_)
        return;

    auto tryModule = [this](const std::string& path, const char* successText, const char* failureText) {
        driverMode_ = DriverMode::direct64bit;
        try {
            initializeDirect64Bit(path);
            debug(successText + path);
            isInitialized_ = true;
            return true;
        } catch (const PKCS11Error& error) {
            debug(failureText + std::string(error.what()));
            // Forget the list before the module that holds it goes.
            functionList_ = nullptr;
            closeLibrary();
            driverMode_ = DriverMode::none;
            return false;
        }
    };

    if (search_.overridePath) {
        if (findLibrary({ *search_.overridePath })) {
            if (tryModule(*search_.overridePath,
                    "✅ Using configured PKCS#11 module: ", "⚠️ Configured PKCS#11 module initialization failed: "))
                return;
        } else {
            debug("⚠️ Configured PKCS#11 module not found: " + *search_.overridePath);
        }
    }
    if (auto path = findLibrary(search_.vendorPaths)) {
        if (tryModule(*path, "✅ Using Merrow driver (64-bit): ", "⚠️ Merrow driver initialization failed: "))
            return;
    }
    if (auto path = findLibrary(search_.openscPaths)) {
        if (tryModule(
                *path, "✅ Using OpenSC PKCS#11 driver (64-bit): ", "⚠️ OpenSC driver initialization failed: "))
            return;
    }
    // Direct PKCS#15 reading through libopensc is not built in yet.
    debug("⚠️ PKCS#15 direct mode failed: libopensc not available");
    throw PKCS11Error::libraryNotFound();
}

void PKCS11Manager::initializeDirect64Bit(const std::string& libraryPath)
{
    debug("📖 Loading PKCS#11 library: " + libraryPath);
    void* handle = dlopen(libraryPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        debug("❌ dlopen failed: " + std::string(reason ? reason : ""));
        throw PKCS11Error::libraryNotFound();
    }
    libraryHandle_ = handle;
    {
        std::lock_guard pathGuard(pathMutex_);
        loadedLibraryPath_ = libraryPath;
    }

    dlerror();
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (!getFunctionList) {
        const char* reason = dlerror();
        std::string text = reason ? reason : "";
        debug("❌ dlsym failed: " + text);
        closeLibrary();
        throw PKCS11Error::unknown("C_GetFunctionList not found: " + text);
    }

    auto moduleGuard = lockModule();
    CK_FUNCTION_LIST* list = nullptr;
    CK_RV rv = getFunctionList(&list);
    if (rv != CKR_OK || !list) {
        debug("❌ C_GetFunctionList failed with code: " + hex(rv));
        closeLibrary();
        throw PKCS11Error::initializationFailed(rv);
    }
    functionList_ = list;
    debug("✓ Got function list pointer");
    debug("✓ PKCS#11 version: " + std::to_string(list->version.major) + "." + std::to_string(list->version.minor));

    auto initializeModule = entry<CK_C_Initialize>(Index::C_Initialize);
    if (!initializeModule) {
        debug("❌ C_Initialize function pointer not found");
        throw PKCS11Error::initializationFailed(0);
    }
    // No arguments: no locking callbacks, so every call below goes through moduleMutex().
    rv = initializeModule(nullptr);
    debug("✓ C_Initialize returned: " + hex(rv));
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return;
    debug("❌ C_Initialize failed with code: " + hex(rv));
    throw PKCS11Error::initializationFailed(rv);
}

void PKCS11Manager::closeLibrary()
{
    if (libraryHandle_) {
        dlclose(libraryHandle_);
        libraryHandle_ = nullptr;
    }
}

void PKCS11Manager::finalize()
{
    std::lock_guard guard(lock_);
    if (!isInitialized_)
        return;
    if (driverMode_ == DriverMode::direct64bit) {
        auto moduleGuard = lockModule();
        if (auto finalizeModule = entry<CK_C_Finalize>(Index::C_Finalize))
            finalizeModule(nullptr);
        // The list lives inside the module: forget it before the module goes, so that nothing
        // (closeSession in particular) calls into unloaded code.
        functionList_ = nullptr;
        closeLibrary();
    }
    isInitialized_ = false;
}

void PKCS11Manager::requireInitialized() const
{
    if (!isInitialized_)
        throw PKCS11Error::unknown("Not initialized");
    if (driverMode_ == DriverMode::none)
        throw PKCS11Error::unknown("No driver loaded");
}

// MARK: slots, sessions, login

std::vector<SlotData> PKCS11Manager::getSlots()
{
    requireInitialized();
    switch (driverMode()) {
    case DriverMode::direct64bit:
        return getSlotsDirect64Bit();
    case DriverMode::pkcs15Direct:
        throw PKCS11Error::unknown(pkcs15Unavailable);
    case DriverMode::xpc32bit:
        throw PKCS11Error::xpcConnectionFailed(xpcUnavailable);
    case DriverMode::none:
        break;
    }
    throw PKCS11Error::unknown("No driver loaded");
}

std::vector<SlotData> PKCS11Manager::getSlotsDirect64Bit()
{
    auto getSlotList = entry<CK_C_GetSlotList>(Index::C_GetSlotList);
    if (!getSlotList)
        throw PKCS11Error::unknown("Function list not available");

    auto moduleGuard = lockModule();
    CK_ULONG count = 0;
    CK_RV rv = getSlotList(CK_TRUE, nullptr, &count);
    if (rv == CKR_OK && count == 0)
        rv = getSlotList(CK_FALSE, nullptr, &count);
    if (rv != CKR_OK)
        throw PKCS11Error::sessionFailed(rv);
    if (count == 0)
        throw PKCS11Error::noSlots();

    std::vector<CK_SLOT_ID> slots(count, 0);
    rv = getSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK || count == 0) {
        count = slots.size();
        rv = getSlotList(CK_FALSE, slots.data(), &count);
        if (rv != CKR_OK)
            throw PKCS11Error::sessionFailed(rv);
    }

    auto getSlotInfo = entry<CK_C_GetSlotInfo>(Index::C_GetSlotInfo);
    if (!getSlotInfo)
        throw PKCS11Error::unknown("C_GetSlotInfo not available");

    std::vector<SlotData> result;
    const std::size_t listed = std::min<std::size_t>(slots.size(), count);
    for (std::size_t i = 0; i < listed; ++i) {
        CK_SLOT_INFO info {};
        if (getSlotInfo(slots[i], &info) == CKR_OK)
            result.push_back(slotDataFromPKCS11(info, slots[i]));
    }
    return result;
}

CK_SESSION_HANDLE PKCS11Manager::openSession(CK_SLOT_ID slotID)
{
    requireInitialized();
    switch (driverMode()) {
    case DriverMode::direct64bit:
        return openSessionDirect64Bit(slotID);
    case DriverMode::pkcs15Direct:
        throw PKCS11Error::unknown(pkcs15Unavailable);
    case DriverMode::xpc32bit:
        throw PKCS11Error::xpcConnectionFailed(xpcUnavailable);
    case DriverMode::none:
        break;
    }
    throw PKCS11Error::unknown("No driver loaded");
}

CK_SESSION_HANDLE PKCS11Manager::openSessionDirect64Bit(CK_SLOT_ID slotID)
{
    debug("📂 Opening session for slot: " + std::to_string(slotID));
    auto openSessionFn = entry<CK_C_OpenSession>(Index::C_OpenSession);
    if (!openSessionFn) {
        debug("❌ C_OpenSession function pointer not found");
        throw PKCS11Error::unknown("C_OpenSession not available");
    }
    const CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    debug("📂 Calling C_OpenSession with flags: " + hex(flags));
    CK_SESSION_HANDLE session = 0;
    CK_RV rv;
    {
        auto moduleGuard = lockModule();
        rv = openSessionFn(slotID, flags, nullptr, nullptr, &session);
    }
    debug("📂 C_OpenSession returned: " + hex(rv) + ", handle: " + std::to_string(session));
    if (rv == CKR_OK) {
        debug("✅ Session opened: " + std::to_string(session));
        return session;
    }
    debug("❌ C_OpenSession failed with code: " + hex(rv));
    if (rv == CKR_GENERAL_ERROR || rv == CKR_DEVICE_ERROR)
        throw PKCS11Error::deviceError(rv);
    throw PKCS11Error::sessionFailed(rv);
}

void PKCS11Manager::closeSession(CK_SESSION_HANDLE session)
{
    if (driverMode() != DriverMode::direct64bit)
        return; // PKCS#15 holds no card connection yet; XPC and no driver have nothing to close.
    auto closeSessionFn = entry<CK_C_CloseSession>(Index::C_CloseSession);
    if (!closeSessionFn)
        return;
    CK_RV rv;
    {
        auto moduleGuard = lockModule();
        rv = closeSessionFn(session);
    }
    if (rv != CKR_OK)
        throw PKCS11Error::sessionFailed(rv);
}

void PKCS11Manager::login(CK_SESSION_HANDLE session, const std::string& pin)
{
    requireInitialized();
    switch (driverMode()) {
    case DriverMode::direct64bit:
        return loginDirect64Bit(session, pin);
    case DriverMode::pkcs15Direct:
        throw PKCS11Error::unknown(pkcs15Unavailable);
    case DriverMode::xpc32bit:
        throw PKCS11Error::xpcConnectionFailed(xpcUnavailable);
    case DriverMode::none:
        break;
    }
    throw PKCS11Error::unknown("No driver loaded");
}

void PKCS11Manager::loginDirect64Bit(CK_SESSION_HANDLE session, const std::string& pin)
{
    debug("🔐 Attempting login for session: " + std::to_string(session));
    auto loginFn = entry<CK_C_Login>(Index::C_Login);
    if (!loginFn) {
        debug("❌ C_Login function pointer not found");
        throw PKCS11Error::unknown("C_Login not available");
    }
    PinBytes pinBytes(pin);
    debug("🔑 Verifying PIN");
    CK_RV rv;
    {
        auto moduleGuard = lockModule();
        rv = loginFn(session, CKU_USER, pinBytes.data(), pinBytes.size());
    }
    debug("🔐 C_Login returned: " + hex(rv));
    switch (rv) {
    case CKR_OK:
        debug("✅ Login successful");
        return;
    case CKR_USER_ALREADY_LOGGED_IN:
        debug("⚠️ User already logged in (treating as success)");
        return;
    case CKR_PIN_INCORRECT:
        debug("❌ PIN incorrect");
        break;
    case CKR_PIN_LOCKED:
        debug("❌ PIN locked");
        break;
    default:
        debug("❌ Login failed with code: " + hex(rv));
        break;
    }
    throw PKCS11Error::loginFailed(rv);
}

void PKCS11Manager::logout(CK_SESSION_HANDLE session)
{
    requireInitialized();
    switch (driverMode()) {
    case DriverMode::direct64bit:
        return logoutDirect64Bit(session);
    case DriverMode::pkcs15Direct:
        debug("🔓 PKCS#15 logout (no-op)");
        return;
    case DriverMode::xpc32bit:
        debug("🔓 XPC logout (no-op)");
        return;
    case DriverMode::none:
        break;
    }
    throw PKCS11Error::unknown("No driver loaded");
}

void PKCS11Manager::logoutDirect64Bit(CK_SESSION_HANDLE session)
{
    debug("🔓 Attempting logout for session: " + std::to_string(session));
    auto logoutFn = entry<CK_C_Logout>(Index::C_Logout);
    if (!logoutFn) {
        debug("❌ C_Logout function pointer not found");
        throw PKCS11Error::unknown("C_Logout not available");
    }
    CK_RV rv;
    {
        auto moduleGuard = lockModule();
        rv = logoutFn(session);
    }
    debug("🔓 C_Logout returned: " + hex(rv));
    if (rv == CKR_OK) {
        debug("✅ Logout successful");
        return;
    }
    if (rv == CKR_USER_NOT_LOGGED_IN) {
        debug("⚠️ User was not logged in (treating as success)");
        return;
    }
    debug("❌ Logout failed with code: " + hex(rv));
    throw PKCS11Error::unknown("Logout failed: " + hex(rv));
}

TokenInfo PKCS11Manager::getTokenInfo(CK_SLOT_ID slotID)
{
    requireInitialized();
    switch (driverMode()) {
    case DriverMode::direct64bit:
        return getTokenInfoDirect64Bit(slotID);
    case DriverMode::pkcs15Direct:
        throw PKCS11Error::unknown(pkcs15Unavailable);
    case DriverMode::xpc32bit:
        throw PKCS11Error::xpcConnectionFailed(xpcUnavailable);
    case DriverMode::none:
        break;
    }
    throw PKCS11Error::unknown("No driver loaded");
}

TokenInfo PKCS11Manager::getTokenInfoDirect64Bit(CK_SLOT_ID slotID)
{
    auto getTokenInfoFn = entry<CK_C_GetTokenInfo>(Index::C_GetTokenInfo);
    if (!getTokenInfoFn)
        throw PKCS11Error::unknown("C_GetTokenInfo not available");
    CK_TOKEN_INFO info {};
    CK_RV rv;
    {
        auto moduleGuard = lockModule();
        rv = getTokenInfoFn(slotID, &info);
    }
    if (rv != CKR_OK)
        throw PKCS11Error::sessionFailed(rv);
    return tokenInfoFromPKCS11(info, slotID);
}

void PKCS11Manager::changePIN(CK_SESSION_HANDLE session, const std::string& oldPIN, const std::string& newPIN)
{
    requireInitialized();
    switch (driverMode()) {
    case DriverMode::direct64bit:
        return changePINDirect64Bit(session, oldPIN, newPIN);
    case DriverMode::pkcs15Direct:
        debug("🔐 Changing PIN via PKCS#15");
        throw PKCS11Error::unknown("PIN change not available in PKCS#15 mode");
    case DriverMode::xpc32bit:
        throw PKCS11Error::unknown("PIN change not available in XPC mode");
    case DriverMode::none:
        break;
    }
    throw PKCS11Error::unknown("No driver loaded");
}

void PKCS11Manager::changePINDirect64Bit(
    CK_SESSION_HANDLE session, const std::string& oldPIN, const std::string& newPIN)
{
    debug("🔐 Attempting to change PIN");
    auto setPIN = entry<CK_C_SetPIN>(Index::C_SetPIN);
    if (!setPIN) {
        debug("❌ C_SetPIN function pointer not found");
        throw PKCS11Error::unknown("C_SetPIN not available");
    }
    PinBytes oldBytes(oldPIN);
    PinBytes newBytes(newPIN);
    debug("🔑 Changing PIN");
    CK_RV rv;
    {
        auto moduleGuard = lockModule();
        rv = setPIN(session, oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size());
    }
    debug("🔐 C_SetPIN returned: " + hex(rv));
    switch (rv) {
    case CKR_OK:
        debug("✅ PIN changed successfully");
        return;
    case CKR_PIN_INCORRECT:
        debug("❌ Old PIN incorrect");
        break;
    case CKR_PIN_EXPIRED:
        debug("❌ PIN expired");
        break;
    case CKR_PIN_LEN_RANGE:
        debug("❌ New PIN length is invalid");
        break;
    default:
        debug("❌ PIN change failed with code: " + hex(rv));
        break;
    }
    throw PKCS11Error::loginFailed(rv);
}

// MARK: token objects

std::vector<CK_OBJECT_HANDLE> PKCS11Manager::findObjects(
    CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects)
{
    requireInitialized();
    switch (driverMode()) {
    case DriverMode::direct64bit:
        return findObjectsDirect64Bit(session, attributes, maxObjects);
    case DriverMode::pkcs15Direct:
        debug("🔍 Finding objects via PKCS#15");
        throw PKCS11Error::unknown(pkcs15Unavailable);
    case DriverMode::xpc32bit:
        throw PKCS11Error::unknown("Object search not available in XPC mode");
    case DriverMode::none:
        break;
    }
    throw PKCS11Error::unknown("No driver loaded");
}

std::vector<CK_OBJECT_HANDLE> PKCS11Manager::findObjectsDirect64Bit(
    CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects)
{
    auto findInit = entry<CK_C_FindObjectsInit>(Index::C_FindObjectsInit);
    if (!findInit)
        throw PKCS11Error::unknown("C_FindObjectsInit not available");
    auto find = entry<CK_C_FindObjects>(Index::C_FindObjects);
    if (!find)
        throw PKCS11Error::unknown("C_FindObjects not available");
    auto findFinal = entry<CK_C_FindObjectsFinal>(Index::C_FindObjectsFinal);
    if (!findFinal)
        throw PKCS11Error::unknown("C_FindObjectsFinal not available");

    AttributeArray search(attributes);
    // One hold for init, find and final: two searches on one session must not interleave.
    auto moduleGuard = lockModule();
    CK_RV rv = findInit(session, search.data(), search.count());
    if (rv != CKR_OK)
        throw PKCS11Error::sessionFailed(rv);

    std::vector<CK_OBJECT_HANDLE> handles(std::max<CK_ULONG>(maxObjects, 1), 0);
    CK_ULONG found = 0;
    const CK_RV findRV = find(session, handles.data(), maxObjects, &found);
    const CK_RV finalRV = findFinal(session);
    if (findRV != CKR_OK)
        throw PKCS11Error::sessionFailed(findRV);
    if (finalRV != CKR_OK)
        throw PKCS11Error::sessionFailed(finalRV);
    handles.resize(std::min(found, maxObjects));
    return handles;
}

PKCS11AttributeMap PKCS11Manager::getObjectAttributes(
    CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes)
{
    requireInitialized();
    switch (driverMode()) {
    case DriverMode::direct64bit:
        return getObjectAttributesDirect64Bit(session, object, attributeTypes);
    case DriverMode::pkcs15Direct:
        debug("📋 Getting attributes via PKCS#15");
        throw PKCS11Error::unknown(pkcs15Unavailable);
    case DriverMode::xpc32bit:
        throw PKCS11Error::unknown("Attribute operations not available in XPC mode");
    case DriverMode::none:
        break;
    }
    throw PKCS11Error::unknown("No driver loaded");
}

PKCS11AttributeMap PKCS11Manager::getObjectAttributesDirect64Bit(
    CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes)
{
    auto getAttributeValue = entry<CK_C_GetAttributeValue>(Index::C_GetAttributeValue);
    if (!getAttributeValue)
        throw PKCS11Error::unknown("C_GetAttributeValue not available");

    std::vector<CK_ATTRIBUTE> records;
    records.reserve(attributeTypes.size());
    for (CK_ATTRIBUTE_TYPE type : attributeTypes)
        records.push_back({ type, nullptr, 0 });
    if (records.empty())
        return {};

    auto moduleGuard = lockModule();
    // First call: lengths only. Its code is not looked at; per-attribute failures show as
    // CK_UNAVAILABLE_INFORMATION lengths.
    getAttributeValue(session, object, records.data(), static_cast<CK_ULONG>(records.size()));

    // Zero-filled, so no byte the module did not write can leave this function.
    std::vector<Bytes> buffers(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const CK_ULONG length = records[i].ulValueLen;
        if (length >= 1 && length <= maxAttributeLength) {
            buffers[i].assign(length, 0);
            records[i].pValue = buffers[i].data();
        } else {
            records[i].pValue = nullptr;
            records[i].ulValueLen = 0;
        }
    }

    getAttributeValue(session, object, records.data(), static_cast<CK_ULONG>(records.size()));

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
        values.emplace(records[i].type, std::move(buffers[i]));
    }
    return values;
}

CK_OBJECT_HANDLE PKCS11Manager::createObject(CK_SESSION_HANDLE session, const PKCS11Template& attributes)
{
    requireInitialized();
    switch (driverMode()) {
    case DriverMode::direct64bit:
        return createObjectDirect64Bit(session, attributes);
    case DriverMode::pkcs15Direct:
        throw PKCS11Error::unknown("Object creation not available in PKCS#15 mode");
    case DriverMode::xpc32bit:
        throw PKCS11Error::unknown("Object creation not available in XPC mode");
    case DriverMode::none:
        break;
    }
    throw PKCS11Error::unknown("No driver loaded");
}

CK_OBJECT_HANDLE PKCS11Manager::createObjectDirect64Bit(CK_SESSION_HANDLE session, const PKCS11Template& attributes)
{
    debug("📝 Creating object on token");
    auto createObjectFn = entry<CK_C_CreateObject>(Index::C_CreateObject);
    if (!createObjectFn) {
        debug("❌ C_CreateObject function pointer not found");
        throw PKCS11Error::unknown("C_CreateObject not available");
    }
    for (const auto& attribute : attributes)
        debug("  ✓ Attribute " + hex(attribute.type) + ": " + std::to_string(attribute.value.size()) + " bytes");
    AttributeArray creation(attributes);
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv;
    {
        auto moduleGuard = lockModule();
        rv = createObjectFn(session, creation.data(), creation.count(), &object);
    }
    if (rv == CKR_OK) {
        debug("✅ Object created with handle: " + std::to_string(object));
        return object;
    }
    debug("❌ C_CreateObject failed: " + hex(rv));
    throw PKCS11Error::sessionFailed(rv);
}

void PKCS11Manager::destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    requireInitialized();
    switch (driverMode()) {
    case DriverMode::direct64bit:
        return destroyObjectDirect64Bit(session, object);
    case DriverMode::pkcs15Direct:
        throw PKCS11Error::unknown("Object destruction not available in PKCS#15 mode");
    case DriverMode::xpc32bit:
        throw PKCS11Error::unknown("Object destruction not available in XPC mode");
    case DriverMode::none:
        break;
    }
    throw PKCS11Error::unknown("No driver loaded");
}

void PKCS11Manager::destroyObjectDirect64Bit(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    debug("🗑️ Destroying object: " + std::to_string(object));
    auto destroyObjectFn = entry<CK_C_DestroyObject>(Index::C_DestroyObject);
    if (!destroyObjectFn) {
        debug("❌ C_DestroyObject function pointer not found");
        throw PKCS11Error::unknown("C_DestroyObject not available");
    }
    CK_RV rv;
    {
        auto moduleGuard = lockModule();
        rv = destroyObjectFn(session, object);
    }
    if (rv == CKR_OK) {
        debug("✅ Object destroyed successfully");
        return;
    }
    debug("❌ C_DestroyObject failed: " + hex(rv));
    throw PKCS11Error::sessionFailed(rv);
}

std::optional<std::pair<CK_OBJECT_HANDLE, Bytes>> PKCS11Manager::findDataObject(
    CK_SESSION_HANDLE session, const std::string& label)
{
    if (!isInitialized_)
        throw PKCS11Error::unknown("Not initialized");
    const PKCS11Template search = {
        PKCS11Attribute::ulong(CKA_CLASS, CKO_DATA),
        PKCS11Attribute::text(CKA_LABEL, label),
    };
    // Search and read as one exchange, so another thread cannot remove the object in between.
    auto moduleGuard = lockModule();
    const auto handles = findObjects(session, search, 1);
    if (handles.empty())
        return std::nullopt;
    auto values = getObjectAttributes(session, handles.front(), { CKA_VALUE });
    auto value = values.find(CKA_VALUE);
    if (value == values.end())
        return std::nullopt;
    return std::make_pair(handles.front(), std::move(value->second));
}

void PKCS11Manager::createDataObject(
    CK_SESSION_HANDLE session, const std::string& label, const Bytes& data, bool isPrivate, bool isModifiable)
{
    if (!isInitialized_)
        throw PKCS11Error::unknown("Not initialized");
    const PKCS11Template creation = {
        PKCS11Attribute::ulong(CKA_CLASS, CKO_DATA),
        PKCS11Attribute::boolean(CKA_TOKEN, true),
        PKCS11Attribute::boolean(CKA_PRIVATE, isPrivate),
        PKCS11Attribute::boolean(CKA_MODIFIABLE, isModifiable),
        PKCS11Attribute::text(CKA_LABEL, label),
        PKCS11Attribute { CKA_VALUE, data },
    };
    createObject(session, creation);
}

} // namespace orvo
