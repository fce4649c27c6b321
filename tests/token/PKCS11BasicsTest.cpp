// Definitions, error texts, model builders, the login strategy's error table, the PKCS#15
// backend's answers, the token's PIN state and the refused-PIN guard: no module needed.
#include "token/LoginStrategy.h"
#include "token/PKCS11Manager.h"
#include "token/RefusedPINs.h"
#include "token/SigningPIN.h"
#include "token/TokenPINState.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string_view>

using namespace orvo;

namespace
{

// Fills a fixed-width PKCS#11 record field: every byte is set to the filler (a blank by default),
// then the text is copied over the front, cut at N bytes, with no terminator. For example, "ABC"
// written into a 16-byte field with filler 0 gives A, B, C and thirteen zero bytes.
template <std::size_t N> void setField(unsigned char (&field)[N], std::string_view text, unsigned char filler = ' ')
{
    std::memset(field, filler, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

} // namespace

TEST(PKCS11Definitions, ZeroRecordsAndDistinctValues)
{
    // Value-initialised records must come out as all zero bytes, because the builder tests below
    // start from such records and fill only some of their fields.
    CK_TOKEN_INFO token {};
    CK_SLOT_INFO slot {};
    // Compared through copies: GCC 12 takes a read of the records' bytes in place for a read of
    // something uninitialised.
    std::vector<unsigned char> tokenBytes(sizeof token), slotBytes(sizeof slot);
    std::memcpy(tokenBytes.data(), &token, sizeof token);
    std::memcpy(slotBytes.data(), &slot, sizeof slot);
    const auto zero = [](unsigned char b) { return b == 0; };
    EXPECT_TRUE(std::ranges::all_of(tokenBytes, zero));
    EXPECT_TRUE(std::ranges::all_of(slotBytes, zero));

    const CK_RV codes[] = { CKR_OK, CKR_GENERAL_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_PIN_INCORRECT,
        CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_EXPIRED, CKR_PIN_LOCKED, CKR_SESSION_HANDLE_INVALID,
        CKR_USER_ALREADY_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, CKR_USER_PIN_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED,
        CKR_CRYPTOKI_ALREADY_INITIALIZED };
    // A set of the codes as large as the array proves that no two names share a value.
    EXPECT_EQ(std::set<CK_RV>(std::begin(codes), std::end(codes)).size(), std::size(codes));
    // Two codes pinned to their standard numeric values.
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, 0x100u);
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, 0xB3u);

    // The function indexes are positions in the function list's entries array.
    EXPECT_EQ(FunctionIndex::C_SignInit, 42u);
    EXPECT_EQ(FunctionIndex::C_Sign, 43u);
    EXPECT_EQ(FunctionIndex::C_VerifyInit, 48u);
    EXPECT_EQ(FunctionIndex::C_Verify, 49u);
    // offsetof(entries) plus 8 × 43 equalling 8 + 8 × 43 means entries begins at byte 8. With
    // 8-byte slots, C_Sign therefore sits at byte 352.
    EXPECT_EQ(offsetof(CK_FUNCTION_LIST, entries) + 8 * FunctionIndex::C_Sign, 8u + 8u * 43u);
}

TEST(PKCS11Error, Texts)
{
    struct Case {
        PKCS11Error error;
        const char* text;
    };
    // Each text is the factory's prefix followed by describeError's result. A known code gives
    // "name (0xNN)" in uppercase hex, and an unnamed one gives bare lowercase hex: 27 becomes
    // "0x1b", and CK_UNAVAILABLE_INFORMATION shows all 64 bits set. CKR_OK gives "OK" with no
    // number. initializationFailed and deviceError add advice after the name.
    const Case cases[] = {
        { PKCS11Error::initializationFailed(CKR_GENERAL_ERROR),
            "PKCS#11 initialization failed: General error (0x5) - Token communication failed" },
        { PKCS11Error::sessionFailed(27), "Session error: 0x1b" },
        { PKCS11Error::loginFailed(CKR_PIN_INCORRECT), "Login failed: PIN incorrect (0xA0)" },
        { PKCS11Error::loginFailed(CKR_OK), "Login failed: OK" },
        { PKCS11Error::attributeError(CKR_DEVICE_MEMORY), "Attribute operation failed: Device memory error (0x31)" },
        { PKCS11Error::signatureFailed(CKR_PIN_EXPIRED), "Signature operation failed: PIN expired (0xA3)" },
        { PKCS11Error::xpcConnectionFailed("gone"), "XPC Connection Failed: gone" },
        { PKCS11Error::deviceError(CKR_DEVICE_ERROR),
            "Device error: Device error (0x30) - Token malfunction. The token may need to be reinserted or "
            "initialized." },
        { PKCS11Error::unknown("Not initialized"), "Unknown error: Not initialized" },
        { PKCS11Error::libraryNotFound(), "PKCS#11 library not found. Please install the Tarvik driver." },
        { PKCS11Error::noSlots(), "No PKCS#11 slots available. Please connect your token." },
        { PKCS11Error::noTokens(), "No tokens found. Please insert your Tarvik token." },
        { PKCS11Error::objectNotFound(), "Object not found on token" },
        { PKCS11Error::tokenNotInitialized(),
            "Token is not initialized. Please use the manufacturer's tool to initialize the token." },
        { PKCS11Error::sessionFailed(CKR_USER_ALREADY_LOGGED_IN), "Session error: User already logged in (0x100)" },
        { PKCS11Error::sessionFailed(CKR_USER_NOT_LOGGED_IN), "Session error: User not logged in (0x101)" },
        { PKCS11Error::sessionFailed(CKR_USER_PIN_NOT_INITIALIZED), "Session error: User PIN not initialized (0x102)" },
        { PKCS11Error::sessionFailed(CKR_CRYPTOKI_NOT_INITIALIZED), "Session error: Library not initialized (0x190)" },
        { PKCS11Error::sessionFailed(CKR_CRYPTOKI_ALREADY_INITIALIZED),
            "Session error: Library already initialized (0x191)" },
        { PKCS11Error::sessionFailed(CK_UNAVAILABLE_INFORMATION), "Session error: 0xffffffffffffffff" },
    };
    // errorDescription and what() must give the same text.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    // The implementer's own wordings keep the "name (0xNN)" form.
    for (CK_RV code : { CKR_PIN_LOCKED, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_SESSION_HANDLE_INVALID }) {
        // These codes' names are the implementer's own, so only the form is checked: the text must
        // end in the code as " (0xNN)" with something before it. For example, CKR_PIN_LOCKED,
        // 0xA4, must end in " (0xA4)".
        const std::string text = PKCS11Error::describeError(code);
        char suffix[16];
        // CK_RV is an unsigned long, so %lX prints it in uppercase hex without leading zeros, as
        // the named texts do.
        std::snprintf(suffix, sizeof suffix, " (0x%lX)", code);
        EXPECT_TRUE(text.size() > std::strlen(suffix) && text.ends_with(suffix)) << text;
    }
    // code() and message() return the values given to the factories.
    EXPECT_EQ(PKCS11Error::loginFailed(CKR_PIN_LOCKED).code(), CKR_PIN_LOCKED);
    EXPECT_EQ(PKCS11Error::unknown("x").message(), "x");
}

// Errors of the token itself say what the user can do; errors about the request or the PIN are
// no token trouble.
TEST(PKCS11Error, TokenTrouble)
{
    const std::string gone = "The token is not connected. Connect it, log in and try again.";
    const std::string ended = "The token session has ended. Log in to the token again and try again.";
    const std::string mute = "The token did not answer. Reconnect it, log in and try again.";
    // trouble holds the user-facing text that tokenTrouble should give, or nothing when the
    // failure lies with the request or the PIN.
    const struct {
        PKCS11Error error;
        std::optional<std::string> trouble;
    } cases[] = {
        { PKCS11Error::sessionFailed(CKR_DEVICE_REMOVED), gone },
        { PKCS11Error::sessionFailed(CKR_TOKEN_NOT_PRESENT), gone },
        { PKCS11Error::sessionFailed(CKR_SESSION_HANDLE_INVALID), ended },
        { PKCS11Error::signatureFailed(CKR_OBJECT_HANDLE_INVALID), ended },
        { PKCS11Error::signatureFailed(CKR_KEY_HANDLE_INVALID), ended },
        { PKCS11Error::sessionFailed(CKR_USER_NOT_LOGGED_IN), ended },
        { PKCS11Error::deviceError(CKR_GENERAL_ERROR), mute },
        { PKCS11Error::sessionFailed(CKR_DEVICE_ERROR), mute },
        { PKCS11Error::loginFailed(CKR_PIN_INCORRECT), std::nullopt },
        { PKCS11Error::signatureFailed(CKR_MECHANISM_INVALID), std::nullopt },
        { PKCS11Error::objectNotFound(), std::nullopt },
        { PKCS11Error::unknown("Private key not found"), std::nullopt },
    };
    // Removal and absence give the reconnect text. Invalid session, object or key handles and a
    // lost login give the session text. Device and general errors give the no-answer text. A wrong
    // PIN, an unusable mechanism, a missing object and an unknown message give none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.what());
        EXPECT_EQ(c.error.tokenTrouble(), c.trouble);
    }
}

TEST(PKCS11ModelBuilders, TokenInfoFromRecord)
{
    CK_TOKEN_INFO info {};
    // Blank-filled fields come back with their trailing blanks trimmed, so "My Token" is read out
    // of the wider label field.
    setField(info.label, "My Token");
    setField(info.manufacturerID, "Maker");
    setField(info.model, "M1");
    // Zero filler rather than blanks: the serial ends at its first zero byte.
    setField(info.serialNumber, "ABC", 0);
    info.serialNumber[4] = 'Z'; // after the first zero byte: ignored
    // The firmware version joins major and minor as decimal numbers, so {2, 10} reads "2.10", not
    // "2.1".
    info.firmwareVersion = { 2, 10 };
    info.hardwareVersion = { 9, 9 };

    // The id is built from the slot number, here "token_3". State, mechanisms, login and user type
    // are the defaults of a token built from a record.
    const TokenInfo token = tokenInfoFromPKCS11(info, 3);
    EXPECT_EQ(token.id, "token_3");
    EXPECT_EQ(token.slotID, 3u);
    EXPECT_EQ(token.label, "My Token");
    EXPECT_EQ(token.manufacturer, "Maker");
    EXPECT_EQ(token.model, "M1");
    EXPECT_EQ(token.serialNumber, "ABC");
    EXPECT_EQ(token.firmwareVersion, "2.10");
    EXPECT_EQ(token.tokenState, TokenInfo::TokenState::connected);
    EXPECT_TRUE(token.supportedMechanisms.empty());
    EXPECT_FALSE(token.isLoggedIn);
    EXPECT_EQ(token.userType, TokenInfo::UserType::unknown);

    // All blanks, and an invalid byte, both give empty texts; version 0.0.
    setField(info.label, "");
    // The literal is split because "\x804" would be read as a single hex escape. A lone 0x80 byte
    // is not valid UTF-8, and the whole serial comes back empty rather than repaired.
    setField(info.serialNumber,
        "12\x80"
        "4");
    // Version 0.0 still prints as "0.0", not as an empty text.
    info.firmwareVersion = { 0, 0 };
    const TokenInfo blank = tokenInfoFromPKCS11(info, 0);
    EXPECT_EQ(blank.label, "");
    EXPECT_EQ(blank.serialNumber, "");
    EXPECT_EQ(blank.firmwareVersion, "0.0");
    EXPECT_EQ(blank.id, "token_0");
}

TEST(PKCS11ModelBuilders, SlotDataFromRecord)
{
    CK_SLOT_INFO info {};
    // All 64 description bytes are 'D', with no blank or terminator, and the description keeps all
    // 64. The builder reads the field's full width and stops there.
    const std::string full(64, 'D');
    std::memcpy(info.slotDescription, full.data(), 64);
    setField(info.manufacturerID, "Vendor \xff");
    info.flags = CKF_TOKEN_PRESENT | CKF_HW_SLOT;
    info.hardwareVersion = { 1, 2 };
    info.firmwareVersion = { 0, 0 };

    const SlotData slot = slotDataFromPKCS11(info, 12);
    EXPECT_EQ(slot.id, "slot_12");
    EXPECT_EQ(slot.slotID, 12u);
    EXPECT_EQ(slot.description, full);
    // Here an invalid byte is replaced by U+FFFD, encoded EF BF BD, and the rest of the text is
    // kept, unlike the token builder's serial, which came back empty. The trailing blanks after it
    // are trimmed.
    EXPECT_EQ(slot.manufacturerID, "Vendor \xEF\xBF\xBD");
    // Flags are copied as given, and isTokenPresent is read from CKF_TOKEN_PRESENT among them.
    EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT | CKF_HW_SLOT);
    EXPECT_EQ(slot.hardwareVersion, "1.2");
    EXPECT_EQ(slot.firmwareVersion, "0.0");
    EXPECT_TRUE(slot.isTokenPresent);

    info.flags = CKF_HW_SLOT;
    setField(info.slotDescription, "");
    const SlotData empty = slotDataFromPKCS11(info, 0);
    EXPECT_FALSE(empty.isTokenPresent);
    // displayName puts the slot number in brackets, then the description, then "(No Token)". The
    // empty description leaves two spaces between the brackets and "(No Token)".
    EXPECT_EQ(empty.displayName(), "[0]  (No Token)");
}

TEST(LoginStrategyErrors, MapsEveryFailure)
{
    using Kind = AuthenticationError::Kind;
    struct Case {
        PKCS11Error thrown;
        Kind kind;
        const char* description;
    };
    // Incorrect and invalid PINs both become invalidPIN, and a locked PIN becomes pinLocked with
    // advice. initializationFailed keeps its kind and its full text. Every other error becomes
    // sessionError: reworded for login and device failures, tokenTrouble's text for an ended
    // session, and otherwise the error's own text.
    const Case cases[] = {
        { PKCS11Error::initializationFailed(CKR_GENERAL_ERROR), Kind::initializationFailed,
            "Initialization failed: PKCS#11 initialization failed: General error (0x5) - Token communication failed" },
        { PKCS11Error::sessionFailed(CKR_SESSION_HANDLE_INVALID), Kind::sessionError,
            "Session error: The token session has ended. Log in to the token again and try again." },
        { PKCS11Error::loginFailed(CKR_PIN_INCORRECT), Kind::invalidPIN, "Invalid PIN code" },
        { PKCS11Error::loginFailed(CKR_PIN_LOCKED), Kind::pinLocked,
            "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it." },
        { PKCS11Error::loginFailed(CKR_USER_PIN_NOT_INITIALIZED), Kind::sessionError,
            "Session error: User PIN is not initialized on this token. Please initialize the token first." },
        { PKCS11Error::loginFailed(CKR_USER_ALREADY_LOGGED_IN), Kind::sessionError,
            "Session error: User already logged in" },
        { PKCS11Error::loginFailed(CKR_PIN_EXPIRED), Kind::sessionError,
            "Session error: PIN has expired. Please change your PIN." },
        { PKCS11Error::loginFailed(CKR_PIN_INVALID), Kind::invalidPIN, "Invalid PIN code" },
        { PKCS11Error::loginFailed(CKR_PIN_LEN_RANGE), Kind::sessionError, "Session error: PIN length is invalid" },
        { PKCS11Error::loginFailed(CKR_GENERAL_ERROR), Kind::sessionError,
            "Session error: The token refused the login." },
        // The module's number goes to the debug log, never into words a person reads.
        { PKCS11Error::loginFailed(0x1234), Kind::sessionError, "Session error: The token refused the login." },
        { PKCS11Error::deviceError(CKR_DEVICE_ERROR), Kind::sessionError,
            "Session error: Token communication error. Please try:\n1. Reconnect the token\n"
            "2. Check if the token is properly inserted\n3. Restart the application" },
        { PKCS11Error::tokenNotInitialized(), Kind::sessionError,
            "Session error: Token is not initialized. Please use the Harvane TokenWarden tool to initialize your "
            "token." },
        { PKCS11Error::noSlots(), Kind::sessionError,
            "Session error: No PKCS#11 slots available. Please connect your token." },
        { PKCS11Error::unknown("Not initialized"), Kind::sessionError,
            "Session error: Unknown error: Not initialized" },
        { PKCS11Error::libraryNotFound(), Kind::sessionError,
            "Session error: PKCS#11 library not found. Please install the Tarvik driver." },
    };
    for (const auto& c : cases) {
        const AuthenticationError mapped = TarvikLoginStrategy::mapError(c.thrown);
        EXPECT_EQ(mapped.kind(), c.kind) << c.thrown.what();
        EXPECT_EQ(mapped.errorDescription(), c.description);
    }
    // An exception that is not a PKCS11Error maps to unknown, with its what() after "Unknown
    // error: ".
    const AuthenticationError other = TarvikLoginStrategy::mapError(std::runtime_error("x"));
    EXPECT_EQ(other.kind(), Kind::unknown);
    EXPECT_EQ(other.errorDescription(), "Unknown error: x");
}

TEST(PKCS11Attribute, Encodings)
{
    // ulong values are eight bytes, lowest byte first: CKO_DATA (0) gives eight zeros, and 0x0102
    // gives 02 01 followed by six zeros.
    EXPECT_EQ(PKCS11Attribute::ulong(CKA_CLASS, CKO_DATA).value, Bytes(8, 0));
    EXPECT_EQ(PKCS11Attribute::ulong(CKA_CLASS, 0x0102).value, (Bytes { 2, 1, 0, 0, 0, 0, 0, 0 }));
    // Booleans are a single byte, 1 or 0.
    EXPECT_EQ(PKCS11Attribute::boolean(CKA_TOKEN, true).value, Bytes { 1 });
    EXPECT_EQ(PKCS11Attribute::boolean(CKA_TOKEN, false).value, Bytes { 0 });
    // Text is stored as its UTF-8 bytes with no terminator, so "é" takes two bytes.
    EXPECT_EQ(PKCS11Attribute::text(CKA_LABEL, "é").value, (Bytes { 0xC3, 0xA9 }));
}

// The token's flags decide before any PIN is asked or sent: a lock outweighs the warnings, and
// only a lock keeps the PIN from the token.
TEST(TokenPINState, FromTheTokensFlags)
{
    struct Case {
        const char* name;
        CK_FLAGS flags;
        TokenPINState state;
        bool accepts;
        std::optional<std::string_view> said;
    };
    const Case cases[] = {
        { "no warning", CKF_TOKEN_INITIALIZED, TokenPINState::usable, true, std::nullopt },
        { "few tries left", CKF_USER_PIN_COUNT_LOW, TokenPINState::fewTriesLeft, true,
            tokenPINStateText::fewTriesLeft },
        { "the last try", CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, TokenPINState::finalTry, true,
            tokenPINStateText::finalTry },
        { "locked, whatever else it says", CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY, TokenPINState::locked, false,
            pinLockedMessage },
        // CKF_SO_PIN_LOCKED and CKF_SO_PIN_FINAL_TRY: the security officer's PIN is not the user's.
        { "the security officer's PIN locked", 0x400000 | 0x200000, TokenPINState::usable, true, std::nullopt },
    };
    // acceptsPIN is false only for locked, and a usable PIN gives no notice.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenPINState(c.flags), c.state);
        EXPECT_EQ(acceptsPIN(tokenPINState(c.flags)), c.accepts);
        EXPECT_EQ(tokenPINStateNotice(tokenPINState(c.flags)), c.said);
    }
}

// A carried PIN equal to the token's last refused one is kept from it; a typed one, another PIN and
// another token's refusal are not. It stays refused while the token's PIN stands (another PIN
// accepted, the token's count set back by that login), and is forgotten once the PIN may have
// changed: the token accepted that very PIN, the PIN was changed or the token put in again, or the
// token's count moved without us (another program's login or wrong PIN).
TEST(RefusedPINs, KeepOnlyTheRefusedPINFromACarrier)
{
    // The refusal below records COUNT_LOW as the token's flags at that moment. Each later check
    // passes the flags seen at that time.
    constexpr std::uint64_t low = CKF_USER_PIN_COUNT_LOW;
    struct Case {
        const char* name;
        std::function<void(RefusedPINs&)> before;
        std::string token;
        std::string pin;
        PINEntry entry;
        std::uint64_t flagsNow;
        bool allowed;
    };
    // Every case that starts from a refusal has token "A1" refusing "11112222" while its flags
    // showed the count low.
    const auto refused = [](RefusedPINs& pins) { pins.refused("A1", "11112222", low); };
    // then runs the refusal and then the case's own step. refused is captured by reference and
    // more by copy; both stay alive for the whole loop below.
    const auto then = [&](std::function<void(RefusedPINs&)> more) {
        return [&refused, more](RefusedPINs& pins) {
            refused(pins);
            more(pins);
        };
    };
    const Case cases[] = {
        { "nothing refused yet", [](RefusedPINs&) {}, "A1", "11112222", PINEntry::carried, 0, true },
        { "the refused PIN, carried", refused, "A1", "11112222", PINEntry::carried, low, false },
        { "the refused PIN, typed anew", refused, "A1", "11112222", PINEntry::typed, low, true },
        { "another PIN", refused, "A1", "11112223", PINEntry::carried, low, true },
        { "another token", refused, "B2", "11112222", PINEntry::carried, low, true },
        { "that PIN accepted since", then([](RefusedPINs& pins) { pins.accepted("A1", "11112222", 0); }), "A1",
            "11112222", PINEntry::carried, 0, true },
        { "another PIN accepted since, its count set back",
            then([](RefusedPINs& pins) { pins.accepted("A1", "33334444", 0); }), "A1", "11112222", PINEntry::carried, 0,
            false },
        { "the PIN changed here", then([](RefusedPINs& pins) { pins.forget("A1"); }), "A1", "11112222",
            PINEntry::carried, low, true },
        { "the token put in again", then([](RefusedPINs& pins) { pins.forgetAll(); }), "A1", "11112222",
            PINEntry::carried, low, true },
        { "another program's login set the count back", refused, "A1", "11112222", PINEntry::carried, 0, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh RefusedPINs, so only its own steps count.
        RefusedPINs pins;
        c.before(pins);
        // allows compares against what was last recorded. "Another PIN accepted since" records
        // flags 0, so a check at 0 still refuses. The last case checks at 0 against the recorded
        // COUNT_LOW, so the refusal is dropped.
        EXPECT_EQ(pins.allows(c.token, c.pin, c.entry, c.flagsNow), c.allowed);
    }
    TokenInfo blank;
    blank.label = "Card";
    // With a blank serial, the key falls back to the slot number and label, here "slot 3 label
    // Card".
    EXPECT_EQ(RefusedPINs::tokenKey(3, blank), "slot 3 label Card") << "a blank serial still names one token";
}

// Lengths are counted and said in characters: six Cyrillic letters are six, not twelve bytes.
TEST(PINBounds, CountCharacters)
{
    // Bounds of 4 to 8, counted in characters rather than bytes.
    const PINBounds bounds { 4, 8 };
    struct Case {
        const char* name;
        std::string pin;
        bool admitted;
    };
    const Case cases[] = {
        { "six digits", "123456", true },
        { "six Cyrillic letters", "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", true },
        { "nine Cyrillic letters", "\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0", false },
        { "three letters", "\xd0\xb0\xd0\xb1\xd0\xb2", false },
        { "bytes that are no UTF-8 count as bytes", std::string("\xff\xfe\xfd", 3), false },
    };
    // The last case is three bytes that are not UTF-8. Counted one each, they make three, below
    // the minimum of four.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bounds.admits(c.pin), c.admitted);
    }
}
