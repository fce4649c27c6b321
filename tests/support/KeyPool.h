// RSA keys for the certificates the tests make with openssl. A 2048-bit key costs openssl about a
// third of a second of CPU, and most test processes made several before their first check, in
// both suites. The tests need keys that differ within a process, not fresh ones: the n-th key a
// process asks for is the n-th file of a pool in the build folder, made by the first process that
// needs it and read by the others.
#pragma once

#include <filesystem>

namespace orvo::test
{

// The next pooled key of this process: an unencrypted PKCS#8 PEM file, never handed out twice in
// one process. Throws when openssl cannot make it.
std::filesystem::path pooledRSAKey(int bits = 2048);

} // namespace orvo::test
