// A smart card in a reader, without hardware: pcscd as a child of the test (in a mount namespace of
// its own, so that its socket lives in a temporary folder), OpenSC's vpcd reader driver on a free
// port, and the project's card program (orvo-virtual-card: libcacard's emulated card over an NSS
// database holding an RSA key and its certificate, the database password being the PIN) in the
// reader. Every PC/SC client reaches this pcscd through PCSCLITE_CSOCK_NAME (environment()).
//
// By hand: tests/support/virtual-card (the same steps from a shell, for pkcs11-tool or the agent).
#pragma once

#include "support/Process.h"
#include "support/TempDir.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvo::test
{

class VirtualCard
{
public:
    struct Options {
        std::string pin = "48151623"; // the emulated card takes 4 to 8 digits
        std::string commonName = "Orvo Card Signer";
        // Start pcscd (and insert the card) at once; otherwise startService() does.
        bool startService = true;
        bool insert = true;
    };

    // The card of this process, made at the first call. PC/SC clients in a process keep the first
    // socket path they were given, so a process has one card; a test that pulls the card or stops
    // pcscd starts from ready().
    static VirtualCard& shared();
    // pcscd running and the card in the reader.
    void ready();

    // Why no card can be made here (a package missing, no mount namespace for pcscd); none when
    // one can. Tests skip with this text.
    static std::optional<std::string> unavailable();

    // Makes the database and the reader configuration and, as asked, starts pcscd and inserts the
    // card; throws std::runtime_error when a step fails.
    explicit VirtualCard(Options options);
    VirtualCard();
    // Kills the card program and pcscd (their process groups) and removes the folder.
    ~VirtualCard();
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    // The card into the reader (the card program started); returns once pcscd sees it.
    void insert();
    // The card out of the reader (the card program killed); returns once pcscd sees it gone, or at
    // once when not `seen`, before pcscd's next look at the reader.
    void pull(bool seen = true);
    // Another program resets the card (a cold reset through PC/SC), as a second application would.
    void reset();

    // The card's PIN retry counter (libcacard's card has none): `left` tries of `most`, counted down
    // by each wrong PIN, 0 locks the PIN; the right PIN sets it back to `most`. It stays with the card
    // when the card is pulled, until cleared.
    struct PINCounter {
        int left = 0;
        int most = 0;
        int presented = 0; // PINs the card was given since the counter was set, locked or not
    };
    void setPINCounter(int left, int most);
    // The counter as it stands; none when the card keeps none.
    std::optional<PINCounter> pinCounter() const;
    void clearPINCounter();
    // The card's next signature, once it has begun, waits until the card is pulled (at most 30 s):
    // a test pulls it during a signature for certain. signatureHeld() waits for that signature.
    void holdNextSignature();
    bool signatureHeld(std::chrono::milliseconds timeout) const;
    bool isInserted() const { return cardPID_ > 0; }

    // pcscd with the vpcd reader; returns once its socket answers. Stopping ends it (SIGTERM).
    void startService();
    void stopService();
    bool serviceRuns() const { return servicePID_ > 0; }

    // PCSCLITE_CSOCK_NAME, for every PC/SC client of this card.
    const std::string& socketPath() const { return socketPath_; }
    Environment environment() const { return { { "PCSCLITE_CSOCK_NAME", socketPath_ } }; }
    // Sets the variable in this process, for a module loaded in the test itself.
    void exportEnvironment() const;

    const std::string& pin() const { return options_.pin; }
    const std::string& commonName() const { return options_.commonName; }
    // The card's certificate (PEM), for openssl as a judge.
    std::string certificatePath() const;
    const std::vector<std::uint8_t>& certificateDER() const { return certificateDER_; }
    // The reader the card sits in, as PC/SC names it.
    static constexpr const char* readerName = "Virtual PCD 00 00";
    // How long the constructor took (database, pcscd, card seen).
    std::chrono::milliseconds startTime() const { return startTime_; }
    // What pcscd and the card program wrote, for a failing test's message.
    std::string logs() const;

    // Whether pcscd lists a card in the reader, waiting up to `timeout` for it to be `present`.
    bool waitForCard(bool present, std::chrono::milliseconds timeout) const;
    bool waitForCard(const char* reader, bool present, std::chrono::milliseconds timeout) const;

    // A second card, with a key, certificate and PIN of its own, in vpcd's second reader: a person
    // with two tokens plugged in. It has a PIN counter as the first has.
    class Second
    {
    public:
        // Made and inserted beside `first`, whose pcscd runs; pulled and removed when destroyed.
        Second(VirtualCard& first, std::string commonName, std::string pin);
        ~Second();
        Second(const Second&) = delete;
        Second& operator=(const Second&) = delete;

        void setPINCounter(int left, int most);
        std::optional<PINCounter> pinCounter() const;
        const std::string& pin() const { return pin_; }
        std::string certificatePath() const;
        static constexpr const char* readerName = "Virtual PCD 00 01";

    private:
        VirtualCard& first_;
        TempDir dir_;
        std::string pin_;
        pid_t cardPID_ = -1;
    };

private:
    void makeDatabase();
    std::filesystem::path counterPath() const { return dir_ / "pin-counter"; }
    void writeReaderConfiguration();
    void startCard();

    Options options_;
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::string socketPath_;
    std::vector<std::uint8_t> certificateDER_;
    pid_t servicePID_ = -1;
    pid_t cardPID_ = -1;
    std::chrono::milliseconds startTime_ { 0 };
};

} // namespace orvo::test
