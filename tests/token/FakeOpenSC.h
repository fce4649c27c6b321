// State of the fake OpenSC card library: the readers and cards it shows, the statuses its calls
// answer, and what it was called with. The library has the real one's calls and structure layouts
// (release 0.23.0); the test binary reaches its one state through orvo_fake_opensc_reset().
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{

using FakeBytes = std::vector<std::uint8_t>;

// PIN flags and authentication types as the card's PKCS#15 structure gives them.
inline constexpr unsigned fakePINInitialized = 0x10;
inline constexpr unsigned fakePINLocal = 0x02;
inline constexpr unsigned fakePINUnblocking = 0x40;
inline constexpr unsigned fakePINSO = 0x80;
inline constexpr unsigned fakeAuthTypePIN = 0;
inline constexpr unsigned fakeAuthTypeBiometric = 1;

struct FakePIN {
    std::string label;
    std::string value;
    unsigned flags = fakePINInitialized;
    unsigned authType = fakeAuthTypePIN;
    int triesLeft = 3; // a wrong PIN counts down; at 0 the PIN is blocked
    std::size_t minLength = 0; // the bounds the card's structure gives; 0 for none
    std::size_t maxLength = 0;
};

struct FakeCertificate {
    std::string label;
    FakeBytes id;
    FakeBytes der;
    bool isPrivate = false;
};

struct FakeKey {
    std::string label;
    FakeBytes id;
};

struct FakeCard {
    // The token information; an empty text is left out (a null pointer).
    std::string label;
    std::string serialNumber;
    std::string manufacturer;
    bool emulated = false;
    std::vector<FakePIN> pins;
    std::vector<FakeCertificate> certificates;
    std::vector<FakeKey> keys; // RSA private keys; they sign only while a PIN is verified
    // The PIN (index in pins) the card holds as verified, -1 for none. A disconnect leaves it, as
    // PC/SC leaves a card in place by default; a logout or a reset clears it.
    int verifiedPIN = -1;
    int logoutStatus = 0; // sc_logout's answer; 0 logs the card out
    int resetStatus = 0; // sc_reset's answer; 0 resets it
    // Pulled and put back (or reset) since the reader was last asked: the next presence check says so.
    bool changed = false;
};

struct FakeReader {
    std::optional<std::string> name; // none: the reader's name pointer is null
    std::optional<FakeCard> card;
};

struct FakeOpenSCState {
    std::string version = "0.23.0";
    // Read when a context is established; card presence and card contents are read live.
    std::vector<FakeReader> readers;

    // Programmable answers (0: behave).
    int establishStatus = 0;
    bool contextMissing = false; // success without a context
    int connectStatus = 0;
    int bindStatus = 0;
    int objectsStatus = 0; // a negative answer of sc_pkcs15_get_objects
    int verifyStatus = 0; // answered before the PIN is looked at
    int readStatus = 0;
    bool readWithoutCertificate = false; // success without a certificate
    int signStatus = 0; // answered by sc_pkcs15_compute_signature before the card is looked at
    unsigned callDelayMicroseconds = 0; // each call sleeps while counted as running

    // Recordings.
    std::vector<std::string> calls;
    int liveContexts = 0;
    int liveCards = 0;
    int liveBindings = 0;
    int liveCertificates = 0;
    // Calls given a pointer the library never handed out or has taken back, or made in the
    // wrong order (a card disconnected while still bound); each with a note.
    std::vector<std::string> misuses;
    std::string lastApplicationName;
    std::string lastPINLabel; // the PIN object sc_pkcs15_verify_pin was given
    FakeBytes lastPIN;
    int lastPrivateObject = -1; // sc_pkcs15_read_certificate's flag
    // What sc_pkcs15_compute_signature was given; it answers the input reversed as the signature.
    unsigned long lastSignFlags = 0;
    FakeBytes lastSignInput;
    std::string lastSignKey; // the key's label
    std::atomic<int> running { 0 };
    std::atomic<int> overlaps { 0 };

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
// Replaces the state by an empty one (no readers, every call behaving) and returns it; earlier
// pointers are then invalid. Objects still handed out are forgotten.
orvo::test::FakeOpenSCState* orvo_fake_opensc_reset();
}
