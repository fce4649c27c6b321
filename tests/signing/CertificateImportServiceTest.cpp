// Certificate and PFX import onto a SoftHSM2 token: what lands, what is kept locally, and that
// nothing already on the token is lost.
#include "CertificateFixture.h"
#include "core/Conversions.h"
#include "core/Windows1251.h"
#include "signing/TokenLabel.h"
#include "signing/TokenObjects.h"
#include "support/ErrorOf.h"

#include <algorithm>
#include <fstream>

using namespace orvo;
using namespace orvo::test;

namespace
{

// Whether every element of `part`, counted with its multiplicity, is also in `whole`; both
// multisets are sorted, as `std::includes` needs.
bool contains(const std::multiset<std::string>& whole, const std::multiset<std::string>& part)
{
    return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

// The thumbprint of each certificate, in the order given.
std::vector<std::string> thumbprints(const std::vector<CertificateInfo>& certificates)
{
    std::vector<std::string> list;
    for (const CertificateInfo& info : certificates)
        list.push_back(info.thumbprint);
    return list;
}

// Whether any listed certificate has this thumbprint.
bool lists(const std::vector<CertificateInfo>& certificates, const std::string& thumbprint)
{
    const auto all = thumbprints(certificates);
    return std::find(all.begin(), all.end(), thumbprint) != all.end();
}

} // namespace

// Each file kind goes onto the token as exactly one new object, and every object already there
// stays.
TEST_F(CertificateTest, FilesLandAsObjectsBesideEverythingAlreadyThere)
{
    struct Case {
        const char* name;
        const char* file;
        const char* identity;
        std::optional<std::string> label;
        bool keptLocally;
    };
    // A label of nullopt makes the import take the file's stem; only the PFX case passes a
    // password and is kept locally.
    const Case cases[] = {
        { "PEM", "imported.pem", "Pem Import", "PEM label", false },
        { "DER", "imported.der", "Der Import", std::nullopt, false },
        { "DER named .crt", "imported.crt", "Crt Import", "CRT label", false },
        { "PFX, extension in capitals", "imported.PFX", "Pfx Import", "PFX label", true },
    };
    LoggedInSession session(manager(), "Import");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh identity for each case, so thumbprints and labels never clash with earlier
        // cases.
        const TestIdentity identity = makeIdentity(folder, c.identity, "file-password");
        const std::string extension = std::filesystem::path(c.file).extension().string();
        // A .pem case writes the PEM file as made, a .PFX case the PFX, and any other case, .crt
        // included, the DER certificate.
        const Bytes content = extension == ".pem" ? folder.read(identity.certificatePEM.filename().string())
            : extension == ".PFX"                 ? identity.pfx
                                                  : identity.certificateDER;
        const auto path = folder.write(c.file, content);

        const std::multiset<std::string> before = objectSnapshot(manager(), session.handle());
        import.importCertificate(path, session.handle(), c.label,
            c.keptLocally ? std::optional<std::string>(identity.password) : std::nullopt);
        const std::multiset<std::string> after = objectSnapshot(manager(), session.handle());
        EXPECT_TRUE(contains(after, before));
        // Together with the containment above, one object more means none was removed and exactly
        // one was added.
        EXPECT_EQ(after.size(), before.size() + 1);

        // For the DER case with no label this gives "imported".
        const std::string label = c.label.value_or(std::filesystem::path(c.file).stem().string());
        // The spacing matches the token tool's object listing, so this finds the object's label
        // line.
        EXPECT_NE(SoftHSMEnvironment::token().listObjects("Import").find("label:      " + label), std::string::npos);
        EXPECT_TRUE(lists(listing().listCertificates(session.handle(), "token_1"), identity.thumbprint));
        // Only an imported PFX is kept in local storage, with its file password and marked to
        // persist.
        const std::optional<PFXInfo> kept = store.storage->getPFX(identity.thumbprint);
        EXPECT_EQ(kept.has_value(), c.keptLocally);
        if (kept) {
            EXPECT_EQ(kept->password, identity.password);
            EXPECT_TRUE(kept->persist);
        }
    }
}

// Each PFX adds two objects, a data object holding the PFX and its certificate, whichever password
// opens the file.
TEST_F(CertificateTest, PFXImportWritesDataAndCertificateObjectsAndKeepsALocalCopy)
{
    struct Case {
        const char* name;
        std::string filePassword;
        std::string callerPassword;
    };
    // The PFX is opened under the kept-PFX password with no caller password given, under the
    // caller's password, or under the empty password even when the caller gives another.
    const Case cases[] = {
        { "kept-PFX password", "583920", "" },
        { "the caller's password", "caller-password", "caller-password" },
        { "the empty password", "", "something else" },
    };
    LoggedInSession session(manager(), "Import");
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pre-increment numbers the labels from 1.
        const TestIdentity identity = makeIdentity(folder, "Pfx " + std::to_string(++index), c.filePassword);
        const std::string base64 = base64String(identity.pfx);
        const std::multiset<std::string> before = objectSnapshot(manager(), session.handle());
        // The last argument asks to clear existing objects; the check below holds that nothing
        // already on the token goes.
        const CK_OBJECT_HANDLE dataObject = import.importPfxToToken(base64, session.handle(), c.callerPassword, true);
        const std::multiset<std::string> after = objectSnapshot(manager(), session.handle());
        EXPECT_TRUE(contains(after, before)) << "clearExisting removed objects";
        EXPECT_EQ(after.size(), before.size() + 2);

        // The data object holds the raw PFX, is private and cannot be modified, and takes the
        // identity's name as its label.
        const PKCS11AttributeMap values = manager().getObjectAttributes(
            session.handle(), dataObject, { CKA_VALUE, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL });
        EXPECT_EQ(values.at(CKA_VALUE), identity.pfx);
        EXPECT_EQ(values.at(CKA_PRIVATE), Bytes { CK_TRUE });
        EXPECT_EQ(values.at(CKA_MODIFIABLE), Bytes { CK_FALSE });
        EXPECT_EQ(values.at(CKA_LABEL), asData("Pfx " + std::to_string(index)));
        const std::string objects = SoftHSMEnvironment::token().listObjects("Import");
        EXPECT_NE(objects.find("label:      Pfx " + std::to_string(index)), std::string::npos) << objects;

        const std::optional<PFXInfo> kept = store.storage->getPFX(identity.thumbprint);
        ASSERT_TRUE(kept);
        // The kept copy stores the password that opened the file, not the one the caller gave.
        EXPECT_EQ(kept->password, c.filePassword);
        EXPECT_TRUE(lists(listing().listCertificates(session.handle(), "token_1"), identity.thumbprint));

        // The same file again replaces its certificate and reuses its data object.
        EXPECT_EQ(import.importPfxToToken(base64, session.handle(), c.callerPassword, false), dataObject);
        EXPECT_EQ(objectSnapshot(manager(), session.handle()), after);
    }
}

// A label is written in Windows-1251 when each of its characters has a place there and as UTF-8
// otherwise, and either form reads back as the same text.
TEST_F(CertificateTest, DataObjectLabelsFollowTheirCodePage)
{
    struct Case {
        const char* label;
        Bytes written;
    };
    const Case cases[] = {
        { "Подписант", *Windows1251::encode("Подписант") },
        { "Қобилов", asData("Қобилов") }, // Қ has no place in Windows-1251
        { "Signer", asData("Signer") },
    };
    LoggedInSession session(manager(), "Import");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The handle is the first member of the returned pair.
        const CK_OBJECT_HANDLE object = import.createDataObject(session.handle(), c.label, asData(c.label)).first;
        EXPECT_EQ(manager().getObjectAttributes(session.handle(), object, { CKA_LABEL }).at(CKA_LABEL), c.written);
        // Reads the token's data objects back with their labels decoded.
        const auto read = TokenObjects::dataObjects(manager(), session.handle(), 1024);
        EXPECT_TRUE(std::any_of(read.begin(), read.end(),
            [&](const TokenObjects::DataObject& o) { return o.handle == object && o.label == std::string(c.label); }));
    }
}

// Each refused import throws its own message, and afterwards the token holds the same objects and
// no PFX is kept locally.
TEST_F(CertificateTest, RefusedImportsLeaveTheTokenAsItWas)
{
    const TestIdentity identity = makeIdentity(folder, "Refused", "unknown-password");
    // A PKCS#12 holding only the private key, used below to test a PFX without a certificate.
    runOpenSSL({ "pkcs12", "-export", "-nocerts", "-inkey", identity.keyPEM.string(), "-out", "key-only.p12",
                   "-passout", "pass:unknown-password" },
        folder.path());
    const Bytes keyOnly = folder.read("key-only.p12");
    // The two messages shared by several cases below.
    const std::string notAPFX = "Invalid certificate format: The data is not a PKCS#12 (PFX) file";
    const std::string wrongPassword = "Failed to decrypt certificate: Failed to decrypt PFX with any known password";
    struct Case {
        const char* name;
        std::function<void(CK_SESSION_HANDLE)> call;
        std::string error;
    };
    // Writes a file of that name and content into the test folder and returns its path.
    const auto file = [&](const std::string& name, const Bytes& content) { return folder.write(name, content); };
    const Case cases[] = {
        { "unknown extension", [&](auto s) { import.importCertificate(file("notes.txt", {}), s, {}, {}); },
            "Unsupported certificate format: Format .txt not supported" },
        { "no extension", [&](auto s) { import.importCertificate(file("certificate", {}), s, {}, {}); },
            "Unsupported certificate format: Format . not supported" },
        { "PEM text in a .crt file",
            [&](auto s) {
                import.importCertificate(
                    file("pem.crt", folder.read(identity.certificatePEM.filename().string())), s, {}, {});
            },
            "Invalid certificate format: Invalid certificate data" },
        { "PEM without its markers",
            [&](auto s) { import.importCertificate(file("bare.pem", asData("MIIB")), s, {}, {}); },
            "Invalid certificate format: Invalid PEM format" },
        { "missing file", [&](auto s) { import.importCertificate(folder / "missing.pem", s, {}, {}); },
            "File not found: " + (folder / "missing.pem").string() },
        { "PFX under a password nobody gave",
            [&](auto s) { import.importPfxToToken(base64String(identity.pfx), s, "", false); }, wrongPassword },
        { "PFX file under another password",
            [&](auto s) { import.importCertificate(file("other.p12", identity.pfx), s, {}, "not-it"); },
            wrongPassword },
        { "a certificate's DER sent as a PFX",
            [&](auto s) { import.importPfxToToken(base64String(identity.certificateDER), s, "", false); }, notAPFX },
        { "text sent as a PFX", [&](auto s) { import.importPfxToToken(base64String(asData("hello")), s, "", false); },
            notAPFX },
        { "a PFX cut short",
            [&](auto s) {
                // The first half of a valid PFX must be refused as no PFX at all, even under the
                // right password.
                const Bytes cut(identity.pfx.begin(), identity.pfx.begin() + std::ptrdiff_t(identity.pfx.size() / 2));
                import.importPfxToToken(base64String(cut), s, identity.password, false);
            },
            notAPFX },
        { "a .pfx file that is not one",
            [&](auto s) { import.importCertificate(file("text.pfx", asData("hello")), s, {}, "x"); }, notAPFX },
        { "a key-only PFX",
            [&](auto s) { import.importPfxToToken(base64String(keyOnly), s, identity.password, false); },
            "Invalid certificate format: The PFX holds a private key but no certificate" },
        { "a key-only PFX under another password",
            [&](auto s) { import.importPfxToToken(base64String(keyOnly), s, "not-it", false); }, wrongPassword },
        { "Base64 with a line break",
            [&](auto s) {
                std::string text = base64String(identity.pfx);
                // One line break at offset 64 makes the Base64 refused; no line-wrapped form is
                // accepted.
                text.insert(64, "\n");
                import.importPfxToToken(text, s, identity.password, false);
            },
            "Invalid certificate format: Invalid base64 PFX data" },
    };
    LoggedInSession session(manager(), "Import");
    const std::multiset<std::string> before = objectSnapshot(manager(), session.handle());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `errorOf` gives the message the call threw, so each case is checked by its exact text.
        EXPECT_EQ(errorOf([&] { c.call(session.handle()); }), c.error);
    }
    // A single snapshot taken before all cases proves no refused import changed the token.
    EXPECT_EQ(objectSnapshot(manager(), session.handle()), before);
    EXPECT_FALSE(store.storage->getPFX(identity.thumbprint));
}

// The real manager, except that the token refuses every certificate object written through it.
class CertificateRefusingManager : public PKCS11Manager
{
public:
    // Loads the module the way the shared manager does.
    CertificateRefusingManager()
        : PKCS11Manager(ModuleSearch::standard())
    {
    }

    // Fails every template whose class is certificate with a device-memory error; every other
    // object is created as usual.
    CK_OBJECT_HANDLE createObject(CK_SESSION_HANDLE session, const PKCS11Template& attributes) override
    {
        for (const PKCS11Attribute& attribute : attributes) {
            // Compares the encoded value against an attribute built the same way, not against the
            // raw class number.
            if (attribute.type == CKA_CLASS
                && attribute.value == PKCS11Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE).value)
                throw PKCS11Error::deviceError(CKR_DEVICE_MEMORY);
        }
        return PKCS11Manager::createObject(session, attributes);
    }
};

// A PFX whose certificate the token refuses leaves no data object of its own behind, and keeps one
// that was there before it.
TEST_F(CertificateTest, APFXWhoseCertificateTheTokenRefusesLeavesTheTokenAsItWas)
{
    struct Case {
        const char* name;
        bool dataObjectAlreadyThere;
    };
    const Case cases[] = {
        { "a new PFX", false },
        { "a PFX the token already holds", true },
    };
    // A manager of its own, initialized apart from the shared one, and an import service built on
    // it.
    CertificateRefusingManager refusing;
    refusing.initialize();
    CertificateImportService refusingImport { refusing, software, *store.storage };
    // The session and every snapshot go through the shared manager, so the token's state is read
    // independently of the refusing one.
    LoggedInSession session(manager(), "Import");
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The kept-PFX password lets the empty caller password still open the file.
        const TestIdentity identity = makeIdentity(folder, "Refused cert " + std::to_string(++index), "583920");
        if (c.dataObjectAlreadyThere)
            import.createDataObject(session.handle(), "Kept before", identity.pfx);
        const std::multiset<std::string> before = objectSnapshot(manager(), session.handle());
        const std::string error = errorOf(
            [&] { refusingImport.importPfxToToken(base64String(identity.pfx), session.handle(), "", false); });
        // `rfind` at position 0 tests that the message starts with the PKCS#11 device-error
        // prefix.
        EXPECT_EQ(error.rfind("PKCS#11 error: Device error: ", 0), 0U) << error;
        EXPECT_EQ(objectSnapshot(manager(), session.handle()), before);
        EXPECT_FALSE(store.storage->getPFX(identity.thumbprint));
    }
}

// A file without its certificate's key must not replace the kept PFX that signs for it.
TEST_F(CertificateTest, PFXWithoutTheKeyOfItsCertificateIsRefusedBeforeAnythingChanges)
{
    const TestIdentity identity = makeIdentity(folder, "Kept", "kept-password");
    runOpenSSL({ "pkcs12", "-export", "-nokeys", "-in", identity.certificatePEM.string(), "-out",
                   "certificate-only.p12", "-passout", "pass:kept-password" },
        folder.path());
    const Bytes certificateOnly = folder.read("certificate-only.p12");
    ASSERT_FALSE(certificateOnly.empty());
    // Per the case name, this PFX's key belongs to another certificate.
    const GOSTIdentity mismatched = makeGOSTIdentity("Another key", "kept-password", true);
    const GOSTIdentity matching = makeGOSTIdentity("Own key", "kept-password");

    // A kept PFX for the certificate, stored before the refused imports try to replace it.
    store.storage->storePFX(identity.pfx, identity.password, identity.thumbprint, "Kept");
    LoggedInSession session(manager(), "Import");
    const std::multiset<std::string> before = objectSnapshot(manager(), session.handle());
    const std::pair<const char*, const Bytes*> refused[] = {
        { "a certificate-only PFX", &certificateOnly },
        { "an O'z DSt PFX whose key is another certificate's", &mismatched.pfx },
    };
    // Both are refused with clearing asked for, yet neither removes anything nor replaces the kept
    // file.
    for (const auto& [name, pfx] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(
            errorOf([&] { import.importPfxToToken(base64String(*pfx), session.handle(), "kept-password", true); }),
            "Invalid certificate format: The PFX holds no private key for its certificate");
    }
    EXPECT_EQ(objectSnapshot(manager(), session.handle()), before);
    const std::optional<PFXInfo> kept = store.storage->getPFX(identity.thumbprint);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->data, identity.pfx);
    EXPECT_EQ(kept->password, identity.password);
    EXPECT_FALSE(store.storage->getPFX(mismatched.thumbprint));

    // An O'z DSt file whose key is its certificate's still goes in.
    EXPECT_NO_THROW(import.importPfxToToken(base64String(matching.pfx), session.handle(), "kept-password", true));
    EXPECT_TRUE(store.storage->getPFX(matching.thumbprint));
}

TEST_F(CertificateTest, SerialNumbersOfTheTokensCertificates)
{
    std::vector<std::string> expected;
    for (const Bytes* certificate : { &tokens().listed.certificateDER, &tokens().cyrillicLabelled.certificateDER,
             &tokens().virtualTwin.certificateDER }) {
        // Each certificate in turn overwrites the same file.
        folder.write("serial.der", *certificate);
        const ProcessResult serial
            = runOpenSSL({ "x509", "-inform", "DER", "-in", "serial.der", "-noout", "-serial" }, folder.path());
        const std::size_t equals = serial.out.find('=');
        // Takes the text between '=' and the first line break of openssl's "serial=..." line; for
        // example, a serial printed as 9F... becomes 009F... below.
        const std::string hex = serial.out.substr(equals + 1, serial.out.find_first_of("\r\n") - equals - 1);
        // openssl prints the value; the list has the INTEGER's content bytes, which put a zero byte
        // before a value whose top bit is set (now and then for a random serial).
        expected.push_back((hex[0] >= '8' ? "00" : "") + hex);
    }
    // Both lists are sorted, so the comparison ignores the order the token returns them in.
    std::sort(expected.begin(), expected.end());

    LoggedInSession listed(manager(), "Listing");
    // The Listing token holds these three certificates, so exactly their serials must come back.
    std::vector<std::string> serials = import.getExistingCertificateSerials(listed.handle());
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, expected);

    LoggedInSession empty(manager(), "Empty");
    // A token with no certificates gives an empty list, not an error.
    EXPECT_TRUE(import.getExistingCertificateSerials(empty.handle()).empty());
}
