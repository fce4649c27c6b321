// The single way into the token: loads a PKCS#11 module at run time and offers slots, sessions,
// login, PIN change and token objects over it.
#pragma once

#include "core/Conversions.h"
#include "core/Models.h"
#include "token/PKCS11Definitions.h"
#include "token/PKCS11Error.h"
#include "token/PKCS11ModelBuilders.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvo
{

// One attribute of a search or creation template.
struct PKCS11Attribute {
    CK_ATTRIBUTE_TYPE type = 0;
    Bytes value;

    // Value encodings the templates use: a CK_ULONG in host order (8 bytes), a CK_BBOOL (1 byte),
    // and the UTF-8 bytes of a text.
    static PKCS11Attribute ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    static PKCS11Attribute boolean(CK_ATTRIBUTE_TYPE type, bool value);
    static PKCS11Attribute text(CK_ATTRIBUTE_TYPE type, std::string_view value);
};
using PKCS11Template = std::vector<PKCS11Attribute>;
// Attribute values read from an object; a type the token did not deliver is absent.
using PKCS11AttributeMap = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

class PKCS11Manager
{
public:
    enum class DriverMode { direct64bit, pkcs15Direct, xpc32bit, none };

    // Where modules are looked for, in order: the override, the vendor candidates, OpenSC.
    struct ModuleSearch {
        std::optional<std::string> overridePath;
        std::vector<std::string> vendorPaths;
        std::vector<std::string> openscPaths;

        // ORVO_PKCS11_MODULE (when set), then the built-in vendor and OpenSC paths.
        static ModuleSearch standard();
    };

    static constexpr CK_ULONG defaultMaxObjects = 1024;
    // Longest attribute value read; longer values are left out of the result.
    static constexpr CK_ULONG maxAttributeLength = 65535;

    // The process-wide instance, searching ModuleSearch::standard() at its first initialize().
    static PKCS11Manager& shared();

    // A separate manager (tests, tools). Calls into any loaded module still share one
    // process-wide lock.
    explicit PKCS11Manager(ModuleSearch search);
    virtual ~PKCS11Manager();
    PKCS11Manager(const PKCS11Manager&) = delete;
    PKCS11Manager& operator=(const PKCS11Manager&) = delete;

    // Loads a driver unless one is loaded; throws libraryNotFound when no candidate works.
    virtual void initialize();
    // Unloads the driver; never throws. Nothing in the program calls it.
    virtual void finalize();

    DriverMode driverMode() const { return driverMode_.load(); }
    bool isInitialized() const { return isInitialized_.load(); }
    // Path of the module last opened, empty when none.
    std::string loadedLibraryPath() const;

    // Entry `index` (0..67) of the loaded function list; nullptr when none is loaded, when the
    // module leaves the entry empty or when the index is out of range.
    void* getFunctionPointer(std::int64_t index) const;

    // Every call into a loaded module must hold this lock: modules are initialised without
    // locking callbacks and are reached from several threads. Code outside this class that calls
    // entry points itself (signing) takes it with lockModule() around each exchange.
    static std::recursive_mutex& moduleMutex();
    std::unique_lock<std::recursive_mutex> lockModule() const { return std::unique_lock(moduleMutex()); }

    // Slots, sessions, login and PIN change.
    virtual std::vector<SlotData> getSlots();
    virtual CK_SESSION_HANDLE openSession(CK_SLOT_ID slotID);
    // Tests only the driver mode, never isInitialized; does nothing without a loaded module.
    virtual void closeSession(CK_SESSION_HANDLE session);
    // User login; a module answering CKR_USER_ALREADY_LOGGED_IN counts as success.
    virtual void login(CK_SESSION_HANDLE session, const std::string& pin);
    // A module answering CKR_USER_NOT_LOGGED_IN counts as success.
    virtual void logout(CK_SESSION_HANDLE session);
    virtual TokenInfo getTokenInfo(CK_SLOT_ID slotID);
    virtual void changePIN(CK_SESSION_HANDLE session, const std::string& oldPIN, const std::string& newPIN);

    // Token objects.
    virtual std::vector<CK_OBJECT_HANDLE> findObjects(
        CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects = defaultMaxObjects);
    virtual PKCS11AttributeMap getObjectAttributes(
        CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes);
    virtual CK_OBJECT_HANDLE createObject(CK_SESSION_HANDLE session, const PKCS11Template& attributes);
    virtual void destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
    // The first data object with this label and its CKA_VALUE; absent when none is found.
    virtual std::optional<std::pair<CK_OBJECT_HANDLE, Bytes>> findDataObject(
        CK_SESSION_HANDLE session, const std::string& label);
    virtual void createDataObject(
        CK_SESSION_HANDLE session, const std::string& label, const Bytes& data, bool isPrivate, bool isModifiable);

private:
    void initializeDirect64Bit(const std::string& libraryPath);
    void closeLibrary();
    // "Not initialized" / "No driver loaded" checks shared by the dispatched operations.
    void requireInitialized() const;
    template <typename Fn> Fn entry(std::size_t index) const
    {
        return reinterpret_cast<Fn>(getFunctionPointer(static_cast<std::int64_t>(index)));
    }

    std::vector<SlotData> getSlotsDirect64Bit();
    CK_SESSION_HANDLE openSessionDirect64Bit(CK_SLOT_ID slotID);
    void loginDirect64Bit(CK_SESSION_HANDLE session, const std::string& pin);
    void logoutDirect64Bit(CK_SESSION_HANDLE session);
    TokenInfo getTokenInfoDirect64Bit(CK_SLOT_ID slotID);
    void changePINDirect64Bit(CK_SESSION_HANDLE session, const std::string& oldPIN, const std::string& newPIN);
    std::vector<CK_OBJECT_HANDLE> findObjectsDirect64Bit(
        CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects);
    PKCS11AttributeMap getObjectAttributesDirect64Bit(
        CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes);
    CK_OBJECT_HANDLE createObjectDirect64Bit(CK_SESSION_HANDLE session, const PKCS11Template& attributes);
    void destroyObjectDirect64Bit(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

    ModuleSearch search_;
    std::recursive_mutex lock_; // initialize() and finalize()
    std::atomic<DriverMode> driverMode_ { DriverMode::none };
    std::atomic<bool> isInitialized_ { false };
    std::atomic<CK_FUNCTION_LIST*> functionList_ { nullptr };
    void* libraryHandle_ = nullptr;
    mutable std::mutex pathMutex_;
    std::string loadedLibraryPath_;
};

} // namespace orvo
