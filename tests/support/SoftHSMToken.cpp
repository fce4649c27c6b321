/*
 * Builds a SoftHSM2 token in a temporary folder. It writes a config file there, points
 * SOFTHSM2_CONF at it, and initialises the token with softhsm2-util. Keys, certificates and data
 * objects are added by running pkcs11-tool, and openssl with the pkcs11 engine, through
 * runProcess. runChecked turns any nonzero exit into an exception. current_ names the token that
 * the add* calls target. SoftHSMEnvironment owns one token per process through a file-scope
 * pointer: it creates the token in SetUp and deletes it in TearDown.
 */
#include "support/SoftHSMToken.h"

#include "support/Process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace orvo::test
{

namespace
{

// Fixed install paths. available() checks only the module, softhsm2-util and pkcs11-tool.
constexpr const char* softhsmModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* softhsmUtil = "/usr/bin/softhsm2-util";
constexpr const char* pkcs11Tool = "/usr/bin/pkcs11-tool";
constexpr const char* opensslProgram = "/usr/bin/openssl";
constexpr const char* pkcs11Engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";

// Joins the arguments with single spaces for error messages, so {"a","b"} becomes "a b".
std::string joined(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const auto& argument : arguments)
        text += (text.empty() ? "" : " ") + argument;
    return text;
}

// Set by SoftHSMEnvironment::SetUp and cleared by TearDown.
SoftHSMToken* currentToken = nullptr;

} // namespace

SoftHSMToken::SoftHSMToken()
    : SoftHSMToken(Options {})
{
}

// Members are initialised in the order the class declares them. folder_ needs dir_ and configPath_
// needs folder_, so that declaration order must be kept.
SoftHSMToken::SoftHSMToken(Options options)
    : options_(std::move(options))
    , dir_("orvo-softhsm")
    , folder_(dir_.path().string())
    , configPath_(folder_ + "/softhsm2.conf")
    , current_(options_.label)
{
    // The tokens folder must exist before softhsm2-util can initialise a token in it.
    std::filesystem::create_directory(folder_ + "/tokens");
    {
        // The inner scope closes the stream, which flushes the file before softhsm2-util reads it.
        std::ofstream config(configPath_);
        config << "directories.tokendir = " << folder_ << "/tokens\n"
               << "objectstore.backend = file\n"
               << "log.level = ERROR\n"
               << "slots.removable = false\n";
    }
    // Set before any child runs: runProcess builds each child's environment from environ, so every
    // later child sees this config.
    setenv("SOFTHSM2_CONF", configPath_.c_str(), 1);
    // --free takes the first free slot.
    runChecked({ softhsmUtil, "--init-token", "--free", "--label", options_.label, "--so-pin", options_.soPin, "--pin",
        options_.userPin });
}

SoftHSMToken::~SoftHSMToken() = default;

std::string SoftHSMToken::modulePath()
{
    return softhsmModule;
}

bool SoftHSMToken::available()
{
    namespace fs = std::filesystem;
    return fs::exists(softhsmModule) && fs::exists(softhsmUtil) && fs::exists(pkcs11Tool);
}

void SoftHSMToken::exportModuleEnvironment() const
{
    setenv("ORVO_PKCS11_MODULE", softhsmModule, 1);
}

int SoftHSMToken::run(const std::vector<std::string>& arguments, std::string* output) const
{
    // With errors merged, both streams land in `out`. A child that never started causes a throw
    // instead of an exit code.
    const ProcessResult result = runProcess(arguments, { .mergeErrors = true });
    if (!result.started)
        throw std::runtime_error(result.err);
    // With errors merged, `err` only tells why the program did not run to its end (a time-out).
    if (output)
        *output = result.out + result.err;
    return result.exitCode;
}

void SoftHSMToken::runChecked(const std::vector<std::string>& arguments) const
{
    std::string output;
    const int code = run(arguments, &output);
    // The message carries every argument, the PINs included, followed by the program's combined
    // output.
    if (code != 0)
        throw std::runtime_error(joined(arguments) + " failed (" + std::to_string(code) + "): " + output);
}

std::string SoftHSMToken::writeFile(std::string_view name, const std::vector<std::uint8_t>& bytes) const
{
    // The counter prefix keeps repeated names apart, giving "1-cert.der", then "2-data.bin", and
    // so on. It is mutable so that const methods can advance it.
    return dir_.write(std::to_string(++fileCounter_) + "-" + std::string(name), bytes).string();
}

void SoftHSMToken::addToken(std::string_view label)
{
    current_ = std::string(label);
    runChecked({ softhsmUtil, "--init-token", "--free", "--label", current_, "--so-pin", options_.soPin, "--pin",
        options_.userPin });
}

std::string SoftHSMToken::listObjects(std::string_view tokenLabel) const
{
    std::string output;
    const std::vector<std::string> arguments { pkcs11Tool, "--module", softhsmModule, "--token-label",
        std::string(tokenLabel), "--login", "--pin", options_.userPin, "--list-objects" };
    if (run(arguments, &output) != 0)
        throw std::runtime_error(joined(arguments) + " failed: " + output);
    return output;
}

SoftHSMKeyPair SoftHSMToken::addRSAKeyPair(
    std::string_view idHex, std::string_view label, std::string_view commonName, int bits)
{
    // The key and its certificate are made first, and then the certificate is written back to the
    // token under the same id and label.
    SoftHSMKeyPair pair = addRSAKey(idHex, label, commonName, bits);
    addCertificate(idHex, label, pair.certificateDER);
    return pair;
}

SoftHSMKeyPair SoftHSMToken::addRSAKey(
    std::string_view idHex, std::string_view label, std::string_view commonName, int bits)
{
    const std::string id(idHex);
    const std::string name(label);
    runChecked({ pkcs11Tool, "--module", softhsmModule, "--token-label", current_, "--login", "--pin", options_.userPin,
        "--keypairgen", "--key-type", "rsa:" + std::to_string(bits), "--id", id, "--label", name });

    // The pkcs11 engine signs the certificate with the key on the token.
    const std::string engineConfig = folder_ + "/engine-" + current_ + "-" + id + ".cnf";
    {
        std::ofstream config(engineConfig);
        // The two subject attributes of this country's certificates, for common names that carry
        // them ("Name/uzINN=123456789").
        config << "openssl_conf = openssl_init\n"
               << "oid_section = orvo_oids\n"
               << "[orvo_oids]\nuzINN = 1.2.860.3.16.1.1\nuzPINFL = 1.2.860.3.16.1.2\n"
               << "[openssl_init]\nengines = engine_section\n"
               << "[engine_section]\npkcs11 = pkcs11_section\n"
               << "[pkcs11_section]\nengine_id = pkcs11\n"
               << "dynamic_path = " << pkcs11Engine << "\n"
               << "MODULE_PATH = " << softhsmModule << "\n"
               << "init = 0\n"
               << "[req]\ndistinguished_name = dn\n[dn]\n";
    }
    std::string percentId;
    // Percent-encodes the hex id pair by pair, so "0a1b" becomes "%0a%1b". An odd last digit is
    // left out.
    for (std::size_t i = 0; i + 1 < id.size(); i += 2)
        percentId += "%" + id.substr(i, 2);
    const std::string certificateName = "cert-" + current_ + "-" + id + ".der";
    // The PIN goes in the URI, so the engine logs in to the token without a prompt.
    const std::string keyURI
        = "pkcs11:token=" + current_ + ";id=" + percentId + ";type=private;pin-value=" + options_.userPin;
    // env sets OPENSSL_CONF for this one command only, so openssl loads the engine section written
    // above.
    runChecked({ "/usr/bin/env", "OPENSSL_CONF=" + engineConfig, opensslProgram, "req", "-new", "-x509", "-days", "365",
        "-sha256", "-subj", "/CN=" + std::string(commonName), "-engine", "pkcs11", "-keyform", "engine", "-key", keyURI,
        "-outform", "DER", "-out", (dir_ / certificateName).string() });
    // dir_.read gives an empty vector when openssl wrote no file, which is why the emptiness check
    // follows.
    SoftHSMKeyPair pair { id, name, std::string(commonName), dir_.read(certificateName) };
    if (pair.certificateDER.empty())
        throw std::runtime_error("openssl wrote no certificate for key " + id);
    return pair;
}

void SoftHSMToken::addCertificate(std::string_view idHex, std::string_view label, const std::vector<std::uint8_t>& der)
{
    const std::string path = writeFile("cert.der", der);
    runChecked({ pkcs11Tool, "--module", softhsmModule, "--token-label", current_, "--login", "--pin", options_.userPin,
        "--write-object", path, "--type", "cert", "--id", std::string(idHex), "--label", std::string(label) });
}

void SoftHSMToken::addDataObject(std::string_view label, const std::vector<std::uint8_t>& value, bool isPrivate)
{
    const std::string path = writeFile("data.bin", value);
    std::vector<std::string> arguments = { pkcs11Tool, "--module", softhsmModule, "--token-label", current_, "--login",
        "--pin", options_.userPin, "--write-object", path, "--type", "data", "--label", std::string(label) };
    if (isPrivate)
        arguments.push_back("--private");
    runChecked(arguments);
}

SoftHSMEnvironment::SoftHSMEnvironment(SoftHSMToken::Options options, Populate populate, bool exportModule)
    : options_(std::move(options))
    , populate_(std::move(populate))
    , exportModule_(exportModule)
{
}

void SoftHSMEnvironment::SetUp()
{
    // A failed ASSERT returns from SetUp before any token is made, so token() throws afterwards.
    ASSERT_TRUE(SoftHSMToken::available()) << "SoftHSM2 and pkcs11-tool must be installed";
    try {
        // If the constructor throws, currentToken stays null. If populate throws, the token stays
        // and TearDown deletes it.
        currentToken = new SoftHSMToken(options_);
        if (exportModule_)
            currentToken->exportModuleEnvironment();
        if (populate_)
            populate_(*currentToken);
    } catch (const std::exception& error) {
        FAIL() << "SoftHSM2 token set-up failed: " << error.what();
    }
}

void SoftHSMEnvironment::TearDown()
{
    delete currentToken;
    currentToken = nullptr;
}

SoftHSMToken& SoftHSMEnvironment::token()
{
    // Outside the span from SetUp to TearDown there is no token, so this throws std::logic_error.
    if (!currentToken)
        throw std::logic_error("SoftHSMEnvironment is not set up");
    return *currentToken;
}

} // namespace orvo::test
