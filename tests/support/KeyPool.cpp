#include "support/KeyPool.h"

#include "support/BuildLocations.h"
#include "support/Process.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace orvo::test
{

std::filesystem::path pooledRSAKey(int bits)
{
    static std::mutex mutex;
    static std::map<int, int> handedOut;
    const std::lock_guard lock(mutex);
    const std::filesystem::path folder = ORVO_TEST_KEY_POOL_DIR;
    const std::string name = "rsa" + std::to_string(bits) + "-" + std::to_string(handedOut[bits]++) + ".pem";
    const std::filesystem::path key = folder / name;
    if (std::filesystem::exists(key))
        return key;
    std::filesystem::create_directories(folder);
    // Written under a name of this process and linked into place whole: of processes that make
    // the same key at once, the first link wins and the others use its key.
    const std::filesystem::path made = folder / (name + "." + std::to_string(::getpid()) + ".new");
    const ProcessResult result = runProcess({ "/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
        "rsa_keygen_bits:" + std::to_string(bits), "-out", made.string() });
    if (result.exitCode != 0)
        throw std::runtime_error("openssl genpkey: " + result.err);
    const int linked = ::link(made.c_str(), key.c_str());
    const int error = errno;
    std::filesystem::remove(made);
    if (linked != 0 && error != EEXIST)
        throw std::system_error(error, std::generic_category(), "pooling " + key.string());
    return key;
}

} // namespace orvo::test
