/*
 * Loads a PKCS#12 file through OpenSSL into a private key, a certificate and their pairing,
 * charging every password-based derivation against a work budget before OpenSSL runs it. load
 * parses the DER strictly, picks the password to use (the given one, plus a null password when it
 * is empty), verifies the MAC when there is one, then walks the authenticated safes with readItems
 * and collectBags into an Items record. certificateOf pairs the key with a certificate whose
 * public key matches it; failing that, a certificate alone is returned, preferring the one named
 * by an unreadable key's localKeyId. Failures surface as PFXImportError, whose messages name
 * errSec statuses.
 */
#include "crypto/containers/PFXImport.h"

#include "core/OpenSSLHandles.h"
#include "crypto/containers/OpenSSLProviders.h"

#include <algorithm>
#include <climits>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <string>

namespace orvo
{

// The message comes from describe, so what() always agrees with code() and status().
PFXImportError::PFXImportError(Code code, std::int32_t status)
    : std::runtime_error(describe(code, status))
    , code_(code)
    , status_(status)
{
}

PFXImportError PFXImportError::importFailed(std::int32_t status)
{
    return { Code::importFailed, status };
}
// noItems and noIdentityOrCertificate carry status 0, since no import status applies to them.
PFXImportError PFXImportError::noItems()
{
    return { Code::noItems, 0 };
}
PFXImportError PFXImportError::noIdentityOrCertificate()
{
    return { Code::noIdentityOrCertificate, 0 };
}

// Only importFailed looks at the status: the four known status constants get a named opening and
// any other value the generic one, and the number is appended to either.
std::string PFXImportError::describe(Code code, std::int32_t status)
{
    switch (code) {
    case Code::importFailed: {
        std::string opening;
        switch (status) {
        case statusAuthFailed:
            opening = "Wrong password (errSecAuthFailed: ";
            break;
        case statusInvalidData:
            opening = "Invalid PFX data format (errSecInvalidData: ";
            break;
        case statusDuplicateItem:
            opening = "Duplicate item (errSecDuplicateItem: ";
            break;
        case statusInvalidKeychain:
            opening = "Invalid keychain (errSecInvalidKeychain: ";
            break;
        default:
            opening = "SecPKCS12Import failed (status: ";
            break;
        }
        return opening + std::to_string(status) + ")";
    }
    case Code::noItems:
        return "No items in PKCS#12";
    case Code::noIdentityOrCertificate:
        return "No identity or certificate in PKCS#12";
    }
    // Reached only when code holds a value outside the listed enumerators.
    return "PKCS#12 import failed";
}

namespace PFXImport
{

namespace
{

// Takes ownership of a pointer OpenSSL returned; a null one stays an empty pointer so callers can
// test the result.
CertificatePtr adopt(X509* cert)
{
    return cert ? CertificatePtr(cert, &X509_free) : nullptr;
}
PrivateKeyPtr adopt(EVP_PKEY* key)
{
    return key ? PrivateKeyPtr(key, &EVP_PKEY_free) : nullptr;
}

// A bag that would not decrypt: with no MAC this is how a wrong password shows.
struct BagDecryptFailure {
};

// The derivation work one import may spend, charged before OpenSSL derives anything.
class WorkBudget
{
public:
    explicit WorkBudget(const PKCS12KDF::WorkLimits& limits)
        : limits_(limits)
    {
    }

    // `rounds` iterations over `blocks` output blocks.
    void charge(std::int64_t rounds, std::uint64_t blocks)
    {
        // Refusing rounds above maxIterations before multiplying keeps the cost product bounded by
        // maxIterations times the small block counts used here.
        if (rounds < 0 || rounds > limits_.maxIterations)
            throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
        // Zero rounds still costs one round per block; for example 2048 iterations over 3 blocks
        // charges 6144.
        const std::uint64_t cost = static_cast<std::uint64_t>(std::max<std::int64_t>(rounds, 1)) * blocks;
        // Comparing against the remaining budget instead of spent_ + cost cannot wrap, because
        // spent_ only grows by charges that fit, so it never passes derivationBudget.
        if (cost > limits_.derivationBudget - spent_)
            throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
        spent_ += cost;
    }

    // A password-based algorithm's key and IV derivations, from its parameters: PKCS#12 and
    // PKCS#5 v1 PBE, or PBES2 with PBKDF2 or scrypt. Other key functions are refused, since their
    // work cannot be bounded.
    void chargeAlgorithm(const X509_ALGOR* algorithm)
    {
        if (!algorithm)
            throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
        const ASN1_OBJECT* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
        // Every algorithm other than PBES2 is read as PKCS#12 or PKCS#5 v1 PBE parameters; one
        // whose parameters do not parse that way is refused.
        if (OBJ_obj2nid(oid) != NID_pbes2) {
            PBEParamHandle pbe(
                static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
            if (!pbe)
                throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
            // Key and IV: three SHA-1 blocks for the largest PKCS#12 key.
            charge(count(pbe->iter), 3);
            return;
        }
        PBE2ParamHandle pbe2(
            static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
        if (!pbe2 || !pbe2->keyfunc)
            throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
        switch (OBJ_obj2nid(pbe2->keyfunc->algorithm)) {
        case NID_id_pbkdf2: {
            PBKDF2ParamHandle kdf(static_cast<PBKDF2PARAM*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
            if (!kdf)
                throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
            // PBKDF2 is charged its iterations over two blocks.
            charge(count(kdf->iter), 2);
            return;
        }
        case NID_id_scrypt: {
            ScryptParamHandle kdf(static_cast<SCRYPT_PARAMS*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter)));
            if (!kdf)
                throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
            // Its work grows with N times r times p.
            const std::int64_t n = count(kdf->costParameter);
            const std::int64_t r = count(kdf->blockSize);
            const std::int64_t p = count(kdf->parallelizationParameter);
            // Any single factor or partial product above maxIterations is refused before the full
            // product is charged as rounds over one block, and charge checks the budget again.
            if (n > limits_.maxIterations || r > limits_.maxIterations || p > limits_.maxIterations
                || n * r > limits_.maxIterations || n * r * p > limits_.maxIterations)
                throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
            charge(n * r * p, 1);
            return;
        }
        default:
            throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
        }
    }

    // An iteration count as written; absent means 1, an unreadable or negative one is refused.
    static std::int64_t count(const ASN1_INTEGER* value)
    {
        // An absent count, such as a MAC written without iterations, counts as one round.
        if (!value)
            return 1;
        std::int64_t number = 0;
        if (ASN1_INTEGER_get_int64(&number, value) != 1 || number < 0)
            throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
        return number;
    }

private:
    const PKCS12KDF::WorkLimits limits_;
    std::uint64_t spent_ = 0;
};

// The raw octets of the bag's localKeyId attribute; an absent or non-octet-string attribute gives
// an empty string, which callers treat as having no id.
std::string localKeyId(const PKCS12_SAFEBAG* bag)
{
    const ASN1_TYPE* attribute = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (!attribute || attribute->type != V_ASN1_OCTET_STRING)
        return {};
    const ASN1_OCTET_STRING* id = attribute->value.octet_string;
    return std::string(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)), static_cast<std::size_t>(ASN1_STRING_length(id)));
}

struct Items {
    PrivateKeyPtr key;
    std::string keyId;
    std::string unreadKeyId; // the localKeyId of the first key OpenSSL does not know (O'z DSt)
    std::vector<std::pair<CertificatePtr, std::string>> certificates; // in file order, with localKeyId
};

// Walks a bag list, recursing into nested safeContents bags with the same Items and budget. A
// shrouded key bag is charged before OpenSSL decrypts it, and a decryption failure throws
// BagDecryptFailure so load can try another password.
void collectBags(
    const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLength, Items& items, WorkBudget& budget)
{
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
        case NID_pkcs8ShroudedKeyBag: {
            // items.key is set only by a key OpenSSL can read, so an unreadable key leaves it
            // empty and a later key bag may still supply one.
            if (items.key)
                break; // only the first key counts
            if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
                if (const PKCS8_PRIV_KEY_INFO* plain = PKCS12_SAFEBAG_get0_p8inf(bag))
                    items.key = adopt(EVP_PKCS82PKEY(plain));
            } else {
                const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag);
                const X509_ALGOR* algorithm = nullptr;
                if (shrouded)
                    X509_SIG_get0(shrouded, &algorithm, nullptr);
                // chargeAlgorithm refuses a null algorithm, so a shrouded bag missing its
                // algorithm is invalid data rather than a wrong password.
                budget.chargeAlgorithm(algorithm);
                PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pass, passLength);
                if (!p8)
                    throw BagDecryptFailure {};
                items.key = adopt(EVP_PKCS82PKEY(p8));
                PKCS8_PRIV_KEY_INFO_free(p8);
            }
            // A key OpenSSL cannot turn into an EVP_PKEY keeps only its id, and only the first
            // such id is recorded.
            if (items.key)
                items.keyId = localKeyId(bag);
            else if (items.unreadKeyId.empty())
                items.unreadKeyId = localKeyId(bag);
            break;
        }
        case NID_certBag:
            // Certificate bags of types other than X.509 are skipped.
            if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
                if (CertificatePtr cert = adopt(PKCS12_SAFEBAG_get1_cert(bag)))
                    items.certificates.emplace_back(std::move(cert), localKeyId(bag));
            }
            break;
        case NID_safeContentsBag:
            collectBags(PKCS12_SAFEBAG_get0_safes(bag), pass, passLength, items, budget);
            break;
        default:
            break;
        }
    }
}

// Reads every bag; throws BagDecryptFailure when an encrypted part does not open with `pass`.
Items readItems(PKCS12* p12, const char* pass, WorkBudget& budget)
{
    // A length of -1 makes OpenSSL measure the password itself; a null password is passed with
    // length 0.
    const int passLength = pass ? -1 : 0;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (!safes)
        throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
    Items items;
    try {
        for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
            PKCS7* safe = sk_PKCS7_value(safes, i);
            STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
            const int type = OBJ_obj2nid(safe->type);
            // Plain data safes are read directly and encrypted ones are charged then decrypted
            // with pass; safes of any other content type are skipped.
            if (type == NID_pkcs7_data) {
                bags = PKCS12_unpack_p7data(safe);
                if (!bags)
                    throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
            } else if (type == NID_pkcs7_encrypted) {
                if (!safe->d.encrypted || !safe->d.encrypted->enc_data)
                    throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
                budget.chargeAlgorithm(safe->d.encrypted->enc_data->algorithm);
                bags = PKCS12_unpack_p7encdata(safe, pass, passLength);
                if (!bags)
                    throw BagDecryptFailure {};
            } else {
                continue;
            }
            // The bag list is freed on both the normal and the throwing path, and the outer
            // handler frees the safes the same way.
            try {
                collectBags(bags, pass, passLength, items, budget);
            } catch (...) {
                sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
                throw;
            }
            sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        }
    } catch (...) {
        sk_PKCS7_pop_free(safes, PKCS7_free);
        throw;
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return items;
}

// The certificate whose public key is the key's: the one of the same localKeyId first. A name
// alone proves nothing; a damaged file may pair a key with a certificate that is not its own.
CertificatePtr certificateOf(const Items& items)
{
    // Without a readable key there is nothing to pair.
    if (!items.key)
        return nullptr;
    const auto matches = [&](const CertificatePtr& cert) {
        // The mark lets a failed comparison discard the errors it queues, leaving the queue as it
        // was.
        ERR_set_mark();
        const bool same = X509_check_private_key(cert.get(), items.key.get()) == 1;
        ERR_pop_to_mark();
        return same;
    };
    // A certificate sharing the key's localKeyId is tried first, but it is accepted only if its
    // public key matches too; the second loop then accepts any certificate that matches.
    if (!items.keyId.empty()) {
        for (const auto& [cert, id] : items.certificates) {
            if (id == items.keyId && matches(cert))
                return cert;
        }
    }
    for (const auto& [cert, id] : items.certificates) {
        if (matches(cert))
            return cert;
    }
    return nullptr;
}

} // namespace

Contents load(const Bytes& pfxData, std::string_view password, const PKCS12KDF::WorkLimits& limits)
{
    OpenSSLProviders::ensureLegacyLoaded();
    ERR_clear_error();

    // d2i_PKCS12 takes its length as a long, so larger inputs are refused before the cast.
    if (pfxData.size() > static_cast<std::size_t>(LONG_MAX))
        throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
    const unsigned char* cursor = pfxData.data();
    PKCS12Handle p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(pfxData.size())));
    // Trailing bytes after the PKCS#12 structure make the file invalid, not just a parse error.
    if (!p12 || cursor != pfxData.data() + pfxData.size()) {
        ERR_clear_error();
        throw PFXImportError::importFailed(PFXImportError::statusInvalidData);
    }

    const std::string passwordText(password);
    // An empty password may have been written as no password at all (RFC 7292 allows both).
    std::vector<const char*> passes { passwordText.c_str() };
    // With an empty password the empty string is tried first, then a null password.
    if (passwordText.empty())
        passes.push_back(nullptr);

    WorkBudget budget(limits);
    const bool hasMAC = PKCS12_mac_present(p12.get()) == 1;
    if (hasMAC) {
        const ASN1_INTEGER* macIterations = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIterations, p12.get());
        std::vector<const char*> verified;
        for (const char* pass : passes) {
            // Each MAC attempt is charged its iteration count over one block, so an empty password
            // can cost two attempts.
            budget.charge(WorkBudget::count(macIterations), 1);
            if (PKCS12_verify_mac(p12.get(), pass, pass ? -1 : 0) == 1) {
                verified.push_back(pass);
                break;
            }
        }
        ERR_clear_error();
        if (verified.empty())
            throw PFXImportError::importFailed(PFXImportError::statusAuthFailed);
        // Only the password that verified the MAC is used to read the bags.
        passes = verified;
    }

    std::optional<Items> items;
    // Without a MAC every candidate is tried in order, all sharing one budget, and the first whose
    // encrypted parts all open wins.
    for (const char* pass : passes) {
        try {
            items = readItems(p12.get(), pass, budget);
            break;
        } catch (const BagDecryptFailure&) {
            ERR_clear_error();
        }
    }
    ERR_clear_error();
    // Behind a verified MAC the password is right: a bag that does not open is damaged data.
    if (!items)
        throw PFXImportError::importFailed(
            hasMAC ? PFXImportError::statusInvalidData : PFXImportError::statusAuthFailed);

    // A file whose bags yield neither a readable key nor an X.509 certificate is refused here.
    if (!items->key && items->certificates.empty())
        throw PFXImportError::noItems();

    Contents contents;
    // A key paired with its certificate fills all three fields.
    if (CertificatePtr cert = certificateOf(*items)) {
        contents.identity = Identity { cert, items->key };
        contents.certificate = cert;
        contents.privateKey = items->key;
        return contents;
    }
    // Here a readable key that matches none of the certificates is not returned; only a
    // certificate is.
    if (!items->certificates.empty()) {
        // A key OpenSSL does not know still names its certificate; a chain's CA may come first.
        contents.certificate = items->certificates.front().first;
        for (const auto& [cert, id] : items->certificates) {
            if (!items->unreadKeyId.empty() && id == items->unreadKeyId) {
                contents.certificate = cert;
                break;
            }
        }
        return contents;
    }
    // Reached when a readable key was found but the file holds no certificate.
    throw PFXImportError::noIdentityOrCertificate();
}

} // namespace PFXImport

} // namespace orvo
