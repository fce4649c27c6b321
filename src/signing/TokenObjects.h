// Searches, reads and certificate checks the token signing and certificate services share.
#pragma once

#include "crypto/containers/PFXImport.h"
#include "signing/SigningService.h"
#include "token/PKCS11Manager.h"

#include <optional>
#include <string>
#include <vector>

namespace orvo
{

namespace TokenObjects
{

// A search template holding only the class.
PKCS11Template ofClass(CK_OBJECT_CLASS objectClass);
std::vector<CK_OBJECT_HANDLE> find(
    PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, CK_ULONG maxObjects);

// A data object with a value, its label decoded (TokenLabel::decode; none when undecodable).
struct DataObject {
    CK_OBJECT_HANDLE handle = 0;
    std::optional<std::string> label;
    Bytes value;
};
// The data objects that have a value, at most `maxObjects`, in the module's order. A failed search
// is thrown; an object whose read fails is passed over.
std::vector<DataObject> dataObjects(PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_ULONG maxObjects);

// A certificate object with its value.
struct Certificate {
    CK_OBJECT_HANDLE handle = 0;
    std::optional<Bytes> id;
    Bytes value;
};
// Certificate objects with a value, at most `maxObjects`, in the module's order; errors thrown.
std::vector<Certificate> certificates(PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_ULONG maxObjects);

// The RSA modulus of a certificate's public key, big-endian without leading zero bytes; none for
// another key type or a certificate OpenSSL cannot read.
std::optional<Bytes> rsaModulusOfCertificate(const Bytes& certificateDER);
// A big-endian number without its leading zero bytes.
Bytes withoutLeadingZeros(Bytes number);
// The CKA_MODULUS of a key object, without leading zeros; none when the token does not give it.
std::optional<Bytes> keyModulus(PKCS11Manager& manager, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);

using PFXKeyKind = SigningService::KeyKind;
using OpenedPFX = SigningService::OpenedPFX;

// Tries every password with the in-process reader first and then, for files it cannot read
// (unusual encodings), with openssl. None when no password gives a certificate.
std::optional<OpenedPFX> openPFX(
    SigningService& software, const Bytes& pfxData, const std::vector<std::string>& passwords);

// The passwords tried on PKCS#12 files kept in token data objects, without repeats: `first`
// (in order), then the storedPFXPasswords setting, then the empty password.
std::vector<std::string> keptPFXPasswords(const std::vector<std::string>& first = {});

} // namespace TokenObjects

} // namespace orvo
