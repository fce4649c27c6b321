// PKCS#15 cards read directly through OpenSC's card library, loaded at run time: the readers, one
// card connection with its bound PKCS#15 structure, the user PIN and the certificates on it.
// Knows nothing of PKCS#11; PKCS15Backend maps it onto the token operations.
#pragma once

#include "core/Conversions.h"
#include "token/OpenSCDefinitions.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo
{

struct OpenSCReaderInfo {
    std::uint32_t index = 0;
    std::string name;
    bool hasCard = false;
};

// What the card's PKCS#15 token information says of it; a field it leaves out is empty.
struct OpenSCTokenInfo {
    std::string label;
    std::string manufacturer;
    std::string serialNumber;
    std::string readerName;
    bool emulated = false; // OpenSC builds the card's PKCS#15 structure from the card's own files
    // The user PIN's length bounds as the card's structure gives them (0: none) and its tries left
    // as the card tells them (none when it does not).
    std::size_t pinMinLength = 0;
    std::size_t pinMaxLength = 0;
    std::optional<int> pinTriesLeft;
};

// A certificate object of the bound card. The handle is valid while that binding lasts.
struct OpenSCCertificateObject {
    std::uint64_t handle = 0;
    std::string label;
    Bytes id;
    bool isPrivate = false;
};

// An RSA private key object of the bound card, under a handle of the same kind.
struct OpenSCKeyObject {
    std::uint64_t handle = 0;
    std::string label;
    Bytes id; // the identifier its certificate carries too
};

class OpenSCError : public std::runtime_error
{
public:
    enum class Kind {
        functionNotFound,
        contextCreationFailed,
        connectionFailed,
        pkcs15BindFailed,
        pinVerificationFailed,
        invalidState,
        unknown,
        libraryNotFound,
        noReadersFound,
        cardNotPresent,
        objectNotFound,
        unsupportedVersion,
        signatureFailed,
    };

    static OpenSCError functionNotFound(const std::string& symbol);
    static OpenSCError contextCreationFailed(int status);
    static OpenSCError connectionFailed(int status);
    static OpenSCError pkcs15BindFailed(int status);
    static OpenSCError pinVerificationFailed(int status);
    static OpenSCError invalidState(const std::string& message);
    static OpenSCError unknown(int status);
    static OpenSCError libraryNotFound();
    static OpenSCError noReadersFound();
    static OpenSCError cardNotPresent();
    static OpenSCError objectNotFound();
    static OpenSCError unsupportedVersion(const std::string& version);
    static OpenSCError signatureFailed(int status);

    Kind kind() const { return kind_; }
    // OpenSC's status code; 0 for the kinds that carry none.
    int status() const { return status_; }

private:
    OpenSCError(Kind kind, int status, const std::string& description);
    Kind kind_;
    int status_;
};

// Every operation but isAvailable() holds one recursive lock for its whole run, so there is one
// card connection at a time and operations may call one another.
class OpenSCManager
{
public:
    static constexpr const char* applicationName = "OrvoTokenManager";
    // Objects asked for per listing.
    static constexpr std::size_t maxCertificates = 16;
    static constexpr std::size_t maxPINObjects = 8;
    static constexpr std::size_t maxKeys = 16;
    // Room for the signature of an RSA key of up to 8192 bits.
    static constexpr std::size_t maxSignatureLength = 1024;
    // Longest certificate read; a longer one is answered as empty bytes.
    static constexpr std::size_t maxCertificateLength = 65535;

    // Where Debian and local installs put the library, in the order tried.
    static std::vector<std::string> standardLibraryPaths();

    explicit OpenSCManager(std::vector<std::string> libraryPaths);
    // Releases the card, the context and the library.
    ~OpenSCManager();
    OpenSCManager(const OpenSCManager&) = delete;
    OpenSCManager& operator=(const OpenSCManager&) = delete;

    // Hold around a sequence of operations that no other caller may come between.
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

    // A library file exists at one of the paths; loads nothing.
    bool isAvailable() const;
    // Loads the library, checks its release is one the agent knows, resolves the entry points and
    // establishes a context. Does nothing when a context exists; on failure nothing stays loaded.
    void initialize();
    bool isContextInitialized() const;
    // The release the loaded library reports; empty before initialize().
    std::string libraryVersion() const;

    // Asks pcscd for its readers again first, so that a pcscd started (or restarted) after the
    // context was made shows its readers.
    std::vector<OpenSCReaderInfo> getReaders();
    // The description of the card in a reader, from its PKCS#15 token information: the card bound
    // for the sessions when it is that reader's, else the card bound for the reading alone. Throws
    // connectionFailed or pkcs15BindFailed for a card that cannot be read.
    OpenSCTokenInfo getTokenInfo(std::uint32_t readerIndex);

    // Connects to the card in a reader, after disconnecting the card connected before.
    void connectToCard(std::uint32_t readerIndex);
    // Binds the connected card's PKCS#15 structure, after unbinding an earlier binding.
    void bindPKCS15();
    // Verifies the card's user PIN: a PIN object that is neither the SO PIN nor an unblocking PIN,
    // a global one before a local one. An empty PIN is refused as SC_ERROR_INVALID_PIN_LENGTH
    // without reaching the card (OpenSC would wait for a PIN pad).
    void verifyPIN(const std::string& pin);
    // Ends the verified state: forgets OpenSC's cached PIN and logs the card out; a card that cannot
    // log out is reset (and bound again), and one that cannot be reset is disconnected. Does nothing
    // without a card.
    void logout();
    // Unbinds and disconnects; never throws.
    void disconnectCard() noexcept;
    // Disconnects, releases the context and unloads the library; never throws.
    void cleanup() noexcept;

    bool isCardConnected() const;
    bool isPKCS15Bound() const;
    // The user PIN was verified on the connected card since it was connected or last logged out.
    bool isPINVerified() const;
    std::optional<std::uint32_t> connectedReader() const;
    // Tells card connections apart: a new number at every connection, 0 without one.
    std::uint64_t connectionNumber() const;

    // The X.509 certificate objects of the bound card (at most maxCertificates); a listing the
    // library refuses is empty.
    std::vector<OpenSCCertificateObject> getCertificateObjects();
    // The object behind a handle of the current binding; any other handle (0, stale, made up) is
    // objectNotFound.
    OpenSCCertificateObject getCertificateObject(std::uint64_t handle);
    // The DER encoding of a certificate; empty when it is longer than maxCertificateLength.
    Bytes getCertificateData(std::uint64_t handle);

    // The RSA private key objects of the bound card (at most maxKeys), with handles from the same
    // numbers as the certificates'; a listing the library refuses is empty.
    std::vector<OpenSCKeyObject> getPrivateKeyObjects();
    // The key behind a handle of the current binding; any other handle (a certificate's too) is
    // objectNotFound.
    OpenSCKeyObject getPrivateKeyObject(std::uint64_t handle);
    // Whether a handle of the current binding is a private key's.
    bool isKeyHandle(std::uint64_t handle) const;
    // The card's PKCS#1 v1.5 signature over a DER DigestInfo with the key behind `handle`;
    // signatureFailed with the card's status when it refuses (the PIN not verified, the card gone).
    Bytes computeSignature(std::uint64_t handle, const Bytes& digestInfo);

private:
    struct Functions {
        opensc::GetVersion getVersion = nullptr;
        opensc::EstablishContext establishContext = nullptr;
        opensc::ReleaseContext releaseContext = nullptr;
        opensc::DetectReaders detectReaders = nullptr;
        opensc::GetReaderCount getReaderCount = nullptr;
        opensc::GetReader getReader = nullptr;
        opensc::DetectCardPresence detectCardPresence = nullptr;
        opensc::ConnectCard connectCard = nullptr;
        opensc::DisconnectCard disconnectCard = nullptr;
        opensc::Logout logout = nullptr;
        opensc::Reset reset = nullptr;
        opensc::PKCS15Bind bind = nullptr;
        opensc::PKCS15Unbind unbind = nullptr;
        opensc::PKCS15GetObjects getObjects = nullptr;
        opensc::PKCS15VerifyPIN verifyPIN = nullptr;
        opensc::PKCS15GetPINInfo getPINInfo = nullptr;
        opensc::PKCS15PINCacheClear pinCacheClear = nullptr;
        opensc::PKCS15ReadCertificate readCertificate = nullptr;
        opensc::PKCS15FreeCertificate freeCertificate = nullptr;
        opensc::PKCS15ComputeSignature computeSignature = nullptr;
    };
    // An object of the binding under its handle, and whether it is a private key.
    struct HeldObject {
        void* object = nullptr;
        bool isKey = false;
    };

    void loadLibrary();
    void unloadLibrary() noexcept;
    void requireContext() const;
    void requireBinding() const;
    void unbindPKCS15() noexcept;
    void* readerAt(std::uint32_t readerIndex) const;
    std::vector<void*> listObjects(unsigned type, std::size_t capacity) const
    {
        return listObjects(pkcs15Card_, type, capacity);
    }
    std::vector<void*> listObjects(void* pkcs15Card, unsigned type, std::size_t capacity) const;
    // The user's PIN object of the binding (never the SO PIN or a PUK); nullptr when it has none.
    void* userPINObject(void* pkcs15Card) const;
    // The user PIN's length bounds and tries left, asked of the card, into `info`.
    void readPINInfo(void* pkcs15Card, OpenSCTokenInfo& info) const;
    // A certificate or key object as the card describes it, under its handle. Both kinds carry a
    // label and an identifier where the library keeps them for either.
    template <typename Described> Described describe(std::uint64_t handle, void* object) const;
    // Every object of a kind on the bound card, each under its handle.
    template <typename Described> std::vector<Described> describeAll(unsigned type, std::size_t capacity);
    // The object of a kind behind a handle of the current binding, else objectNotFound.
    template <typename Described> Described describeHeld(std::uint64_t handle);
    // The handle of an object of the binding, made at its first listing.
    std::uint64_t handleOf(void* object, bool isKey);
    void* heldObject(std::uint64_t handle, bool isKey) const;

    std::vector<std::string> libraryPaths_;
    mutable std::recursive_mutex mutex_;
    void* libraryHandle_ = nullptr;
    Functions fn_;
    const opensc::Layout* layout_ = nullptr;
    std::string version_;
    void* context_ = nullptr;
    void* card_ = nullptr;
    void* pkcs15Card_ = nullptr;
    std::optional<std::uint32_t> currentReader_;
    std::uint64_t connectionNumber_ = 0;
    std::uint64_t connectionsMade_ = 0;
    bool pinVerified_ = false;
    // Handles of the current binding's certificate and key objects. Numbers are never reused, so a
    // handle of an earlier binding finds nothing.
    std::map<std::uint64_t, HeldObject> objectHandles_;
    std::uint64_t nextObjectHandle_ = 1;
};

} // namespace orvo
