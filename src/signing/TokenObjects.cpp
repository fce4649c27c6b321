/*
 * Shared token helpers: class searches, reads of data and certificate objects, RSA modulus
 * extraction used to tie keys to certificates, and password handling for PKCS#12 files kept on the
 * token. Searches go through PKCS11Manager::findObjects and reads through getObjectAttributes;
 * valueAnd is the common reader, and it drops objects without CKA_VALUE. rsaModulusOfCertificate
 * and keyModulus both yield big-endian moduli without leading zero bytes, so their results can be
 * compared directly. keptPFXPasswords builds the list of passwords that openPFX walks.
 */
#include "signing/TokenObjects.h"

#include "core/Log.h"
#include "core/OpenSSLHandles.h"
#include "crypto/containers/StoredPFXPasswords.h"
#include "platform/AppConfig.h"
#include "signing/SigningService.h"
#include "signing/SigningSupport.h"
#include "signing/TokenLabel.h"

#include <algorithm>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

namespace orvo::TokenObjects
{

PKCS11Template ofClass(CK_OBJECT_CLASS objectClass)
{
    return { PKCS11Attribute::ulong(CKA_CLASS, objectClass) };
}

std::vector<CK_OBJECT_HANDLE> find(
    PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, CK_ULONG maxObjects)
{
    return manager.findObjects(session, ofClass(objectClass), maxObjects);
}

namespace
{

// An object's value and one more attribute, which the module may not deliver; none without a value.
struct ValueAnd {
    Bytes value;
    std::optional<Bytes> other;
};

std::optional<ValueAnd> valueAnd(
    PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE other)
{
    // Both attributes are requested in one call; an attribute the module does not deliver is
    // simply absent from the map.
    PKCS11AttributeMap values = manager.getObjectAttributes(session, handle, { CKA_VALUE, other });
    const auto value = values.find(CKA_VALUE);
    if (value == values.end())
        return std::nullopt;
    ValueAnd read { std::move(value->second), std::nullopt };
    if (const auto found = values.find(other); found != values.end())
        read.other = std::move(found->second);
    return read;
}

} // namespace

std::vector<DataObject> dataObjects(PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_ULONG maxObjects)
{
    std::vector<DataObject> objects;
    for (const CK_OBJECT_HANDLE handle : find(manager, session, CKO_DATA, maxObjects)) {
        try {
            if (auto read = valueAnd(manager, session, handle, CKA_LABEL)) {
                // A missing or undecodable label becomes none, but the object is still kept with
                // its value.
                auto label = read->other ? TokenLabel::decode(*read->other) : std::nullopt;
                objects.push_back({ handle, std::move(label), std::move(read->value) });
            }
        } catch (const PKCS11Error& error) {
            Log::debug("  ⚠️ Data object " + std::to_string(handle) + " could not be read: " + error.what());
        }
    }
    return objects;
}

std::vector<Certificate> certificates(PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_ULONG maxObjects)
{
    std::vector<Certificate> result;
    for (const CK_OBJECT_HANDLE handle : find(manager, session, CKO_CERTIFICATE, maxObjects)) {
        // No catch here: a failed read of any one certificate ends the whole listing with that
        // error.
        if (auto read = valueAnd(manager, session, handle, CKA_ID))
            result.push_back({ handle, std::move(read->other), std::move(read->value) });
    }
    return result;
}

Bytes withoutLeadingZeros(Bytes number)
{
    // Example: {0x00, 0x00, 0xC3} becomes {0xC3}; an all-zero input becomes empty.
    const auto first = std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b != 0; });
    number.erase(number.begin(), first);
    return number;
}

std::optional<Bytes> rsaModulusOfCertificate(const Bytes& certificateDER)
{
    const unsigned char* cursor = certificateDER.data();
    X509Handle certificate(d2i_X509(nullptr, &cursor, long(certificateDER.size())));
    if (!certificate)
        return std::nullopt;
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return std::nullopt;
    BIGNUM* modulus = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) != 1)
        return std::nullopt;
    // BN_bn2bin writes the minimal big-endian form, already without leading zeros, so the result
    // compares equal to keyModulus' output for the same key.
    Bytes bytes(std::size_t(BN_num_bytes(modulus)));
    BN_bn2bin(modulus, bytes.data());
    // EVP_PKEY_get_bn_param hands back a newly allocated BIGNUM that this function must free.
    BN_free(modulus);
    return bytes;
}

std::optional<Bytes> keyModulus(PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
{
    try {
        PKCS11AttributeMap values = manager.getObjectAttributes(session, key, { CKA_MODULUS });
        if (const auto modulus = values.find(CKA_MODULUS); modulus != values.end()) {
            Bytes number = withoutLeadingZeros(std::move(modulus->second));
            // A modulus made only of zero bytes is treated like a missing one.
            if (!number.empty())
                return number;
        }
    } catch (const PKCS11Error&) {
    }
    return std::nullopt;
}

std::optional<OpenedPFX> openPFX(
    SigningService& software, const Bytes& pfxData, const std::vector<std::string>& passwords)
{
    // Every password in-process first: a run of the openssl program costs more than all of them.
    for (const bool withProgram : { false, true }) {
        for (const std::string& password : passwords) {
            OpenedPFX opened = software.openPFX(pfxData, password, withProgram);
            if (!opened.certificate.empty())
                return opened;
        }
    }
    return std::nullopt;
}

std::vector<std::string> keptPFXPasswords(const std::vector<std::string>& first)
{
    std::vector<std::string> passwords;
    const auto add = [&](const std::string& password) {
        // The linear search keeps a duplicate at its first position, so passwords stay in order of
        // first appearance.
        if (std::find(passwords.begin(), passwords.end(), password) == passwords.end())
            passwords.push_back(password);
    };
    for (const std::string& password : first)
        add(password);
    for (const std::string& password : StoredPFXPasswords::parse(AppConfig::storedPFXPasswords())) {
        if (!password.empty())
            add(password);
    }
    // The empty password goes last, unless `first` already held it, in which case it stays where
    // it first appeared.
    add(std::string());
    return passwords;
}

} // namespace orvo::TokenObjects
