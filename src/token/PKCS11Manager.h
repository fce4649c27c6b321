// The single way into the token: picks a backend (a PKCS#11 module loaded at run time, or PKCS#15
// cards read directly) and offers slots, sessions, login, PIN change and token objects over it.
#pragma once

#include "core/Conversions.h"
#include "core/Models.h"
#include "token/PKCS11Backend.h"
#include "token/PKCS11Definitions.h"
#include "token/PKCS11Error.h"
#include "token/PKCS11ModelBuilders.h"
#include "token/PKCS11Module.h"
#include "token/TokenBackend.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvo
{

class PKCS11Manager
{
public:
    using DriverMode = orvo::DriverMode;

    // Where drivers are looked for, in order: the override, the vendor candidates, OpenSC's
    // PKCS#11 module, then OpenSC's card library for reading PKCS#15 cards directly.
    struct ModuleSearch {
        std::optional<std::string> overridePath;
        std::vector<std::string> vendorPaths;
        std::vector<std::string> openscPaths;
        std::vector<std::string> openscLibraryPaths; // empty: no PKCS#15 direct access

        // ORVO_PKCS11_MODULE (when set), then the built-in vendor, OpenSC module and OpenSC
        // library paths. ORVO_PKCS11_MODULE naming OpenSC's card library (libopensc.so.*) is the
        // one way searched: PKCS#15 cards read directly through it.
        static ModuleSearch standard();
    };

    static constexpr CK_ULONG defaultMaxObjects = 1024;
    // Longest attribute value read; longer values are left out of the result.
    static constexpr CK_ULONG maxAttributeLength = PKCS11Backend::maxAttributeLength;

    // The process-wide instance, searching ModuleSearch::standard() at its first initialize().
    static PKCS11Manager& shared();

    // A separate manager (tests, tools). Calls into any loaded module still share one
    // process-wide lock.
    explicit PKCS11Manager(ModuleSearch search);
    virtual ~PKCS11Manager();
    PKCS11Manager(const PKCS11Manager&) = delete;
    PKCS11Manager& operator=(const PKCS11Manager&) = delete;

    // Loads a driver unless one is loaded: every module candidate that exists, in order, then
    // PKCS#15 cards through OpenSC's card library of a known release. Throws libraryNotFound
    // when none works.
    virtual void initialize();
    // Unloads the driver; never throws. Nothing in the program calls it.
    virtual void finalize();

    DriverMode driverMode() const { return driverMode_.load(); }
    bool isInitialized() const { return isInitialized_.load(); }
    // Path of the module last loaded, empty when none.
    std::string loadedLibraryPath() const;

    // The loaded module in module mode, for code that calls entry points of its own (signing)
    // through PKCS11Module::call; nullptr otherwise.
    std::shared_ptr<PKCS11Module> module() const;
    // The module for an operation of entry points of its own ("Signing", "CSR generation"), as the
    // backend in use offers it; throws PKCS11Error::unknown when there is none.
    std::shared_ptr<PKCS11Module> moduleFor(const std::string& operation) const;
    // Entry `index` (0..67) of the loaded function list; nullptr when none is loaded, when the
    // module leaves the entry empty or when the index is out of range.
    void* getFunctionPointer(std::int64_t index) const;

    // The lock every call into a loaded module holds (PKCS11Module::lock). Hold it around a
    // sequence of calls that must not interleave with other callers.
    static std::recursive_mutex& moduleMutex() { return PKCS11Module::mutex(); }
    std::unique_lock<std::recursive_mutex> lockModule() const { return PKCS11Module::lock(); }

    // Slots, sessions, login and PIN change.
    virtual std::vector<SlotData> getSlots();
    virtual CK_SESSION_HANDLE openSession(CK_SLOT_ID slotID);
    // Tests only the driver, never isInitialized; does nothing without one.
    virtual void closeSession(CK_SESSION_HANDLE session);
    // The session's CKS_ state.
    virtual CK_STATE sessionState(CK_SESSION_HANDLE session);
    // Makes the session logged in; a module answering CKR_USER_ALREADY_LOGGED_IN counts as
    // success, so this proves nothing about the PIN.
    virtual void login(CK_SESSION_HANDLE session, const std::string& pin);
    // Logs the session in only when the token accepts `pin` itself; a login that is already
    // there and cannot be ended fails with loginFailed(CKR_USER_ALREADY_LOGGED_IN). Every check
    // of a PIN a user or a page gives goes through this.
    virtual void verifyPIN(CK_SESSION_HANDLE session, const std::string& pin);
    // A module answering CKR_USER_NOT_LOGGED_IN counts as success.
    virtual void logout(CK_SESSION_HANDLE session);
    virtual TokenInfo getTokenInfo(CK_SLOT_ID slotID);
    virtual void changePIN(CK_SESSION_HANDLE session, const std::string& oldPIN, const std::string& newPIN);

    // Token objects.
    virtual std::vector<CK_OBJECT_HANDLE> findObjects(
        CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects = defaultMaxObjects);
    // A value the token does not deliver is left out; a read that fails as a whole (token
    // removed, session or object gone) throws attributeError.
    virtual PKCS11AttributeMap getObjectAttributes(
        CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes);
    virtual CK_OBJECT_HANDLE createObject(CK_SESSION_HANDLE session, const PKCS11Template& attributes);
    virtual void destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
    // The first data object with this label and its CKA_VALUE; absent when none is found.
    virtual std::optional<std::pair<CK_OBJECT_HANDLE, Bytes>> findDataObject(
        CK_SESSION_HANDLE session, const std::string& label);
    virtual void createDataObject(
        CK_SESSION_HANDLE session, const std::string& label, const Bytes& data, bool isPrivate, bool isModifiable);

    // Key operations of the backend in use (TokenBackend::sign, verify, generateKeyPair).
    virtual Bytes sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::vector<SignAttempt> attempts);
    virtual bool verify(
        CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::vector<SignAttempt> attempts, const Bytes& signature);
    virtual TokenBackend::KeyPair generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
        const PKCS11Template& publicTemplate, const PKCS11Template& privateTemplate);

private:
    // The backend of the dispatched operations; throws "Not initialized" / "No driver loaded".
    std::shared_ptr<TokenBackend> backend() const;
    std::shared_ptr<TokenBackend> currentBackend() const;
    void use(std::shared_ptr<TokenBackend> backend, std::shared_ptr<PKCS11Module> module);

    ModuleSearch search_;
    std::recursive_mutex lock_; // initialize() and finalize()
    std::atomic<DriverMode> driverMode_ { DriverMode::none };
    std::atomic<bool> isInitialized_ { false };
    mutable std::mutex backendMutex_; // the three fields below
    std::shared_ptr<TokenBackend> backend_;
    std::shared_ptr<PKCS11Module> module_;
    std::string loadedLibraryPath_;
};

} // namespace orvo
