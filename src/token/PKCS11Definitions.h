// The part of the PKCS#11 (Cryptoki v2.40) C interface the agent uses: scalar types, constants,
// the records that cross the module boundary and the function list, with the standard's C layout
// on 64-bit Linux.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvo
{

// The standard's scalars are C `unsigned long` (64 bits here) and `unsigned char`.
using CK_ULONG = unsigned long;
using CK_BYTE = unsigned char;
using CK_CHAR = unsigned char;
using CK_UTF8CHAR = unsigned char;
using CK_BBOOL = unsigned char;
using CK_RV = CK_ULONG;
using CK_FLAGS = CK_ULONG;
using CK_SLOT_ID = CK_ULONG;
using CK_SESSION_HANDLE = CK_ULONG;
using CK_OBJECT_HANDLE = CK_ULONG;
using CK_OBJECT_CLASS = CK_ULONG;
using CK_ATTRIBUTE_TYPE = CK_ULONG;
using CK_MECHANISM_TYPE = CK_ULONG;
using CK_USER_TYPE = CK_ULONG;
using CK_STATE = CK_ULONG;
using CK_NOTIFICATION = CK_ULONG;
using CK_CERTIFICATE_TYPE = CK_ULONG;
using CK_KEY_TYPE = CK_ULONG;

// Every record layout and offset asserted below depends on an 8-byte CK_ULONG, as on 64-bit Linux
// where unsigned long is 64 bits; a build where it is 4 bytes stops here instead of passing
// misaligned records to the module.
static_assert(sizeof(CK_ULONG) == 8, "the records below assume a 64-bit platform");

// A CK_BBOOL is a single byte, so a boolean attribute carries a value length of 1, not
// sizeof(bool) or sizeof(CK_ULONG).
inline constexpr CK_BBOOL CK_TRUE = 1;
inline constexpr CK_BBOOL CK_FALSE = 0;
// Length a module reports for a value it cannot deliver.
inline constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~CK_ULONG { 0 };

// Return values.
inline constexpr CK_RV CKR_OK = 0x0;
// Codes are not listed in numeric order; PKCS11Error::describeError names some of them,
// tokenTrouble and endsLogin group others, and any code none of them knows is shown as bare hex.
inline constexpr CK_RV CKR_GENERAL_ERROR = 0x5;
inline constexpr CK_RV CKR_FUNCTION_FAILED = 0x6;
inline constexpr CK_RV CKR_ARGUMENTS_BAD = 0x7;
inline constexpr CK_RV CKR_ATTRIBUTE_SENSITIVE = 0x11;
inline constexpr CK_RV CKR_ATTRIBUTE_TYPE_INVALID = 0x12;
inline constexpr CK_RV CKR_DEVICE_ERROR = 0x30;
inline constexpr CK_RV CKR_DEVICE_MEMORY = 0x31;
inline constexpr CK_RV CKR_DEVICE_REMOVED = 0x32;
inline constexpr CK_RV CKR_FUNCTION_NOT_SUPPORTED = 0x54;
inline constexpr CK_RV CKR_KEY_HANDLE_INVALID = 0x60;
inline constexpr CK_RV CKR_KEY_TYPE_INCONSISTENT = 0x63;
inline constexpr CK_RV CKR_MECHANISM_INVALID = 0x70;
inline constexpr CK_RV CKR_OPERATION_ACTIVE = 0x90;
inline constexpr CK_RV CKR_OBJECT_HANDLE_INVALID = 0x82;
inline constexpr CK_RV CKR_PIN_INCORRECT = 0xA0;
inline constexpr CK_RV CKR_PIN_INVALID = 0xA1;
inline constexpr CK_RV CKR_PIN_LEN_RANGE = 0xA2;
inline constexpr CK_RV CKR_PIN_EXPIRED = 0xA3;
inline constexpr CK_RV CKR_PIN_LOCKED = 0xA4;
inline constexpr CK_RV CKR_SESSION_CLOSED = 0xB0;
inline constexpr CK_RV CKR_SESSION_HANDLE_INVALID = 0xB3;
inline constexpr CK_RV CKR_SIGNATURE_INVALID = 0xC0;
inline constexpr CK_RV CKR_SIGNATURE_LEN_RANGE = 0xC1;
inline constexpr CK_RV CKR_SLOT_ID_INVALID = 0x3;
inline constexpr CK_RV CKR_TOKEN_NOT_PRESENT = 0xE0;
inline constexpr CK_RV CKR_USER_ALREADY_LOGGED_IN = 0x100;
inline constexpr CK_RV CKR_USER_NOT_LOGGED_IN = 0x101;
inline constexpr CK_RV CKR_USER_PIN_NOT_INITIALIZED = 0x102;
// Returned when a caller's output buffer is shorter than the value the module has to write into
// it.
inline constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x150;
inline constexpr CK_RV CKR_CRYPTOKI_NOT_INITIALIZED = 0x190;
inline constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191;

// Flags.
inline constexpr CK_FLAGS CKF_TOKEN_PRESENT = 0x1;
// Slot flags and session flags share bit values: 0x2 is CKF_REMOVABLE_DEVICE in a slot's flags but
// CKF_RW_SESSION when a session is opened, so a flag means something only against the field it was
// read from.
inline constexpr CK_FLAGS CKF_REMOVABLE_DEVICE = 0x2;
inline constexpr CK_FLAGS CKF_HW_SLOT = 0x4;
// Under the standard, C_OpenSession needs CKF_SERIAL_SESSION in every call; CKF_RW_SESSION is
// added for sessions that create or destroy objects.
inline constexpr CK_FLAGS CKF_RW_SESSION = 0x2;
inline constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x4;
// Of a token's flags: whether it was initialised (a slot's spare token is not, and holds nothing a
// user has), and how near its user PIN is to being locked.
inline constexpr CK_FLAGS CKF_TOKEN_INITIALIZED = 0x400;
// Each of these is a separate bit, so a caller tests each one on its own; CKF_USER_PIN_LOCKED is
// the state that CKR_PIN_LOCKED reports on a login.
inline constexpr CK_FLAGS CKF_USER_PIN_COUNT_LOW = 0x10000;
inline constexpr CK_FLAGS CKF_USER_PIN_FINAL_TRY = 0x20000;
inline constexpr CK_FLAGS CKF_USER_PIN_LOCKED = 0x40000;

// Object classes.
inline constexpr CK_OBJECT_CLASS CKO_DATA = 0;
inline constexpr CK_OBJECT_CLASS CKO_CERTIFICATE = 1;
inline constexpr CK_OBJECT_CLASS CKO_PUBLIC_KEY = 2;
inline constexpr CK_OBJECT_CLASS CKO_PRIVATE_KEY = 3;
inline constexpr CK_OBJECT_CLASS CKO_SECRET_KEY = 4;

// Attribute types.
inline constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x0;
inline constexpr CK_ATTRIBUTE_TYPE CKA_TOKEN = 0x1;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE = 0x2;
inline constexpr CK_ATTRIBUTE_TYPE CKA_LABEL = 0x3;
inline constexpr CK_ATTRIBUTE_TYPE CKA_APPLICATION = 0x10;
// For a data object CKA_VALUE holds the stored bytes that findDataObject returns; a key marked
// CKA_SENSITIVE withholds it, and the module answers CKR_ATTRIBUTE_SENSITIVE.
inline constexpr CK_ATTRIBUTE_TYPE CKA_VALUE = 0x11;
inline constexpr CK_ATTRIBUTE_TYPE CKA_CERTIFICATE_TYPE = 0x80;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ISSUER = 0x81;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SERIAL_NUMBER = 0x82;
inline constexpr CK_ATTRIBUTE_TYPE CKA_KEY_TYPE = 0x100;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SUBJECT = 0x101;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ID = 0x102;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SENSITIVE = 0x103;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ENCRYPT = 0x104;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DECRYPT = 0x105;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SIGN = 0x108;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VERIFY = 0x10A;
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS = 0x120;
// CKA_MODULUS_BITS is a CK_ULONG (8 bytes here), while CKA_MODULUS and CKA_PUBLIC_EXPONENT are
// big-endian byte strings.
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS_BITS = 0x121;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PUBLIC_EXPONENT = 0x122;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EXTRACTABLE = 0x162;
// With CKA_MODIFIABLE false a created object is read-only; createDataObject sets it from its
// isModifiable argument.
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODIFIABLE = 0x170;

inline constexpr CK_CERTIFICATE_TYPE CKC_X_509 = 0;
inline constexpr CK_KEY_TYPE CKK_RSA = 0;

// Mechanisms.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_KEY_PAIR_GEN = 0x0;
// CKM_RSA_PKCS and CKM_ECDSA sign the given bytes as they are, so the caller hashes them first
// (and, for RSA, wraps the digest in its DigestInfo); the SHA-named mechanisms do the hashing
// inside the token.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x1;
inline constexpr CK_MECHANISM_TYPE CKM_SHA1_RSA_PKCS = 0x6;
inline constexpr CK_MECHANISM_TYPE CKM_SHA256_RSA_PKCS = 0x40;
inline constexpr CK_MECHANISM_TYPE CKM_SHA384_RSA_PKCS = 0x41;
inline constexpr CK_MECHANISM_TYPE CKM_SHA512_RSA_PKCS = 0x42;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA = 0x1041;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA1 = 0x1042;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA256 = 0x1044;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA384 = 0x1045;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA512 = 0x1046;

inline constexpr CK_USER_TYPE CKU_SO = 0;
inline constexpr CK_USER_TYPE CKU_USER = 1;

// The state that C_GetSessionInfo reports and sessionState returns: the USER_FUNCTIONS states mean
// the user is logged in, the PUBLIC ones that nobody is.
inline constexpr CK_STATE CKS_RO_PUBLIC_SESSION = 0;
inline constexpr CK_STATE CKS_RO_USER_FUNCTIONS = 1;
inline constexpr CK_STATE CKS_RW_PUBLIC_SESSION = 2;
inline constexpr CK_STATE CKS_RW_USER_FUNCTIONS = 3;
inline constexpr CK_STATE CKS_RW_SO_FUNCTIONS = 4;

// Two one-byte fields, so it adds 2 bytes to a record and brings no alignment of its own.
struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
};

// Text fields are fixed-width and, under the standard, padded with spaces rather than
// NUL-terminated, so they have to be read by length and trimmed.
struct CK_SLOT_INFO {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
};

struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    CK_FLAGS flags;
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    CK_CHAR utcTime[16];
};

struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    CK_STATE state;
    CK_FLAGS flags;
    CK_ULONG ulDeviceError;
};

// A caller sets pValue to null to learn a value's length in ulValueLen, then passes a buffer of
// that length; a value the module cannot deliver comes back with CK_UNAVAILABLE_INFORMATION as its
// length.
struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    void* pValue;
    CK_ULONG ulValueLen;
};

// A mechanism without parameters is passed with pParameter null and ulParameterLen 0.
struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    void* pParameter;
    CK_ULONG ulParameterLen;
};

// Passed by address to C_Initialize, whose signature here takes a void*; the four mutex callbacks
// are kept as untyped addresses.
struct CK_C_INITIALIZE_ARGS {
    void* CreateMutex;
    void* DestroyMutex;
    void* LockMutex;
    void* UnlockMutex;
    CK_FLAGS flags;
    void* pReserved;
};

// Version pair, then the 68 entry points of the v2.x list in the standard's order. An entry is
// an untyped address: callers convert it to the signature below.
inline constexpr std::size_t CK_FUNCTION_LIST_ENTRIES = 68;
// Read through the pointer that C_GetFunctionList hands back; the table belongs to the module, not
// to the caller.
struct CK_FUNCTION_LIST {
    CK_VERSION version;
    void* entries[CK_FUNCTION_LIST_ENTRIES];
};

// The 2-byte version is followed by 6 bytes of padding so that the pointers start at 8; C_Sign,
// index 43, therefore lies 8 + 8*43 = 352 bytes in, and the whole list takes 8 + 68*8 = 552 bytes.
static_assert(offsetof(CK_FUNCTION_LIST, entries) == 8, "entry i lies 8 + 8*i bytes into the list");
// 64 + 32 = 96 bytes of text, flags at 96..104, the two versions at 104..108, then 4 bytes of
// padding up to a multiple of 8: 112.
static_assert(sizeof(CK_SLOT_INFO) == 112);
// 96 bytes of text, flags at 96, ten counters at 104..184, two versions at 184..188, utcTime at
// 188..204, padded to 208.
static_assert(sizeof(CK_TOKEN_INFO) == 208);
// Type, pointer and length at 8 bytes each; a template is an array of these passed together with
// its count.
static_assert(sizeof(CK_ATTRIBUTE) == 24);

// Indices into CK_FUNCTION_LIST::entries.
namespace FunctionIndex
{
// Each index is the entry's position in the standard's list and must not be renumbered: a wrong
// index calls a different function through the wrong signature.
inline constexpr std::size_t C_Initialize = 0;
inline constexpr std::size_t C_Finalize = 1;
inline constexpr std::size_t C_GetInfo = 2;
inline constexpr std::size_t C_GetFunctionList = 3;
inline constexpr std::size_t C_GetSlotList = 4;
inline constexpr std::size_t C_GetSlotInfo = 5;
inline constexpr std::size_t C_GetTokenInfo = 6;
inline constexpr std::size_t C_GetMechanismList = 7;
inline constexpr std::size_t C_GetMechanismInfo = 8;
inline constexpr std::size_t C_InitToken = 9;
inline constexpr std::size_t C_InitPIN = 10;
inline constexpr std::size_t C_SetPIN = 11;
inline constexpr std::size_t C_OpenSession = 12;
inline constexpr std::size_t C_CloseSession = 13;
inline constexpr std::size_t C_CloseAllSessions = 14;
inline constexpr std::size_t C_GetSessionInfo = 15;
inline constexpr std::size_t C_GetOperationState = 16;
inline constexpr std::size_t C_SetOperationState = 17;
inline constexpr std::size_t C_Login = 18;
inline constexpr std::size_t C_Logout = 19;
inline constexpr std::size_t C_CreateObject = 20;
inline constexpr std::size_t C_CopyObject = 21;
inline constexpr std::size_t C_DestroyObject = 22;
inline constexpr std::size_t C_GetObjectSize = 23;
inline constexpr std::size_t C_GetAttributeValue = 24;
inline constexpr std::size_t C_SetAttributeValue = 25;
inline constexpr std::size_t C_FindObjectsInit = 26;
inline constexpr std::size_t C_FindObjects = 27;
inline constexpr std::size_t C_FindObjectsFinal = 28;
inline constexpr std::size_t C_EncryptInit = 29;
// Indices between the named ones belong to entry points the agent does not call; the named ones
// keep their standard positions, so C_DecryptInit is 33, four after C_EncryptInit.
inline constexpr std::size_t C_DecryptInit = 33;
inline constexpr std::size_t C_DigestInit = 37;
inline constexpr std::size_t C_SignInit = 42;
inline constexpr std::size_t C_Sign = 43;
inline constexpr std::size_t C_SignUpdate = 44;
inline constexpr std::size_t C_SignFinal = 45;
inline constexpr std::size_t C_SignRecoverInit = 46;
inline constexpr std::size_t C_SignRecover = 47;
inline constexpr std::size_t C_VerifyInit = 48;
inline constexpr std::size_t C_Verify = 49;
inline constexpr std::size_t C_VerifyUpdate = 50;
inline constexpr std::size_t C_VerifyFinal = 51;
inline constexpr std::size_t C_VerifyRecoverInit = 52;
inline constexpr std::size_t C_VerifyRecover = 53;
inline constexpr std::size_t C_GenerateKey = 58;
inline constexpr std::size_t C_GenerateKeyPair = 59;
inline constexpr std::size_t C_SeedRandom = 63;
inline constexpr std::size_t C_GenerateRandom = 64;
inline constexpr std::size_t C_GetFunctionStatus = 65;
inline constexpr std::size_t C_CancelFunction = 66;
inline constexpr std::size_t C_WaitForSlotEvent = 67;
} // namespace FunctionIndex

// C signatures of the entry points the agent calls.
extern "C" {
using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE, CK_NOTIFICATION, void*);
using CK_C_GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST**);
using CK_C_Initialize = CK_RV (*)(void*);
using CK_C_Finalize = CK_RV (*)(void*);
using CK_C_GetSlotList = CK_RV (*)(CK_BBOOL, CK_SLOT_ID*, CK_ULONG*);
using CK_C_GetSlotInfo = CK_RV (*)(CK_SLOT_ID, CK_SLOT_INFO*);
using CK_C_GetTokenInfo = CK_RV (*)(CK_SLOT_ID, CK_TOKEN_INFO*);
using CK_C_SetPIN = CK_RV (*)(CK_SESSION_HANDLE, CK_UTF8CHAR*, CK_ULONG, CK_UTF8CHAR*, CK_ULONG);
using CK_C_OpenSession = CK_RV (*)(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE*);
using CK_C_CloseSession = CK_RV (*)(CK_SESSION_HANDLE);
using CK_C_GetSessionInfo = CK_RV (*)(CK_SESSION_HANDLE, CK_SESSION_INFO*);
using CK_C_Login = CK_RV (*)(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG);
using CK_C_Logout = CK_RV (*)(CK_SESSION_HANDLE);
using CK_C_CreateObject = CK_RV (*)(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*);
using CK_C_DestroyObject = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
using CK_C_GetAttributeValue = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG);
using CK_C_FindObjectsInit = CK_RV (*)(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG);
using CK_C_FindObjects = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG*);
using CK_C_FindObjectsFinal = CK_RV (*)(CK_SESSION_HANDLE);
using CK_C_SignInit = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE);
using CK_C_Sign = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
using CK_C_VerifyInit = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE);
using CK_C_Verify = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG);
using CK_C_GenerateKeyPair = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_ATTRIBUTE*,
    CK_ULONG, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*);
}

} // namespace orvo
