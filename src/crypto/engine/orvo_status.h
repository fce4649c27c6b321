// Status codes returned by the GOST-family engine functions (0 is success).
#pragma once

#include <cstdint>

using orvo_status = std::uint32_t;

inline constexpr orvo_status ORVO_OK = 0;
inline constexpr orvo_status ORVO_E_NO_MEMORY = 0x8009000E;
inline constexpr orvo_status ORVO_E_BAD_KEY = 0x80090003;
inline constexpr orvo_status ORVO_E_BAD_PUBLIC_KEY = 0x80090015;
inline constexpr orvo_status ORVO_E_BAD_KEYSET_PARAM = 0x8009001F;
inline constexpr orvo_status ORVO_E_INVALID_HANDLE = 0x80090026;
inline constexpr orvo_status ORVO_E_INVALID_PARAMETER = 0x80090027;
inline constexpr orvo_status ORVO_E_BUFFER_TOO_SMALL = 0x80090028;
inline constexpr orvo_status ORVO_E_INTERNAL = 0x8009002D;
// Malformed signature, or data of the wrong length.
inline constexpr orvo_status ORVO_E_BAD_SIGNATURE = 0x80090006;
// Well-formed signature that does not match.
inline constexpr orvo_status ORVO_E_SIGNATURE_MISMATCH = 0x80090032;
