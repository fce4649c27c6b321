/*
 * Builds a throw-away certificate authority by running /usr/bin/openssl inside the TempDir
 * folder_. The constructor makes a self-signed root and an intermediate signed by it. Each later
 * call writes new files named from the incremented counter_, so no two calls share a file name.
 * make() produces the root, the intermediate, end identities issued by either, and self-signed
 * ones; the dated issue() goes through `openssl ca` with a database of its own instead. Both
 * return the PEM certificate and key paths plus the certificate's DER bytes, and a failing openssl
 * step throws std::runtime_error carrying openssl's error output, while opensslVerifyCMS returns
 * none on failure.
 */
#include "support/TestPKI.h"

#include "support/KeyPool.h"
#include "support/Process.h"

#include <ctime>
#include <stdexcept>

namespace orvo::test
{

namespace
{

// Runs openssl with `args` appended after the program path, so relative names such as ca.cnf or
// index.txt resolve inside `folder`. `args` must not be empty, because its first element names the
// failing subcommand in the exception text.
void openssl(const std::vector<std::string>& args, const std::filesystem::path& folder)
{
    std::vector<std::string> argv { "/usr/bin/openssl" };
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = runProcess(argv, { .workDir = folder });
    if (result.exitCode != 0)
        throw std::runtime_error("openssl " + args.front() + ": " + result.err);
}

// "YYYYMMDDHHMMSSZ", as openssl ca takes its dates.
std::string generalizedTime(std::chrono::system_clock::time_point when)
{
    // gmtime_r gives UTC, which matches the trailing Z; the 15 characters of the format plus the
    // terminating NUL fill the 16-byte buffer exactly.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
    return text;
}

} // namespace

TestPKI::TestPKI()
{
    // The root must exist before the intermediate, because make() reads root_'s certificate and
    // key to sign the intermediate.
    root_ = make("Orvo Test Root", nullptr, true);
    intermediate_ = make("Orvo Test Intermediate", &root_, true);
}

TestPKI::Identity TestPKI::issue(const std::string& commonName, bool byIntermediate)
{
    // Both branches hand make() isCA false, so the result gets the end-entity extensions
    // (CA:FALSE, digitalSignature and nonRepudiation).
    return make(commonName, byIntermediate ? &intermediate_ : &root_, false);
}

TestPKI::Identity TestPKI::issue(const std::string& commonName, std::chrono::system_clock::time_point notBefore,
    std::chrono::system_clock::time_point notAfter)
{
    // Only `openssl ca` sets both ends of the validity freely; it wants a database of its own.
    if (!std::filesystem::exists(folder_ / "ca.cnf")) {
        // unique_subject = no lets the same common name be issued again without index.txt refusing
        // it, and the [any] policy requires only commonName.
        const std::string config = "[ca]\ndefault_ca = test_ca\n[test_ca]\ndatabase = index.txt\n"
                                   "new_certs_dir = issued\nserial = serial\ndefault_md = sha256\npolicy = any\n"
                                   "unique_subject = no\n[any]\ncountryName = optional\n"
                                   "organizationName = optional\ncommonName = supplied\n";
        folder_.write("ca.cnf", std::vector<std::uint8_t>(config.begin(), config.end()));
        // An empty index.txt and the serial file are the state `openssl ca` reads and updates on
        // each signing; they are written only on the first dated issue.
        folder_.write("index.txt", {});
        folder_.write("serial", { '2', '0', '0', '0', '\n' });
        std::filesystem::create_directories(folder_ / "issued");
    }
    // Dated identities get "dated" names but share counter_ with every other call, so their files
    // never collide with the "id", "p" or "m" ones.
    const std::string name = "dated" + std::to_string(++counter_);
    Identity identity { folder_ / (name + ".pem"), folder_ / (name + ".key"), {} };
    const std::string text = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n";
    folder_.write(name + ".ext", std::vector<std::uint8_t>(text.begin(), text.end()));
    const std::string request = folder_ / (name + ".csr");
    openssl({ "req", "-new", "-key", pooledRSAKey().string(), "-nodes", "-subj", "/C=UZ/O=Orvo Test/CN=" + commonName,
                "-keyout", identity.key.string(), "-out", request },
        folder_.path());
    // Signed by the root with the dates from generalizedTime; -preserveDN keeps the subject as the
    // request gave it, and -notext leaves only PEM in the output file.
    openssl(
        { "ca", "-batch", "-config", "ca.cnf", "-cert", root_.certificate.string(), "-keyfile", root_.key.string(),
            "-in", request, "-out", identity.certificate.string(), "-startdate", generalizedTime(notBefore), "-enddate",
            generalizedTime(notAfter), "-extfile", (folder_ / (name + ".ext")).string(), "-preserveDN", "-notext" },
        folder_.path());
    const std::string der = folder_ / (name + ".der");
    openssl({ "x509", "-in", identity.certificate.string(), "-outform", "DER", "-out", der }, folder_.path());
    identity.certificateDER = folder_.read(name + ".der");
    return identity;
}

TestPKI::Identity TestPKI::selfSigned(const std::string& commonName)
{
    return make(commonName, nullptr, false);
}

TestPKI::Identity TestPKI::make(const std::string& commonName, const Identity* issuer, bool isCA)
{
    // The constructor's two calls take id1 for the root and id2 for the intermediate; later names
    // continue from there.
    const std::string name = "id" + std::to_string(++counter_);
    Identity identity { folder_ / (name + ".pem"), folder_ / (name + ".key"), {} };
    const std::string extensions = folder_ / (name + ".ext");
    folder_.write(name + ".ext", [&] {
        const std::string text = isCA
            ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
            : "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }());
    const std::string subject = "/C=UZ/O=Orvo Test/CN=" + commonName;
    if (!issuer) {
        // The default configuration marks a self-signed certificate as a CA.
        openssl({ "req", "-x509", "-key", pooledRSAKey().string(), "-nodes", "-days", "3650", "-subj", subject,
                    "-keyout", identity.key.string(), "-out", identity.certificate.string() },
            folder_.path());
    } else {
        const std::string request = folder_ / (name + ".csr");
        openssl({ "req", "-new", "-key", pooledRSAKey().string(), "-nodes", "-subj", subject, "-keyout",
                    identity.key.string(), "-out", request },
            folder_.path());
        // The serial is derived from the counter, so the identity in id5 gets serial 1005,
        // distinct for each certificate make() issues.
        openssl({ "x509", "-req", "-in", request, "-CA", issuer->certificate.string(), "-CAkey", issuer->key.string(),
                    "-set_serial", std::to_string(1000 + counter_), "-days", "3650", "-extfile", extensions, "-out",
                    identity.certificate.string() },
            folder_.path());
    }
    const std::string der = folder_ / (name + ".der");
    // The DER copy is read back into memory so tests can compare certificate bytes without parsing
    // PEM.
    openssl({ "x509", "-in", identity.certificate.string(), "-outform", "DER", "-out", der }, folder_.path());
    identity.certificateDER = folder_.read(name + ".der");
    return identity;
}

std::vector<std::uint8_t> TestPKI::pkcs12(const Identity& identity, const std::string& password)
{
    // The PKCS#12 holds only this identity's certificate and key; no issuer certificate is passed,
    // so the chain is absent.
    const std::string name = "p" + std::to_string(++counter_) + ".p12";
    openssl({ "pkcs12", "-export", "-in", identity.certificate.string(), "-inkey", identity.key.string(), "-out",
                (folder_ / name).string(), "-passout", "pass:" + password },
        folder_.path());
    return folder_.read(name);
}

std::vector<std::uint8_t> TestPKI::signCMS(const Identity& signer, const std::vector<std::uint8_t>& data,
    const std::vector<std::string>& options, bool withIntermediate)
{
    const std::string name = "m" + std::to_string(++counter_);
    folder_.write(name + ".in", data);
    // -binary signs the bytes as given, with no MIME canonicalisation of line endings.
    std::vector<std::string> args { "cms", "-sign", "-binary", "-in", (folder_ / (name + ".in")).string(), "-signer",
        signer.certificate.string(), "-inkey", signer.key.string(), "-outform", "DER", "-out",
        (folder_ / (name + ".cms")).string() };
    // Caller options go after the fixed ones, for instance -nodetach to embed the content or
    // -noattr to drop signed attributes.
    args.insert(args.end(), options.begin(), options.end());
    if (withIntermediate) {
        args.push_back("-certfile");
        // The intermediate's certificate is added whatever signed the message, so a root-issued or
        // self-signed signer can also carry it.
        args.push_back(intermediate_.certificate.string());
    }
    openssl(args, folder_.path());
    return folder_.read(name + ".cms");
}

std::optional<VerifiedCMS> opensslVerifyCMS(
    const std::vector<std::uint8_t>& cms, const std::optional<std::vector<std::uint8_t>>& detachedContent)
{
    TempDir folder("orvo-cms-check");
    // -noverify skips the certificate chain check, so only the signature over the content is
    // verified; -signer writes the signer's certificate as PEM.
    std::vector<std::string> argv { "/usr/bin/openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER",
        "-in", folder.write("message.cms", cms).string(), "-out", (folder / "content").string(), "-signer",
        (folder / "signer.pem").string() };
    if (detachedContent) {
        argv.push_back("-content");
        argv.push_back(folder.write("detached", *detachedContent).string());
    }
    // Any verification failure, including a detached content that does not match, gives none.
    if (runProcess(argv, { .workDir = folder.path() }).exitCode != 0)
        return std::nullopt;
    // No work folder is needed here, because every path is absolute inside the temporary folder.
    if (runProcess({ "/usr/bin/openssl", "x509", "-in", (folder / "signer.pem").string(), "-outform", "DER", "-out",
                       (folder / "signer.der").string() })
            .exitCode
        != 0)
        return std::nullopt;
    // Both files are read before `folder` is destroyed when the function returns.
    return VerifiedCMS { folder.read("content"), folder.read("signer.der") };
}

} // namespace orvo::test
