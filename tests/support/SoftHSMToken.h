// A SoftHSM2 token in a private temporary folder, with RSA key pairs, certificates and data
// objects, for tests that need a real PKCS#11 module.
#pragma once

#include "support/TempDir.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::test
{

struct SoftHSMKeyPair {
    std::string idHex; // CKA_ID of key pair and certificate, hexadecimal
    std::string label; // CKA_LABEL of all three objects
    std::string commonName; // subject and issuer CN of the self-signed certificate
    std::vector<std::uint8_t> certificateDER; // the certificate as stored on the token
};

// Making a token sets SOFTHSM2_CONF in this process's environment, so it must happen before the
// module is loaded into the process (SoftHSM2 reads its configuration once). Every SoftHSM2
// process started afterwards (children included) sees this token.
class SoftHSMToken
{
public:
    struct Options {
        std::string label = "OrvoTest";
        std::string soPin = "87654321";
        std::string userPin = "123456";
    };

    // Throws std::runtime_error when softhsm2-util fails.
    explicit SoftHSMToken(Options options);
    SoftHSMToken();
    ~SoftHSMToken(); // removes the folder
    SoftHSMToken(const SoftHSMToken&) = delete;
    SoftHSMToken& operator=(const SoftHSMToken&) = delete;

    // /usr/lib/softhsm/libsofthsm2.so
    static std::string modulePath();
    // The module, softhsm2-util and pkcs11-tool are installed.
    static bool available();

    const std::string& label() const { return options_.label; }
    const std::string& soPin() const { return options_.soPin; }
    const std::string& userPin() const { return options_.userPin; }
    const std::string& folder() const { return folder_; }
    const std::string& configPath() const { return configPath_; }

    // Points ORVO_PKCS11_MODULE at SoftHSM2 (SOFTHSM2_CONF is set by the constructor).
    void exportModuleEnvironment() const;

    // Objects are written by child processes (pkcs11-tool, openssl with the pkcs11 engine); add
    // them before the module is loaded into the test process. Each throws std::runtime_error.
    // They go to the token made last (addToken), the first one until then.
    //
    // Another token in the same folder (the same PINs), seen by the module as one more slot.
    void addToken(std::string_view label);
    // The token the add* calls below write to.
    const std::string& currentLabel() const { return current_; }
    // An RSA key pair generated on the token, plus a self-signed certificate for it, all three
    // with CKA_ID idHex and CKA_LABEL label. The common name may go on with further attributes
    // as openssl's -subj writes them, uzINN and uzPINFL among them ("Name/uzINN=123456789").
    SoftHSMKeyPair addRSAKeyPair(
        std::string_view idHex, std::string_view label, std::string_view commonName, int bits = 2048);
    // The same key pair, its certificate made but not written to the token.
    SoftHSMKeyPair addRSAKey(
        std::string_view idHex, std::string_view label, std::string_view commonName, int bits = 2048);
    void addCertificate(std::string_view idHex, std::string_view label, const std::vector<std::uint8_t>& der);
    // A token data object (CKA_CLASS CKO_DATA); private ones need the user login to be seen.
    void addDataObject(std::string_view label, const std::vector<std::uint8_t>& value, bool isPrivate = false);

    // `pkcs11-tool --list-objects` of a token (logged in, so private objects show too).
    std::string listObjects(std::string_view tokenLabel) const;

    // Runs a program (argument list, no shell) with the token's environment; returns its exit
    // code and fills output with stdout and stderr together; throws when it cannot start.
    int run(const std::vector<std::string>& arguments, std::string* output = nullptr) const;

private:
    void runChecked(const std::vector<std::string>& arguments) const;
    std::string writeFile(std::string_view name, const std::vector<std::uint8_t>& bytes) const;

    Options options_;
    TempDir dir_;
    std::string folder_;
    std::string configPath_;
    std::string current_;
    mutable int fileCounter_ = 0;
};

// One token per test binary. gtest_discover_tests runs every test in a process of its own, so the
// environment builds the token (and whatever `populate` adds) at the start of each process,
// before any test can load the module. A binary asks for it in its TestMain (support/TestMain.h):
//
//   const TestMain testMain({
//       .softHSM = TestMainOptions::Token {
//           .populate = [](SoftHSMToken& token) { token.addRSAKeyPair("01", "Signer", "Orvo Signer"); },
//       },
//   });
class SoftHSMEnvironment : public ::testing::Environment
{
public:
    using Populate = std::function<void(SoftHSMToken&)>;

    explicit SoftHSMEnvironment(SoftHSMToken::Options options = {}, Populate populate = {}, bool exportModule = true);
    void SetUp() override;
    void TearDown() override;

    // The token of the running binary; only valid between SetUp and TearDown.
    static SoftHSMToken& token();

private:
    SoftHSMToken::Options options_;
    Populate populate_;
    bool exportModule_;
};

} // namespace orvo::test
