/*
 * Chooses a token driver once and forwards each token operation to it. initialize() tries, in
 * order, a configured module, the vendor module paths and the OpenSC PKCS#11 paths, and keeps the
 * first one that starts; if none starts it falls back to reading PKCS#15 cards through libopensc,
 * and when that also fails it throws libraryNotFound. lock_ serialises initialize() and
 * finalize(), while backendMutex_ guards the current backend, module and loaded path, which the
 * forwarding methods read through backend(). The token operations throw until initialize() has
 * succeeded; closeSession() instead does nothing.
 */
#include "token/PKCS11Manager.h"

#include "core/Constants.h"
#include "core/Log.h"
#include "token/PKCS11Backend.h"
#include "token/PKCS15Backend.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace orvo
{

namespace
{

// The error_code overload keeps a permission or I/O error from throwing; such a path counts as
// absent and is not tried.
bool fileExists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// A module file to try, with what the log says when it loads or fails.
struct Candidate {
    std::string path;
    // Log prefixes: the path is appended to loaded, the exception text to failed.
    const char* loaded;
    const char* failed;
};

// Every candidate file that exists, in search order.
std::vector<Candidate> candidatesOf(const PKCS11Manager::ModuleSearch& search)
{
    std::vector<Candidate> candidates;
    // A configured path is tried first but does not replace the standard ones: if it is missing or
    // fails to start, the vendor and OpenSC paths are still tried.
    if (search.overridePath) {
        if (fileExists(*search.overridePath))
            candidates.push_back({ *search.overridePath,
                "✅ Using configured PKCS#11 module: ", "⚠️ Configured PKCS#11 module initialization failed: " });
        else
            Log::debug("⚠️ Configured PKCS#11 module not found: " + *search.overridePath);
    }
    for (const auto& path : search.vendorPaths) {
        if (fileExists(path))
            candidates.push_back(
                { path, "✅ Using Merrow driver (64-bit): ", "⚠️ Merrow driver initialization failed: " });
    }
    for (const auto& path : search.openscPaths) {
        if (fileExists(path))
            candidates.push_back(
                { path, "✅ Using OpenSC PKCS#11 driver (64-bit): ", "⚠️ OpenSC driver initialization failed: " });
    }
    return candidates;
}

} // namespace

PKCS11Attribute PKCS11Attribute::ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    // The value's native bytes, as the module reads a CK_ULONG: CKO_CERTIFICATE (1) becomes 01 00
    // 00 00 00 00 00 00 on x86-64.
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return { type, std::move(bytes) };
}

PKCS11Attribute PKCS11Attribute::boolean(CK_ATTRIBUTE_TYPE type, bool value)
{
    // One byte, 1 or 0, matching CK_BBOOL.
    return { type, Bytes { value ? CK_TRUE : CK_FALSE } };
}

PKCS11Attribute PKCS11Attribute::text(CK_ATTRIBUTE_TYPE type, std::string_view value)
{
    // The characters alone, with no terminator: a label "abc" is 3 bytes.
    return { type, Bytes(value.begin(), value.end()) };
}

PKCS11Manager::ModuleSearch PKCS11Manager::ModuleSearch::standard()
{
    ModuleSearch search;
    // An unset or empty variable leaves the standard search unchanged.
    if (const char* path = std::getenv("ORVO_PKCS11_MODULE"); path && *path) {
        // OpenSC's card library named here reads PKCS#15 cards directly; no module is tried.
        if (std::filesystem::path(path).filename().string().starts_with("libopensc.so")) {
            search.openscLibraryPaths = { path };
            return search;
        }
        search.overridePath = path;
    }
    for (auto path : Constants::PKCS11::defaultLibraryPaths)
        search.vendorPaths.emplace_back(path);
    search.openscPaths = { "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", "/usr/local/lib/opensc-pkcs11.so" };
    // Used only after every PKCS#11 candidate has failed.
    search.openscLibraryPaths = OpenSCManager::standardLibraryPaths();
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

// Leaves a loaded module loaded: another manager of the process may be using the same one.
PKCS11Manager::~PKCS11Manager() = default;

std::string PKCS11Manager::loadedLibraryPath() const
{
    // Returns a copy taken under the lock, because use() may replace the path at the same time.
    std::lock_guard guard(backendMutex_);
    return loadedLibraryPath_;
}

std::shared_ptr<PKCS11Module> PKCS11Manager::module() const
{
    std::lock_guard guard(backendMutex_);
    return module_;
}

std::shared_ptr<PKCS11Module> PKCS11Manager::moduleFor(const std::string& operation) const
{
    std::shared_ptr<PKCS11Module> found = backend()->moduleFor(operation);
    // An empty result is turned into the same error as a missing driver.
    if (!found)
        throw PKCS11Error::unknown("No driver loaded");
    return found;
}

void* PKCS11Manager::getFunctionPointer(std::int64_t index) const
{
    const auto loaded = module();
    // Null while no PKCS#11 module is loaded, which includes PKCS#15 mode, where use() was given
    // no module.
    return loaded ? loaded->entry(index) : nullptr;
}

std::shared_ptr<TokenBackend> PKCS11Manager::currentBackend() const
{
    std::lock_guard guard(backendMutex_);
    return backend_;
}

void PKCS11Manager::use(std::shared_ptr<TokenBackend> backend, std::shared_ptr<PKCS11Module> module)
{
    std::lock_guard guard(backendMutex_);
    // A null module leaves the previous path in place.
    if (module)
        loadedLibraryPath_ = module->path();
    backend_ = std::move(backend);
    module_ = std::move(module);
}

// MARK: loading

void PKCS11Manager::initialize()
{
    // lock_ makes concurrent initialize() calls load at most one driver; a second caller returns
    // once the first has finished.
    std::lock_guard guard(lock_);
    if (isInitialized_)
        return;

    for (const auto& candidate : candidatesOf(search_)) {
        // Set before the load so that, on success, backend() finds a driver mode other than none.
        driverMode_ = DriverMode::direct64bit;
        try {
            auto module = PKCS11Module::load(candidate.path);
            use(std::make_shared<PKCS11Backend>(module), module);
            Log::debug(candidate.loaded + candidate.path);
            isInitialized_ = true;
            return;
        } catch (const PKCS11Error& error) {
            // The module closed itself; the next candidate may do better.
            Log::debug(candidate.failed + std::string(error.what()));
            // Reset so that a failed load leaves no driver mode behind if every later candidate
            // fails as well.
            driverMode_ = DriverMode::none;
        }
    }
    auto opensc = std::make_shared<OpenSCManager>(search_.openscLibraryPaths);
    if (opensc->isAvailable()) {
        try {
            opensc->initialize();
            // This mode has no PKCS#11 module, so module() and getFunctionPointer() return null.
            use(std::make_shared<PKCS15Backend>(opensc), nullptr);
            driverMode_ = DriverMode::pkcs15Direct;
            Log::debug("✅ Using PKCS#15 direct mode via libopensc");
            isInitialized_ = true;
            return;
        } catch (const OpenSCError& error) {
            Log::debug(std::string("⚠️ PKCS#15 direct mode failed: ") + error.what());
        }
    } else {
        Log::debug("⚠️ PKCS#15 direct mode failed: libopensc not available");
    }
    // Reached when no candidate started and libopensc is either absent or failed to initialise.
    throw PKCS11Error::libraryNotFound();
}

void PKCS11Manager::finalize()
{
    std::lock_guard guard(lock_);
    if (!isInitialized_)
        return;
    std::shared_ptr<TokenBackend> ending;
    {
        std::lock_guard backendGuard(backendMutex_);
        // The backend is taken out under backendMutex_ so that no new call can pick it up, and it
        // is finalized after that lock is released, so its finalize() does not block readers of
        // the backend.
        ending = std::move(backend_);
        module_.reset();
    }
    if (ending)
        ending->finalize();
    // isInitialized_ is cleared last; driverMode_ keeps its value until the next initialize() sets
    // it again.
    isInitialized_ = false;
}

std::shared_ptr<TokenBackend> PKCS11Manager::backend() const
{
    if (!isInitialized_)
        throw PKCS11Error::unknown("Not initialized");
    // Also throws when initialize() ran but the current backend has since been cleared or no mode
    // was set.
    auto current = currentBackend();
    if (!current || driverMode_ == DriverMode::none)
        throw PKCS11Error::unknown("No driver loaded");
    return current;
}

// MARK: slots, sessions, login

std::vector<SlotData> PKCS11Manager::getSlots()
{
    return backend()->getSlots();
}

CK_SESSION_HANDLE PKCS11Manager::openSession(CK_SLOT_ID slotID)
{
    return backend()->openSession(slotID);
}

void PKCS11Manager::closeSession(CK_SESSION_HANDLE session)
{
    // After finalize() the backend is gone, so nothing calls into an unloaded module.
    if (auto current = currentBackend())
        current->closeSession(session);
}

CK_STATE PKCS11Manager::sessionState(CK_SESSION_HANDLE session)
{
    return backend()->sessionState(session);
}

void PKCS11Manager::login(CK_SESSION_HANDLE session, const std::string& pin)
{
    backend()->login(session, pin);
}

void PKCS11Manager::verifyPIN(CK_SESSION_HANDLE session, const std::string& pin)
{
    backend()->verifyPIN(session, pin);
}

void PKCS11Manager::logout(CK_SESSION_HANDLE session)
{
    backend()->logout(session);
}

TokenInfo PKCS11Manager::getTokenInfo(CK_SLOT_ID slotID)
{
    return backend()->getTokenInfo(slotID);
}

void PKCS11Manager::changePIN(CK_SESSION_HANDLE session, const std::string& oldPIN, const std::string& newPIN)
{
    backend()->changePIN(session, oldPIN, newPIN);
}

// MARK: token objects

std::vector<CK_OBJECT_HANDLE> PKCS11Manager::findObjects(
    CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects)
{
    return backend()->findObjects(session, attributes, maxObjects);
}

PKCS11AttributeMap PKCS11Manager::getObjectAttributes(
    CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& attributeTypes)
{
    return backend()->getObjectAttributes(session, object, attributeTypes);
}

CK_OBJECT_HANDLE PKCS11Manager::createObject(CK_SESSION_HANDLE session, const PKCS11Template& attributes)
{
    return backend()->createObject(session, attributes);
}

void PKCS11Manager::destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    backend()->destroyObject(session, object);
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
    // A limit of 1 returns at most the first match, so when several data objects share a label
    // only one of them is read.
    const auto handles = findObjects(session, search, 1);
    if (handles.empty())
        return std::nullopt;
    auto values = getObjectAttributes(session, handles.front(), { CKA_VALUE });
    auto value = values.find(CKA_VALUE);
    // A value the module cannot deliver is left out of the map, so an object that is found but
    // cannot be read also yields nullopt.
    if (value == values.end())
        return std::nullopt;
    return std::make_pair(handles.front(), std::move(value->second));
}

void PKCS11Manager::createDataObject(
    CK_SESSION_HANDLE session, const std::string& label, const Bytes& data, bool isPrivate, bool isModifiable)
{
    if (!isInitialized_)
        throw PKCS11Error::unknown("Not initialized");
    // With CKA_TOKEN true the object is stored on the token rather than kept only for the session;
    // with CKA_PRIVATE true it can be read only after a login.
    const PKCS11Template creation = {
        PKCS11Attribute::ulong(CKA_CLASS, CKO_DATA),
        PKCS11Attribute::boolean(CKA_TOKEN, true),
        PKCS11Attribute::boolean(CKA_PRIVATE, isPrivate),
        PKCS11Attribute::boolean(CKA_MODIFIABLE, isModifiable),
        PKCS11Attribute::text(CKA_LABEL, label),
        PKCS11Attribute { CKA_VALUE, data },
    };
    // The new handle is not returned; findDataObject finds the object again by its label.
    createObject(session, creation);
}

Bytes PKCS11Manager::sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::vector<SignAttempt> attempts)
{
    return backend()->sign(session, key, std::move(attempts));
}

bool PKCS11Manager::verify(
    CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::vector<SignAttempt> attempts, const Bytes& signature)
{
    return backend()->verify(session, key, std::move(attempts), signature);
}

TokenBackend::KeyPair PKCS11Manager::generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
    const PKCS11Template& publicTemplate, const PKCS11Template& privateTemplate)
{
    return backend()->generateKeyPair(session, mechanism, publicTemplate, privateTemplate);
}

} // namespace orvo
