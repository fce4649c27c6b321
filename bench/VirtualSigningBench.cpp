// Virtual-token signatures per second through the whole service path: resolving the row, the
// lockout check, the PIN check and a CMS SignedData with the token's O'z DSt key.
#include "../tests/virtual/TestCA.h" // the tests' certificate authority issues the token's certificate
#include "core/Conversions.h"
#include "crypto/containers/PKCS10CSR.h"
#include "crypto/engine/ghash.h"
#include "platform/SettingsStore.h"
#include "signing/SigningService.h"
#include "store/ActiveSignCertStore.h"
#include "store/LocalPFXStorage.h"
#include "store/PINVerifier.h"
#include "store/SecretSealer.h"
#include "store/VirtualBlockStore.h"
#include "store/VirtualPinExpiryService.h"
#include "virtual/KMSClient.h"
#include "virtual/VirtualTokenService.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <time.h>
#include <unistd.h>

namespace
{

using namespace orvo;

constexpr const char* pin = "Bench-PIN1";

SecretSealer sealer()
{
    std::array<unsigned char, 32> key {};
    key.fill(0x42);
    return SecretSealer(key);
}

// One issued virtual token in a private folder.
struct Bench {
    Bench()
        : folder(std::filesystem::temp_directory_path() / ("orvo-vbench-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(folder);
        SettingsStore::shared().useFile((folder / "settings.ini").string());
        store = std::make_unique<VirtualTokenStore>(folder / "request.db", sealer());
        blocks = std::make_unique<VirtualBlockStore>(folder / "virtual_block.db", nullptr);
        pfx = std::make_unique<LocalPFXStorage>(folder / "pfx_storage.dat", sealer(), "BenchKey9");
        signer = std::make_unique<SigningService>(*pfx);
        service = std::make_unique<VirtualTokenService>(
            VirtualTokenService::Collaborators { *store, *blocks, pinAge, active, *pfx, *signer, kms });

        const auto request = service->createCSR({ "Bench Signer" }, false);
        const auto certificate = ca.issue(*base64Data(request.csr), "0BE4C1");
        auto bind = service->bindIssuedCert(request.container, base64String(certificate), pin);
        serial = QCoro::waitFor(std::move(bind));
    }
    ~Bench()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    test::TestCA ca;
    KMSClient kms;
    VirtualPinExpiryService pinAge { SettingsStore::shared() };
    ActiveSignCertStore active { SettingsStore::shared() };
    std::unique_ptr<VirtualTokenStore> store;
    std::unique_ptr<VirtualBlockStore> blocks;
    std::unique_ptr<LocalPFXStorage> pfx;
    std::unique_ptr<SigningService> signer;
    std::unique_ptr<VirtualTokenService> service;
    std::string serial;
};

Bench& bench()
{
    static Bench instance;
    return instance;
}

void signOnce(Bytes data, bool detached)
{
    auto task = bench().service->sign("", bench().serial, std::string(pin), true, std::move(data), detached);
    const auto outcome = QCoro::waitFor(std::move(task));
    if (outcome.kind != VirtualTokenService::SignOutcome::Kind::success)
        throw std::runtime_error("signing failed: " + outcome.message);
    benchmark::DoNotOptimize(outcome.signedData.data());
}

// The service as a page uses it: one signature per request, the PIN given (after the first, the
// PIN check is answered from memory).
void BM_VirtualTokenSign(benchmark::State& state)
{
    const Bytes data(std::size_t(state.range(0)), 0x5A);
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the loop counts the iterations
        // The request's bytes arrive made: their copy is not the service's cost.
        state.PauseTiming();
        Bytes request = data;
        state.ResumeTiming();
        signOnce(std::move(request), state.range(1) != 0);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["signatures/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VirtualTokenSign)
    ->Args({ 256, 0 })
    ->Args({ 256, 1 })
    ->Args({ 1 << 20, 0 })
    ->Args({ 1 << 20, 1 })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same data signed straight with the token's kept PFX, without the service around it: what
// the service adds is the difference.
void BM_RawPFXSign(benchmark::State& state)
{
    const Bytes data(std::size_t(state.range(0)), 0x5A);
    const bool detached = state.range(1) != 0;
    const std::string thumbprint = bench().store->findByCertSN(bench().serial)->certThumb.value_or("");
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the loop counts the iterations
        const Bytes cms = bench().signer->signCMS(data, detached, thumbprint);
        benchmark::DoNotOptimize(cms.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["signatures/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawPFXSign)
    ->Args({ 256, 0 })
    ->Args({ 256, 1 })
    ->Args({ 1 << 20, 0 })
    ->Args({ 1 << 20, 1 })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double processCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// A 1 MiB signature through the service against the O'z DSt hash of the same 1 MiB, timed in
// turns in one run: "sign_to_hash" is what a signature costs in hashes of its content.
void BM_SignToHashRatio(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const Bytes data(std::size_t(1) << 20, 0x5A);
    const bool detached = state.range(0) != 0;
    Clock::duration hashing {}, signing {};
    // The process's CPU time beside the wall clock: on a busy machine the wall clock of a signature
    // also counts the waits for a core at each hand-over to and from the worker.
    double hashingCpu = 0, signingCpu = 0;
    std::uint8_t digest[32];
    orvo_ghash_ctx ctx;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the loop counts the iterations
        const double cpu0 = processCpuSeconds();
        const auto start = Clock::now();
        orvo_ghash_start(&ctx, ORVO_SBOX_3411_CP_OZDST);
        orvo_ghash_data(&ctx, data.data(), std::uint32_t(data.size()));
        orvo_ghash_finish(&ctx, digest);
        benchmark::DoNotOptimize(digest);
        hashing += Clock::now() - start;
        hashingCpu += processCpuSeconds() - cpu0;
        Bytes request = data; // the request's bytes, made outside the clock
        const double cpu1 = processCpuSeconds();
        const auto signStart = Clock::now();
        signOnce(std::move(request), detached);
        signing += Clock::now() - signStart;
        signingCpu += processCpuSeconds() - cpu1;
    }
    state.counters["hash_ms"] = std::chrono::duration<double, std::milli>(hashing).count() / double(state.iterations());
    state.counters["sign_ms"] = std::chrono::duration<double, std::milli>(signing).count() / double(state.iterations());
    state.counters["sign_to_hash"] = double(signing.count()) / double(hashing.count());
    state.counters["sign_to_hash_cpu"] = signingCpu / hashingCpu;
}
BENCHMARK(BM_SignToHashRatio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The salted PIN verifier on its own: what a first signature after start-up pays once.
void BM_PINVerifierCheck(benchmark::State& state)
{
    const std::string verifier = PINVerifier::make(pin);
    for (auto _ : state) // NOLINT(clang-analyzer-deadcode.DeadStores): the loop counts the iterations
        benchmark::DoNotOptimize(PINVerifier::check(pin, verifier));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PINVerifierCheck)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Issue the token and pay the first (uncached) PIN check before anything is timed.
    signOnce(Bytes(16, 0x5A), true);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
