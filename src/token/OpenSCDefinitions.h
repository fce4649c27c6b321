// The few calls, constants and structure layouts of OpenSC's card library (libopensc) that the
// agent uses. The library ships without headers and its structures change between releases, so
// every release the agent accepts is listed here with the positions of the members it reads;
// a release not listed is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvo::opensc
{

// Status codes (negative errors; 0 is success).
inline constexpr int SC_SUCCESS = 0;
inline constexpr int SC_ERROR_CARD_NOT_PRESENT = -1104;
inline constexpr int SC_ERROR_CARD_REMOVED = -1105;
inline constexpr int SC_ERROR_CARD_RESET = -1106;
inline constexpr int SC_ERROR_READER_DETACHED = -1114;
inline constexpr int SC_ERROR_NOT_ALLOWED = -1209;
inline constexpr int SC_ERROR_SECURITY_STATUS_NOT_SATISFIED = -1211;
inline constexpr int SC_ERROR_AUTH_METHOD_BLOCKED = -1212;
inline constexpr int SC_ERROR_PIN_CODE_INCORRECT = -1214;
inline constexpr int SC_ERROR_INVALID_ARGUMENTS = -1300;
inline constexpr int SC_ERROR_INVALID_PIN_LENGTH = -1304;
inline constexpr int SC_ERROR_NOT_SUPPORTED = -1408;

// What sc_detect_card_presence answers besides an error: a card is there, and it changed (went
// and came, or was replaced) since the reader was last asked.
inline constexpr int SC_READER_CARD_PRESENT = 0x01;
inline constexpr int SC_READER_CARD_CHANGED = 0x02;

// Object classes and types of the PKCS#15 structure.
inline constexpr unsigned SC_PKCS15_TYPE_PRKEY_RSA = 0x101;
inline constexpr unsigned SC_PKCS15_TYPE_CERT_X509 = 0x401;
inline constexpr unsigned SC_PKCS15_TYPE_AUTH_PIN = 0x601;
// A card whose PKCS#15 structure OpenSC builds from the card's own files (sc_pkcs15_card flags).
inline constexpr unsigned SC_PKCS15_CARD_FLAG_EMULATED = 0x02000000;
// Common object flags.
inline constexpr unsigned SC_PKCS15_CO_FLAG_PRIVATE = 0x01;
// Authentication object types; only PIN objects carry PIN flags.
inline constexpr unsigned SC_PKCS15_PIN_AUTH_TYPE_PIN = 0;
// PIN flags, the bits of the PKCS#15 PinFlags string.
inline constexpr unsigned SC_PKCS15_PIN_FLAG_LOCAL = 0x0002;
inline constexpr unsigned SC_PKCS15_PIN_FLAG_UNBLOCKING_PIN = 0x0040;
inline constexpr unsigned SC_PKCS15_PIN_FLAG_SO_PIN = 0x0080;

// How sc_pkcs15_compute_signature is asked to sign: PKCS#1 v1.5 padding over bytes that are
// already a DigestInfo (the library hashes nothing and adds no prefix).
inline constexpr unsigned long SC_ALGORITHM_RSA_PAD_PKCS1 = 0x00000002;
inline constexpr unsigned long SC_ALGORITHM_RSA_HASH_NONE = 0x00000100;

// The entry points, as the releases below declare them. Every structure is opaque here and read
// only through a Layout.
using GetVersion = const char* (*)();
using EstablishContext = int (*)(void** context, const char* applicationName);
using ReleaseContext = int (*)(void* context);
using DetectReaders = int (*)(void* context);
using GetReaderCount = unsigned (*)(void* context);
using GetReader = void* (*)(void* context, unsigned index);
using DetectCardPresence = int (*)(void* reader);
using ConnectCard = int (*)(void* reader, void** card);
using DisconnectCard = int (*)(void* card);
using Logout = int (*)(void* card);
using Reset = int (*)(void* card, int coldReset);
using PKCS15Bind = int (*)(void* card, void* applicationID, void** pkcs15Card);
using PKCS15Unbind = int (*)(void* pkcs15Card);
using PKCS15GetObjects = int (*)(void* pkcs15Card, unsigned type, void** objects, std::size_t capacity);
using PKCS15VerifyPIN = int (*)(void* pkcs15Card, void* pinObject, const unsigned char* pin, std::size_t length);
// Asks the card for the PIN's tries left (and whether it is verified) into the object's data.
using PKCS15GetPINInfo = int (*)(void* pkcs15Card, void* pinObject);
using PKCS15PINCacheClear = void (*)(void* pkcs15Card);
using PKCS15ReadCertificate
    = int (*)(void* pkcs15Card, const void* certificateInfo, int privateObject, void** certificate);
using PKCS15FreeCertificate = void (*)(void* certificate);
// The last argument (a PKCS#11 mechanism's parameters) is left null: PKCS#1 v1.5 needs none.
using PKCS15ComputeSignature = int (*)(void* pkcs15Card, const void* keyObject, unsigned long algorithmFlags,
    const unsigned char* in, std::size_t inLength, unsigned char* out, std::size_t outLength, void* mechanism);

// Byte positions of the members read, for one release on 64-bit Linux.
struct Layout {
    std::string_view version; // as sc_get_version() answers it

    // sc_reader
    std::size_t readerName; // char*, NUL-terminated
    // sc_pkcs15_object
    std::size_t objectLabel; // char[objectLabelSize], NUL-terminated
    std::size_t objectLabelSize;
    std::size_t objectFlags; // unsigned
    std::size_t objectData; // void*, the type's information record
    // sc_pkcs15_cert_info (an object's data for certificates); sc_pkcs15_prkey_info (a private
    // key's) starts with the same identifier, so the positions serve both
    std::size_t certificateID; // u8[certificateIDSize]
    std::size_t certificateIDSize;
    std::size_t certificateIDLength; // size_t
    // sc_pkcs15_auth_info (an object's data for PIN objects)
    std::size_t authType; // unsigned
    std::size_t pinFlags; // unsigned, of the PIN attributes
    std::size_t pinMinLength; // size_t, of the PIN attributes
    std::size_t pinMaxLength; // size_t, of the PIN attributes
    std::size_t pinTriesLeft; // int, -1 when the card does not tell
    // sc_pkcs15_cert
    std::size_t certificateValue; // u8*, the DER encoding
    std::size_t certificateLength; // size_t
    // sc_pkcs15_card
    std::size_t cardFlags; // unsigned, SC_PKCS15_CARD_FLAG_*
    std::size_t cardTokenInfo; // sc_pkcs15_tokeninfo*
    // sc_pkcs15_tokeninfo: char*, NUL-terminated, each may be null
    std::size_t tokenLabel;
    std::size_t tokenSerialNumber;
    std::size_t tokenManufacturer;
};

// clang-format off
// Positions checked against the release's shared library (the members its own functions read).
inline constexpr Layout knownLayouts[] = {
    { "0.23.0",
      /* readerName */ 32,
      /* objectLabel */ 4, /* objectLabelSize */ 255, /* objectFlags */ 260, /* objectData */ 2712,
      /* certificateID */ 0, /* certificateIDSize */ 255, /* certificateIDLength */ 256,
      /* authType */ 328, /* pinFlags */ 336, /* pinMinLength */ 344, /* pinMaxLength */ 360, /* pinTriesLeft */ 612,
      /* certificateValue */ 80, /* certificateLength */ 88,
      /* cardFlags */ 8, /* cardTokenInfo */ 72,
      /* tokenLabel */ 8, /* tokenSerialNumber */ 16, /* tokenManufacturer */ 24 },
};
// clang-format on

// The layout of a release, or nullptr when the agent does not know it.
inline const Layout* layoutFor(std::string_view version)
{
    for (const auto& layout : knownLayouts) {
        if (layout.version == version)
            return &layout;
    }
    return nullptr;
}

} // namespace orvo::opensc
