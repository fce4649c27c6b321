/*
 * Keeps one process-wide generator state, guarded by cs_RNG: a 32-byte key, an 8-byte value v and
 * an 8-byte result r, filled from orvo_random_bytes on first use. funcX917 steps that state with
 * the GOST block cipher under the AFR S-box, mixing in the current seconds count. orvo_rnd_bytes
 * hands out v eight bytes at a time and steps the state after each, while orvo_rnd_add XORs caller
 * data into v before stepping. Both functions only try the lock. If it is busy, orvo_rnd_bytes
 * reads the OS generator directly and orvo_rnd_add returns 0 without mixing anything in.
 */
#include "crypto/engine/rand_lib.h"

#include "crypto/engine/gost_block.h"
#include "crypto/engine/gost_sbox.h"
#include "crypto/engine/os_random.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace
{

struct X917State {
    std::uint8_t k[32];
    std::uint8_t v[8];
    std::uint8_t r[8];
};

X917State x917RNG {};
std::mutex cs_RNG; // usable before OrvoRndInitialize
// Set after the first seeding, so any entry point that holds the lock seeds lazily even when
// OrvoRndInitialize never ran.
std::atomic<bool> g_seeded { false };
std::atomic<unsigned char> g_fCSisInit { 0 };

void seedLocked()
{
    // The state is keyed from the OS generator only: clock and process data are guessable.
    orvo_random_bytes(&x917RNG, sizeof x917RNG);
    g_seeded.store(true, std::memory_order_release);
}

void seedIfNeededLocked()
{
    if (!g_seeded.load(std::memory_order_acquire))
        seedLocked();
}

void timeBlock(std::uint8_t out[8])
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t seconds = ts.tv_sec;
    std::memcpy(out, &seconds, 8);
}

} // namespace

// Runs in two rounds. The first encrypts the time block, XORs it with v and encrypts the result
// into r. The key then shifts left by 8 bytes, and its last 8 bytes become r XOR the old first 8.
// The second round, under the new key, XORs the encrypted time with r and encrypts that into the
// next v. The caller must hold cs_RNG, since this reads and writes x917RNG.
void funcX917()
{
    // The generator runs the bare block (AFR S-box) rather than the cipher's context API.
    using orvo::engine::encryptWords;
    using orvo::engine::load32;
    using orvo::engine::store32;
    const std::uint32_t* table = orvo_sbox_table(ORVO_SBOX_AFR);
    std::uint32_t key[8];
    const auto setKey = [&key](const std::uint8_t bytes[32]) {
        for (int n = 0; n < 8; ++n)
            key[n] = load32(bytes + 4 * n);
    };
    const auto encrypt = [&table, &key](const std::uint8_t in[8], std::uint8_t out[8]) {
        std::uint32_t n1 = load32(in), n2 = load32(in + 4);
        encryptWords(table, key, n1, n2);
        store32(out, n1);
        store32(out + 4, n2);
    };

    setKey(x917RNG.k);
    std::uint8_t dt[8], i[8], t[8];
    timeBlock(dt);
    encrypt(dt, i);
    for (int n = 0; n < 8; ++n)
        t[n] = i[n] ^ x917RNG.v[n];
    encrypt(t, x917RNG.r);

    std::uint8_t next[32];
    std::memcpy(next, x917RNG.k + 8, 24);
    for (int n = 0; n < 8; ++n)
        next[24 + n] = x917RNG.r[n] ^ x917RNG.k[n];
    std::memcpy(x917RNG.k, next, 32);

    setKey(x917RNG.k);
    timeBlock(dt);
    encrypt(dt, i);
    for (int n = 0; n < 8; ++n)
        t[n] = i[n] ^ x917RNG.r[n];
    encrypt(t, x917RNG.v);

    std::memset(key, 0, sizeof key);
    std::memset(next, 0, sizeof next);
    std::memset(t, 0, sizeof t);
}

void OrvoRndInitialize()
{
    // The flag is checked once without the lock and again under it, so threads making their first
    // call together seed the state only once.
    if (g_fCSisInit.load() == 1)
        return;
    std::lock_guard<std::mutex> lock(cs_RNG);
    if (g_fCSisInit.load() == 1)
        return;
    seedLocked();
    g_fCSisInit.store(1);
}

void OrvoRndDelete()
{
    g_fCSisInit.store(0);
}

std::uint64_t orvo_rnd_bytes(void* buffer, std::size_t length)
{
    // Returns 0 for a null buffer or zero length; otherwise it always reports the full length.
    if (length == 0 || !buffer)
        return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::unique_lock<std::mutex> lock(cs_RNG, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Another thread is stepping the generator: take the bytes from the OS instead.
        orvo_random_bytes(out, length);
        return length;
    }
    seedIfNeededLocked();
    std::size_t done = 0;
    while (done < length) {
        // For length 20 the loop copies 8, 8 and then 4 bytes of v, stepping the state after each
        // copy, so no v is handed out twice.
        const std::size_t n = length - done < 8 ? length - done : 8;
        std::memcpy(out + done, x917RNG.v, n);
        funcX917();
        done += n;
    }
    return length;
}

std::uint64_t orvo_rnd_pseudo_bytes(void* buffer, std::size_t length)
{
    return orvo_rnd_bytes(buffer, length);
}

int orvo_rnd_add(const void* data, std::size_t length)
{
    if (length == 0 || !data) {
        std::printf("orvo_rnd_add RETURN ->\n");
        return 0;
    }
    std::unique_lock<std::mutex> lock(cs_RNG, std::try_to_lock);
    // Returns 0 while another thread holds the generator, and the data is then not mixed in.
    if (!lock.owns_lock())
        return 0;
    seedIfNeededLocked();
    const auto* in = static_cast<const std::uint8_t*>(data);
    for (std::size_t done = 0; done < length;) {
        const std::size_t n = length - done < 8 ? length - done : 8;
        // Each chunk of up to 8 bytes is XORed into the front of v and then stirred by a step. Ten
        // bytes become one chunk of 8 and one of 2.
        for (std::size_t i = 0; i < n; ++i)
            x917RNG.v[i] ^= in[done + i];
        funcX917();
        done += n;
    }
    return 1;
}
