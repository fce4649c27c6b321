// The engine generator and the OS random helpers: filled buffers, no repeats, safe under concurrent draws
// and across fork.
#include "EngineTestSupport.h"
#include "crypto/engine/os_random.h"
#include "crypto/engine/rand_lib.h"

#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace orvo::test;

// Four draw functions go through the same checks. The two helpers that return nothing are wrapped
// in lambdas that report the full length, so all four fit the one Draw signature.
TEST(EngineRandom, DrawsFillTheBufferAndDoNotRepeat)
{
    using Draw = std::uint64_t (*)(void*, std::size_t);
    const struct {
        const char* name;
        Draw draw;
    } sources[] = { { "rnd_bytes", orvo_rnd_bytes }, { "rnd_pseudo_bytes", orvo_rnd_pseudo_bytes },
        { "random_bytes",
            [](void* b, std::size_t n) -> std::uint64_t {
                orvo_random_bytes(b, n);
                return n;
            } },
        { "random_bytes_pooled", [](void* b, std::size_t n) -> std::uint64_t {
             orvo_random_bytes_pooled(b, n);
             return n;
         } } };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        std::set<Bytes> seen;
        // The lengths include values below, at and just past 8, odd sizes, and sizes just over 32
        // and 1024, so a final partial block of any size gets written.
        for (const std::size_t length : { 1, 7, 8, 13, 32, 40, 1000, 1025 }) {
            Bytes a(length + 8, 0), b(length + 8, 0);
            EXPECT_EQ(s.draw(a.data(), length), length);
            EXPECT_EQ(s.draw(b.data(), length), length);
            EXPECT_EQ(Bytes(a.end() - 8, a.end()), Bytes(8, 0)); // nothing beyond the length
            // Two honest draws of fewer than 8 bytes can collide; for 1 byte the chance is 1 in
            // 256. Distinctness is therefore only required from 8 bytes up.
            if (length >= 8) {
                EXPECT_NE(a, b);
                EXPECT_TRUE(seen.insert(a).second);
            }
        }
    }
    // A non-zero marker is used because a zero-length draw that wrote a zero byte would be
    // invisible against a zero-filled value.
    std::uint8_t untouched = 0x5A;
    EXPECT_EQ(orvo_rnd_bytes(&untouched, 0), 0u);
    EXPECT_EQ(untouched, 0x5A);
}

TEST(EngineRandom, EmptyAdditionOnlyPrintsItsLine)
{
    // Both additions, the empty one and the 3-byte one, together must put exactly this single line
    // on stdout.
    testing::internal::CaptureStdout();
    orvo_rnd_add(nullptr, 0);
    const Bytes some = randomBytes(3, 4);
    orvo_rnd_add(some.data(), some.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "orvo_rnd_add RETURN ->\n");
}

TEST(EngineRandom, WorksBeforeAndAfterInitialisation)
{
    // Draws before the library is opened come from a generator already keyed from the OS.
    Bytes before(32);
    orvo_rnd_bytes(before.data(), before.size());
    EXPECT_NE(before, Bytes(32, 0));
    // Initialising twice must be harmless, and draws after it must not repeat the bytes drawn
    // before it.
    OrvoRndInitialize();
    OrvoRndInitialize();
    Bytes after(32);
    orvo_rnd_bytes(after.data(), after.size());
    EXPECT_NE(after, before);
    const Bytes extra = randomBytes(13, 1);
    // Once initialised, adding 13 bytes of extra input reports 1.
    EXPECT_EQ(orvo_rnd_add(extra.data(), extra.size()), 1);
    // After deletion, draws must still succeed and fill the buffer.
    OrvoRndDelete();
    orvo_rnd_bytes(after.data(), after.size());
    EXPECT_NE(after, Bytes(32, 0));
}

TEST(EngineRandom, ConcurrentDrawsAllGetDistinctBytes)
{
    // 8 threads each make 200 draws of 40 bytes, 1600 buffers in all. A set of exactly 1600 means
    // no two draws repeated, whether in one thread or across threads.
    constexpr int kThreads = 8, kDraws = 200;
    std::vector<std::vector<Bytes>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDraws; ++i) {
                Bytes b(40);
                orvo_rnd_bytes(b.data(), b.size());
                results[t].push_back(b);
            }
        });
    for (auto& th : threads)
        th.join();
    std::set<Bytes> all;
    for (const auto& r : results)
        for (const auto& b : r)
            all.insert(b);
    EXPECT_EQ(all.size(), std::size_t(kThreads * kDraws));
}

TEST(EngineRandom, PooledBytesAreNotSharedWithAForkedChild)
{
    // A child drawing the parent's pooled bytes would sign with the parent's nonces: the key is lost.
    std::uint8_t warm[32];
    // This fills the pool, so after fork both processes start from a copy of the same undrawn
    // bytes.
    orvo_random_bytes_pooled(warm, sizeof warm); // the pool now holds bytes not yet drawn
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint8_t draw[64];
        orvo_random_bytes_pooled(draw, sizeof draw);
        // The child reports its draw through the pipe. _exit skips the test framework's exit
        // handlers in the child, and exit code 1 marks a short write.
        const bool written = write(fds[1], draw, sizeof draw) == ssize_t(sizeof draw);
        _exit(written ? 0 : 1);
    }
    // The parent closes its write end so that read sees end-of-file once the child exits, instead
    // of blocking forever.
    close(fds[1]);
    Bytes parent(64), fromChild(64);
    // The parent draws the same 64 bytes after fork. If the pool had been copied unchanged, this
    // draw would equal the child's.
    orvo_random_bytes_pooled(parent.data(), parent.size());
    std::size_t got = 0;
    while (got < fromChild.size()) {
        const ssize_t n = read(fds[0], fromChild.data() + got, fromChild.size() - got);
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, fromChild.size());
    EXPECT_NE(parent, fromChild);
}
