/*
 * Loads OpenSC's card library at run time with dlopen, checks the version it reports against the
 * known layouts, resolves its entry points, and then reads its opaque structures only through that
 * layout's byte positions. One context, one connected card and one PKCS#15 binding are held at a
 * time. initialize() must come first, then connectToCard() and bindPKCS15(), before PIN
 * verification, object listing, certificate reading or signing. The binding's objects are handed
 * out as numeric handles in a map that unbindPKCS15() empties, so a handle lives only as long as
 * its binding. Every failure is thrown as an OpenSCError carrying a kind and, when a library call
 * failed, its status.
 */
#include "token/OpenSCManager.h"

#include "core/Log.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <type_traits>

namespace orvo
{

using namespace opensc;

namespace
{

// A member of an opaque OpenSC structure, at its byte position.
template <typename T> T readAt(const void* base, std::size_t offset)
{
    // Copies the bytes instead of casting a pointer into the structure, so a member at any
    // alignment is read without breaking aliasing rules; T is a plain value such as unsigned,
    // size_t, int or a pointer.
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
    return value;
}

// A NUL-terminated text kept in a fixed array.
std::string fixedText(const void* base, std::size_t offset, std::size_t size)
{
    // strnlen stops at `size`, so an array with no NUL yields at most `size` characters: a
    // 255-byte label array that is full gives 255 characters, not a read past the array.
    const char* text = static_cast<const char*>(base) + offset;
    return std::string(text, strnlen(text, size));
}

// Whether the card keeps an object behind its PIN.
bool isPrivateObject(const Layout& layout, const void* object)
{
    // getCertificateData passes this bit on to the library as its privateObject argument.
    return (readAt<unsigned>(object, layout.objectFlags) & SC_PKCS15_CO_FLAG_PRIVATE) != 0;
}

// Keys and certificates take their handles from the same numbers; each handle knows its kind.
template <typename Described> constexpr bool isKeyObject = std::is_same_v<Described, OpenSCKeyObject>;

// A PIN flagged neither SO nor unblocking counts as the user's: flags 0x0002 (local only) pass,
// while 0x0042 fails on the unblocking bit.
bool isUserPIN(unsigned flags)
{
    return (flags & (SC_PKCS15_PIN_FLAG_SO_PIN | SC_PKCS15_PIN_FLAG_UNBLOCKING_PIN)) == 0;
}

// Gives a handle of the library back, once, and forgets it; says so when `said` is given.
template <typename Handle, typename Release>
void giveBack(Handle*& handle, Release release, const char* said = nullptr) noexcept
{
    // A null handle makes the call a no-op, and the handle is nulled after release, so calling
    // again through the same field never releases twice.
    if (!handle)
        return;
    release(handle);
    handle = nullptr;
    if (said)
        Log::debug(said);
}

} // namespace

// MARK: errors

OpenSCError::OpenSCError(Kind kind, int status, const std::string& description)
    : std::runtime_error(description)
    , kind_(kind)
    , status_(status)
{
}

// Each factory fixes the kind and the status; status 0 marks a failure found by the agent itself
// rather than answered by a library call.
OpenSCError OpenSCError::functionNotFound(const std::string& symbol)
{
    return { Kind::functionNotFound, 0, "OpenSC function not found: " + symbol };
}

OpenSCError OpenSCError::contextCreationFailed(int status)
{
    return { Kind::contextCreationFailed, status, "Failed to create OpenSC context: " + std::to_string(status) };
}

OpenSCError OpenSCError::connectionFailed(int status)
{
    return { Kind::connectionFailed, status, "Failed to connect to card: " + std::to_string(status) };
}

OpenSCError OpenSCError::pkcs15BindFailed(int status)
{
    return { Kind::pkcs15BindFailed, status, "Failed to bind PKCS#15: " + std::to_string(status) };
}

OpenSCError OpenSCError::pinVerificationFailed(int status)
{
    // Only the incorrect and blocked statuses get fixed texts; any other keeps its number, e.g.
    // the empty-PIN refusal in verifyPIN reads "PIN verification failed: -1304".
    std::string description;
    if (status == SC_ERROR_PIN_CODE_INCORRECT)
        description = "Incorrect PIN";
    else if (status == SC_ERROR_AUTH_METHOD_BLOCKED)
        description = "PIN is blocked";
    else
        description = "PIN verification failed: " + std::to_string(status);
    return { Kind::pinVerificationFailed, status, description };
}

OpenSCError OpenSCError::invalidState(const std::string& message)
{
    return { Kind::invalidState, 0, "Invalid state: " + message };
}

OpenSCError OpenSCError::unknown(int status)
{
    return { Kind::unknown, status, "OpenSC error: " + std::to_string(status) };
}

OpenSCError OpenSCError::libraryNotFound()
{
    return { Kind::libraryNotFound, 0, "OpenSC library (libopensc.so.8) not found" };
}

OpenSCError OpenSCError::noReadersFound()
{
    return { Kind::noReadersFound, 0, "No smart card readers found" };
}

OpenSCError OpenSCError::cardNotPresent()
{
    return { Kind::cardNotPresent, 0, "No card present in reader" };
}

OpenSCError OpenSCError::objectNotFound()
{
    return { Kind::objectNotFound, 0, "PKCS#15 object not found" };
}

OpenSCError OpenSCError::unsupportedVersion(const std::string& version)
{
    // loadLibrary stores an empty version when sc_get_version answers null, which shows here as
    // "unknown".
    return { Kind::unsupportedVersion, 0,
        "Unsupported OpenSC version: " + (version.empty() ? std::string("unknown") : version) };
}

OpenSCError OpenSCError::signatureFailed(int status)
{
    return { Kind::signatureFailed, status, "The card did not sign: " + std::to_string(status) };
}

// MARK: loading

std::vector<std::string> OpenSCManager::standardLibraryPaths()
{
    // loadLibrary tries these in this order and keeps the first that dlopen accepts.
    return { "/usr/lib/x86_64-linux-gnu/libopensc.so.8", "/usr/local/lib/libopensc.so.8", "/usr/lib/libopensc.so.8" };
}

OpenSCManager::OpenSCManager(std::vector<std::string> libraryPaths)
    : libraryPaths_(std::move(libraryPaths))
{
}

OpenSCManager::~OpenSCManager()
{
    cleanup();
}

bool OpenSCManager::isAvailable() const
{
    // Only checks that some path exists: a file that is there may still fail to load or be a
    // release with no layout, so true does not promise that initialize() succeeds.
    return std::any_of(libraryPaths_.begin(), libraryPaths_.end(), [](const std::string& path) {
        std::error_code error;
        return std::filesystem::exists(path, error);
    });
}

void OpenSCManager::initialize()
{
    auto guard = lock();
    // Calling again once a context exists does nothing, so callers may call it before every use.
    if (context_)
        return;
    loadLibrary();
    void* context = nullptr;
    const int status = fn_.establishContext(&context, applicationName);
    // On failure any context handed back is released and the library unloaded, so the next
    // initialize() starts again from loading.
    if (status != SC_SUCCESS || !context) {
        if (context)
            fn_.releaseContext(context);
        unloadLibrary();
        throw OpenSCError::contextCreationFailed(status);
    }
    context_ = context;
    Log::debug("✅ OpenSC context created successfully");
}

void OpenSCManager::loadLibrary()
{
    // An already loaded library is kept, together with its resolved functions and layout.
    if (libraryHandle_)
        return;
    for (const auto& path : libraryPaths_) {
        // RTLD_NOW resolves the library's own symbols at load, so a broken dependency fails here
        // rather than at a later call; RTLD_LOCAL keeps its symbols out of the process's global
        // namespace.
        libraryHandle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (libraryHandle_) {
            Log::debug("✅ Loaded OpenSC library: " + path);
            break;
        }
        Log::debug("⚠️ Cannot load " + path + ": " + dlerror());
    }
    if (!libraryHandle_)
        throw OpenSCError::libraryNotFound();

    // Any missing symbol unloads the whole library before throwing, so no half-filled function
    // table stays behind.
    const auto resolve = [this](auto& field, const char* symbol) {
        field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(dlsym(libraryHandle_, symbol));
        if (!field) {
            unloadLibrary();
            throw OpenSCError::functionNotFound(symbol);
        }
    };
    // The release decides the layouts (and which calls exist), so it is checked first.
    resolve(fn_.getVersion, "sc_get_version");
    const char* version = fn_.getVersion();
    version_ = version ? version : "";
    layout_ = layoutFor(version_);
    if (!layout_) {
        // Copied first because unloadLibrary() clears version_, which the error must still report.
        const std::string refused = version_;
        unloadLibrary();
        throw OpenSCError::unsupportedVersion(refused);
    }
    resolve(fn_.establishContext, "sc_establish_context");
    resolve(fn_.releaseContext, "sc_release_context");
    resolve(fn_.detectReaders, "sc_ctx_detect_readers");
    resolve(fn_.getReaderCount, "sc_ctx_get_reader_count");
    resolve(fn_.getReader, "sc_ctx_get_reader");
    resolve(fn_.detectCardPresence, "sc_detect_card_presence");
    resolve(fn_.connectCard, "sc_connect_card");
    resolve(fn_.disconnectCard, "sc_disconnect_card");
    resolve(fn_.bind, "sc_pkcs15_bind");
    resolve(fn_.unbind, "sc_pkcs15_unbind");
    resolve(fn_.getObjects, "sc_pkcs15_get_objects");
    resolve(fn_.verifyPIN, "sc_pkcs15_verify_pin");
    resolve(fn_.getPINInfo, "sc_pkcs15_get_pin_info");
    resolve(fn_.readCertificate, "sc_pkcs15_read_certificate");
    resolve(fn_.freeCertificate, "sc_pkcs15_free_certificate");
    resolve(fn_.logout, "sc_logout");
    resolve(fn_.reset, "sc_reset");
    resolve(fn_.pinCacheClear, "sc_pkcs15_pincache_clear");
    resolve(fn_.computeSignature, "sc_pkcs15_compute_signature");
    Log::debug("✅ All OpenSC functions loaded (OpenSC " + version_ + ")");
}

// Resets the function table, layout and version together, so no pointer into an unmapped library
// stays usable; it releases no context, which callers such as cleanup() give back beforehand.
void OpenSCManager::unloadLibrary() noexcept
{
    if (libraryHandle_)
        dlclose(libraryHandle_);
    libraryHandle_ = nullptr;
    fn_ = Functions {};
    layout_ = nullptr;
    version_.clear();
}

bool OpenSCManager::isContextInitialized() const
{
    auto guard = lock();
    return context_ != nullptr;
}

std::string OpenSCManager::libraryVersion() const
{
    auto guard = lock();
    return version_;
}

void OpenSCManager::cleanup() noexcept
{
    // The order matters: binding and card, then context, then library, since each release still
    // calls into the loaded library.
    auto guard = lock();
    disconnectCard();
    giveBack(context_, fn_.releaseContext, "🧹 OpenSC context released");
    unloadLibrary();
}

// MARK: readers and the card connection

void OpenSCManager::requireContext() const
{
    if (!context_)
        throw OpenSCError::invalidState("Context not initialized");
}

void OpenSCManager::requireBinding() const
{
    if (!pkcs15Card_)
        throw OpenSCError::invalidState("PKCS#15 not bound");
}

// Callers turn the null answer into noReadersFound: with two readers, index 2 gives nullptr.
void* OpenSCManager::readerAt(std::uint32_t readerIndex) const
{
    // Asking past the end is the library's business, but a count check costs nothing.
    if (readerIndex >= fn_.getReaderCount(context_))
        return nullptr;
    return fn_.getReader(context_, readerIndex);
}

std::vector<OpenSCReaderInfo> OpenSCManager::getReaders()
{
    auto guard = lock();
    requireContext();
    // A failure leaves the readers known before, which the presence checks then judge.
    if (const int detected = fn_.detectReaders(context_); detected < 0)
        Log::debug("⚠️ Reader detection answered " + std::to_string(detected));
    std::vector<OpenSCReaderInfo> readers;
    const unsigned count = fn_.getReaderCount(context_);
    for (unsigned index = 0; index < count; ++index) {
        void* reader = fn_.getReader(context_, index);
        if (!reader)
            continue;
        const char* name = readAt<const char*>(reader, layout_->readerName);
        // A negative answer is an error and 0 means no card; the reader is reported as holding a
        // card only for a positive answer.
        const int presence = fn_.detectCardPresence(reader);
        // A card that went and came back (or another one) since it was connected has lost what the
        // connection held, its verified PIN first: the connection and its sessions end.
        if (presence > 0 && (presence & SC_READER_CARD_CHANGED) && card_ && currentReader_ == index) {
            Log::debug("🔌 The card in reader " + std::to_string(index) + " changed; its connection ends");
            disconnectCard();
        }
        readers.push_back(
            { index, name ? std::string(name) : "Unknown Reader " + std::to_string(index), presence > 0 });
    }
    return readers;
}

OpenSCTokenInfo OpenSCManager::getTokenInfo(std::uint32_t readerIndex)
{
    auto guard = lock();
    requireContext();
    void* reader = readerAt(readerIndex);
    if (!reader)
        throw OpenSCError::noReadersFound();
    const int presence = fn_.detectCardPresence(reader);
    // Below 1 covers both an error status and an empty reader.
    if (presence < 1)
        throw OpenSCError::cardNotPresent();
    // As getReaders(): a changed card's connection is dead.
    if ((presence & SC_READER_CARD_CHANGED) && card_ && currentReader_ == readerIndex)
        disconnectCard();
    const char* name = readAt<const char*>(reader, layout_->readerName);
    OpenSCTokenInfo info;
    info.readerName = name ? std::string(name) : "Unknown";
    // The card bound for the sessions is read as it is; another is bound for the reading alone, and
    // let go at once, so that the sessions' card stays as it was.
    const bool bound = pkcs15Card_ && currentReader_ == readerIndex;
    void* card = nullptr;
    // Reusing the bound card avoids a second connection to the card the sessions use, whose PIN
    // state a fresh bind could disturb.
    void* pkcs15Card = bound ? pkcs15Card_ : nullptr;
    if (!bound) {
        const int connected = fn_.connectCard(reader, &card);
        if (connected != SC_SUCCESS || !card)
            throw OpenSCError::connectionFailed(connected);
        const int status = fn_.bind(card, nullptr, &pkcs15Card);
        // A failed bind also disconnects the temporary card, so nothing of this reading stays
        // open.
        if (status != SC_SUCCESS || !pkcs15Card) {
            if (pkcs15Card)
                fn_.unbind(pkcs15Card);
            fn_.disconnectCard(card);
            throw OpenSCError::pkcs15BindFailed(status);
        }
    }
    const auto text = [](const void* record, std::size_t offset) {
        // A null token record or a null member reads as an empty string, since each of these texts
        // may be absent.
        const char* value = record ? readAt<const char*>(record, offset) : nullptr;
        return value ? std::string(value) : std::string();
    };
    const void* tokenInfo = readAt<const void*>(pkcs15Card, layout_->cardTokenInfo);
    info.label = text(tokenInfo, layout_->tokenLabel);
    info.manufacturer = text(tokenInfo, layout_->tokenManufacturer);
    info.serialNumber = text(tokenInfo, layout_->tokenSerialNumber);
    info.emulated = (readAt<unsigned>(pkcs15Card, layout_->cardFlags) & SC_PKCS15_CARD_FLAG_EMULATED) != 0;
    readPINInfo(pkcs15Card, info);
    // Only the temporary connection is let go; the sessions' binding stays.
    if (!bound) {
        fn_.unbind(pkcs15Card);
        fn_.disconnectCard(card);
    }
    return info;
}

void OpenSCManager::connectToCard(std::uint32_t readerIndex)
{
    auto guard = lock();
    requireContext();
    // Any earlier connection ends first, even on another reader, since only one card is held at a
    // time.
    if (card_)
        disconnectCard();
    void* reader = readerAt(readerIndex);
    if (!reader)
        throw OpenSCError::noReadersFound();
    if (fn_.detectCardPresence(reader) < 1)
        throw OpenSCError::cardNotPresent();
    void* card = nullptr;
    const int status = fn_.connectCard(reader, &card);
    if (status != SC_SUCCESS || !card)
        throw OpenSCError::connectionFailed(status);
    card_ = card;
    currentReader_ = readerIndex;
    // Counts connections from 1; 0 means none (disconnectCard sets it), so the third connection
    // gets 3, and a number seen before stops matching after any reconnect.
    connectionNumber_ = ++connectionsMade_;
    // A new connection has presented no PIN yet.
    pinVerified_ = false;
    Log::debug("✅ Connected to card in reader " + std::to_string(readerIndex));
}

void OpenSCManager::bindPKCS15()
{
    auto guard = lock();
    if (!card_)
        throw OpenSCError::invalidState("Card not connected");
    // The previous binding goes first, and its handles with it.
    unbindPKCS15();
    void* pkcs15Card = nullptr;
    const int status = fn_.bind(card_, nullptr, &pkcs15Card);
    if (status != SC_SUCCESS || !pkcs15Card) {
        if (pkcs15Card)
            fn_.unbind(pkcs15Card);
        throw OpenSCError::pkcs15BindFailed(status);
    }
    pkcs15Card_ = pkcs15Card;
    Log::debug("✅ PKCS#15 bound successfully");
}

void OpenSCManager::unbindPKCS15() noexcept
{
    // Handles point into the binding's objects, so they are dropped with it.
    objectHandles_.clear();
    giveBack(pkcs15Card_, fn_.unbind);
}

void OpenSCManager::disconnectCard() noexcept
{
    auto guard = lock();
    // The binding belongs to the card and goes first.
    unbindPKCS15();
    giveBack(card_, fn_.disconnectCard, "🔌 Card disconnected");
    currentReader_.reset();
    // Resets the markers so a later connection is not taken for this one.
    connectionNumber_ = 0;
    pinVerified_ = false;
}

bool OpenSCManager::isCardConnected() const
{
    auto guard = lock();
    return card_ != nullptr;
}

bool OpenSCManager::isPKCS15Bound() const
{
    auto guard = lock();
    return pkcs15Card_ != nullptr;
}

bool OpenSCManager::isPINVerified() const
{
    auto guard = lock();
    return pinVerified_;
}

std::optional<std::uint32_t> OpenSCManager::connectedReader() const
{
    auto guard = lock();
    return currentReader_;
}

std::uint64_t OpenSCManager::connectionNumber() const
{
    auto guard = lock();
    return connectionNumber_;
}

// MARK: PIN

std::vector<void*> OpenSCManager::listObjects(void* pkcs15Card, unsigned type, std::size_t capacity) const
{
    // Asks for at most `capacity` objects. A count above it is clamped (capacity 8, answer 10
    // keeps 8), a negative status gives an empty list, and null slots are removed.
    std::vector<void*> objects(capacity, nullptr);
    const int found = fn_.getObjects(pkcs15Card, type, objects.data(), objects.size());
    objects.resize(found > 0 ? std::min<std::size_t>(static_cast<std::size_t>(found), capacity) : 0);
    objects.erase(std::remove(objects.begin(), objects.end(), nullptr), objects.end());
    return objects;
}

void* OpenSCManager::userPINObject(void* pkcs15Card) const
{
    // The SO PIN and the PUK may come first in the card's list; presenting the user's PIN to
    // them would count against them.
    void* userPIN = nullptr;
    bool userPINIsLocal = true;
    for (void* object : listObjects(pkcs15Card, SC_PKCS15_TYPE_AUTH_PIN, maxPINObjects)) {
        const void* info = readAt<const void*>(object, layout_->objectData);
        if (!info || readAt<unsigned>(info, layout_->authType) != SC_PKCS15_PIN_AUTH_TYPE_PIN)
            continue;
        const auto flags = readAt<unsigned>(info, layout_->pinFlags);
        if (!isUserPIN(flags))
            continue;
        const bool local = (flags & SC_PKCS15_PIN_FLAG_LOCAL) != 0;
        // The first user PIN is taken, then replaced only by a non-local one while the held one is
        // local: a local PIN A followed by a global PIN B gives B; two global PINs give the first.
        if (!userPIN || (userPINIsLocal && !local)) {
            userPIN = object;
            userPINIsLocal = local;
        }
    }
    return userPIN;
}

void OpenSCManager::readPINInfo(void* pkcs15Card, OpenSCTokenInfo& info) const
{
    void* userPIN = userPINObject(pkcs15Card);
    const void* pinInfo = userPIN ? readAt<const void*>(userPIN, layout_->objectData) : nullptr;
    if (!pinInfo)
        return;
    // The length bounds are read even when the card cannot report its tries.
    info.pinMinLength = readAt<std::size_t>(pinInfo, layout_->pinMinLength);
    info.pinMaxLength = readAt<std::size_t>(pinInfo, layout_->pinMaxLength);
    // A card that cannot tell its tries left fails the question or leaves them at -1.
    if (fn_.getPINInfo(pkcs15Card, userPIN) == SC_SUCCESS) {
        const int triesLeft = readAt<int>(pinInfo, layout_->pinTriesLeft);
        // Only a non-negative count is stored; otherwise pinTriesLeft is left as it was.
        if (triesLeft >= 0)
            info.pinTriesLeft = triesLeft;
    }
}

void OpenSCManager::verifyPIN(const std::string& pin)
{
    auto guard = lock();
    requireBinding();
    // An empty PIN is refused before the card is asked, so no try is spent.
    if (pin.empty())
        throw OpenSCError::pinVerificationFailed(SC_ERROR_INVALID_PIN_LENGTH);

    void* userPIN = userPINObject(pkcs15Card_);
    if (!userPIN)
        throw OpenSCError::objectNotFound();

    // Cleared before the call, so a failed verification always leaves the PIN unverified.
    pinVerified_ = false;
    Bytes bytes(pin.begin(), pin.end());
    const int status = fn_.verifyPIN(pkcs15Card_, userPIN, bytes.data(), bytes.size());
    // The copy is overwritten with zeros as soon as the card has answered, whatever the status.
    std::fill(bytes.begin(), bytes.end(), 0);
    if (status != SC_SUCCESS)
        throw OpenSCError::pinVerificationFailed(status);
    pinVerified_ = true;
    Log::debug("✅ PIN verified successfully");
}

void OpenSCManager::logout()
{
    auto guard = lock();
    // With no card there is nothing to log out of.
    if (!card_)
        return;
    pinVerified_ = false;
    // OpenSC would otherwise present the cached PIN again on the next private operation.
    if (pkcs15Card_)
        fn_.pinCacheClear(pkcs15Card_);
    // If logout fails, the card is reset and bound again; if that also fails, it is disconnected.
    // Either way no verified PIN state survives.
    const int logoutStatus = fn_.logout(card_);
    if (logoutStatus == SC_SUCCESS) {
        Log::debug("🔓 Card logged out");
        return;
    }
    Log::debug("⚠️ Card logout answered " + std::to_string(logoutStatus) + ": resetting the card");
    const int resetStatus = fn_.reset(card_, 0);
    if (resetStatus == SC_SUCCESS) {
        try {
            // Binding again also empties the handle map, so handles from before the reset no
            // longer resolve.
            bindPKCS15();
            Log::debug("🔓 Card reset and bound again");
            return;
        } catch (const OpenSCError& error) {
            Log::debug(std::string("⚠️ Binding after the reset failed: ") + error.what());
        }
    } else {
        Log::debug("⚠️ Card reset answered " + std::to_string(resetStatus) + ": disconnecting");
    }
    // Reached when the reset failed or the binding after it failed.
    disconnectCard();
}

// MARK: certificates

template <typename Described> Described OpenSCManager::describe(std::uint64_t handle, void* object) const
{
    Described described;
    described.handle = handle;
    described.label = fixedText(object, layout_->objectLabel, layout_->objectLabelSize);
    // Only certificate descriptions carry a private flag; key descriptions leave it out.
    if constexpr (!isKeyObject<Described>)
        described.isPrivate = isPrivateObject(*layout_, object);
    if (const void* info = readAt<const void*>(object, layout_->objectData)) {
        // The stored length is clamped to the array: a reported length of 300 with a 255-byte
        // array copies 255 bytes.
        const auto length
            = std::min(readAt<std::size_t>(info, layout_->certificateIDLength), layout_->certificateIDSize);
        const auto* id = static_cast<const std::uint8_t*>(info) + layout_->certificateID;
        described.id.assign(id, id + length);
    }
    return described;
}

template <typename Described> std::vector<Described> OpenSCManager::describeAll(unsigned type, std::size_t capacity)
{
    auto guard = lock();
    requireBinding();
    std::vector<Described> described;
    // handleOf gives an object the same handle on every listing, so listing twice yields the same
    // handles.
    for (void* object : listObjects(type, capacity))
        described.push_back(describe<Described>(handleOf(object, isKeyObject<Described>), object));
    return described;
}

template <typename Described> Described OpenSCManager::describeHeld(std::uint64_t handle)
{
    auto guard = lock();
    requireBinding();
    return describe<Described>(handle, heldObject(handle, isKeyObject<Described>));
}

std::uint64_t OpenSCManager::handleOf(void* object, bool isKey)
{
    // The same object keeps its handle for as long as the binding lasts.
    auto known = std::find_if(objectHandles_.begin(), objectHandles_.end(),
        [object](const auto& entry) { return entry.second.object == object; });
    if (known != objectHandles_.end())
        return known->first;
    const std::uint64_t handle = nextObjectHandle_++;
    objectHandles_.emplace(handle, HeldObject { object, isKey });
    return handle;
}

std::vector<OpenSCCertificateObject> OpenSCManager::getCertificateObjects()
{
    return describeAll<OpenSCCertificateObject>(SC_PKCS15_TYPE_CERT_X509, maxCertificates);
}

void* OpenSCManager::heldObject(std::uint64_t handle, bool isKey) const
{
    auto found = objectHandles_.find(handle);
    // Handle 0, an unknown handle, or one of the other kind all fail alike: a certificate handle
    // passed to computeSignature throws objectNotFound.
    if (handle == 0 || found == objectHandles_.end() || found->second.isKey != isKey)
        throw OpenSCError::objectNotFound();
    return found->second.object;
}

OpenSCCertificateObject OpenSCManager::getCertificateObject(std::uint64_t handle)
{
    return describeHeld<OpenSCCertificateObject>(handle);
}

Bytes OpenSCManager::getCertificateData(std::uint64_t handle)
{
    auto guard = lock();
    requireBinding();
    void* object = heldObject(handle, false);
    const void* info = readAt<const void*>(object, layout_->objectData);
    if (!info)
        throw OpenSCError::objectNotFound();
    const bool isPrivate = isPrivateObject(*layout_, object);

    void* certificate = nullptr;
    // Private certificates are read with the private flag, which the card may require to be
    // satisfied by a verified PIN.
    const int status = fn_.readCertificate(pkcs15Card_, info, isPrivate ? 1 : 0, &certificate);
    if (status != SC_SUCCESS || !certificate) {
        if (certificate)
            fn_.freeCertificate(certificate);
        throw OpenSCError::unknown(status);
    }
    const auto* value = readAt<const std::uint8_t*>(certificate, layout_->certificateValue);
    const auto length = readAt<std::size_t>(certificate, layout_->certificateLength);
    Bytes der;
    // A null value, a length of 0 or one above maxCertificateLength gives empty bytes, not an
    // error; callers must check for empty.
    if (value && length >= 1 && length <= maxCertificateLength)
        der.assign(value, value + length);
    // Freed only after the DER bytes are copied, because they point into the certificate.
    fn_.freeCertificate(certificate);
    return der;
}

// MARK: private keys

std::vector<OpenSCKeyObject> OpenSCManager::getPrivateKeyObjects()
{
    return describeAll<OpenSCKeyObject>(SC_PKCS15_TYPE_PRKEY_RSA, maxKeys);
}

OpenSCKeyObject OpenSCManager::getPrivateKeyObject(std::uint64_t handle)
{
    return describeHeld<OpenSCKeyObject>(handle);
}

bool OpenSCManager::isKeyHandle(std::uint64_t handle) const
{
    auto guard = lock();
    auto found = objectHandles_.find(handle);
    // Unlike heldObject, an unknown handle answers false rather than throwing.
    return found != objectHandles_.end() && found->second.isKey;
}

Bytes OpenSCManager::computeSignature(std::uint64_t handle, const Bytes& digestInfo)
{
    auto guard = lock();
    requireBinding();
    const void* key = heldObject(handle, true);
    Bytes signature(maxSignatureLength);
    // The input must already be a DigestInfo: with RSA_HASH_NONE the library hashes nothing and
    // only applies PKCS#1 v1.5 padding.
    const int length = fn_.computeSignature(pkcs15Card_, key, SC_ALGORITHM_RSA_PAD_PKCS1 | SC_ALGORITHM_RSA_HASH_NONE,
        digestInfo.data(), digestInfo.size(), signature.data(), signature.size(), nullptr);
    // The answer is the signature length or a negative status. A negative status is kept, while 0
    // or a length beyond the buffer is reported as SC_ERROR_NOT_SUPPORTED.
    if (length <= 0 || static_cast<std::size_t>(length) > signature.size())
        throw OpenSCError::signatureFailed(length < 0 ? length : SC_ERROR_NOT_SUPPORTED);
    // The buffer was sized for the largest signature and is cut to the length the card wrote.
    signature.resize(static_cast<std::size_t>(length));
    Log::debug("✅ The card signed (" + std::to_string(length) + " bytes)");
    return signature;
}

} // namespace orvo
