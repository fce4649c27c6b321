// signCMS with a kept RSA-2048 PKCS#12 file against bare RSA-2048 signing of the same data with the
// same key, in one run. The service loads the key once per store revision, as a real signer would;
// the rest of its work (digests, attributes, DER) should cost little next to the RSA operation.
// A 16 MiB content is signed both ways a request can hand it over: read where it is (the CMS is a
// copy of it) and given up (the CMS is built in its buffer); each round makes its content afresh,
// in a buffer mapped on its own as the agent's allocator setting makes it.
#include "signing/CMSBuilder.h"
#include "signing/SigningService.h"
#include "store/LocalPFXStorage.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

namespace
{

using orvo::Bytes;

struct Fixture {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key { EVP_RSA_gen(2048), &EVP_PKEY_free };
    std::filesystem::path folder;
    std::unique_ptr<orvo::LocalPFXStorage> storage;
    std::unique_ptr<orvo::SigningService> service;
    std::string thumbprint;
    Bytes data = Bytes(1024, 0x5A);

    Fixture()
    {
        // As the agent sets it: buffers of a megabyte and more are mapped on their own.
        mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>("Bench Signer"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
        X509_set_pubkey(cert.get(), key.get());
        X509_sign(cert.get(), key.get(), EVP_sha256());
        std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
            PKCS12_create("bench", "bench", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0), &PKCS12_free);
        unsigned char* der = nullptr;
        const int size = i2d_PKCS12(p12.get(), &der);
        const Bytes pfx(der, der + size);
        OPENSSL_free(der);
        unsigned char* certDER = nullptr;
        const int certSize = i2d_X509(cert.get(), &certDER);
        thumbprint = orvo::SigningService::thumbprintOf(Bytes(certDER, certDER + certSize));
        OPENSSL_free(certDER);

        std::string pattern = std::filesystem::temp_directory_path() / "orvo-bench-XXXXXX";
        folder = ::mkdtemp(pattern.data());
        std::array<unsigned char, 32> sealKey {};
        storage = std::make_unique<orvo::LocalPFXStorage>(
            folder / "pfx_storage.dat", orvo::SecretSealer(sealKey), "Lq7vR2pXe");
        storage->storePFX(pfx, "bench", thumbprint, "bench", false, false);
        service = std::make_unique<orvo::SigningService>(*storage);
    }
    ~Fixture()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Fixture& fixture()
{
    static Fixture* made = new Fixture;
    return *made;
}

void BM_SignCMS_KeptRSA2048PFX(benchmark::State& state)
{
    Fixture& f = fixture();
    f.service->signCMS(f.data, false, f.thumbprint); // loads the key
    for (auto _ : state)
        benchmark::DoNotOptimize(f.service->signCMS(f.data, false, f.thumbprint));
    state.SetItemsProcessed(state.iterations());
}

// A request's text as the servers read it: a buffer of its own, with room for the CMS.
Bytes freshContent(std::size_t size)
{
    Bytes content;
    content.reserve(orvo::CMSBuilder::capacityForContent(size));
    content.resize(size, 0x5A);
    return content;
}

void BM_SignCMS_16MiB(benchmark::State& state)
{
    Fixture& f = fixture();
    f.service->signCMS(f.data, false, f.thumbprint); // loads the key
    const bool givenUp = state.range(0) != 0;
    constexpr std::size_t size = 16 * 1024 * 1024;
    for (auto _ : state) {
        Bytes content = freshContent(size);
        Bytes cms = givenUp ? f.service->signCMS(std::move(content), false, f.thumbprint)
                            : f.service->signCMS(content, false, f.thumbprint);
        benchmark::DoNotOptimize(cms.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
    state.SetLabel(givenUp ? "built around the content" : "content copied into the CMS");
}

void BM_RawRSA2048_SHA256(benchmark::State& state)
{
    Fixture& f = fixture();
    Bytes signature(256);
    for (auto _ : state) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_PKEY_CTX* keyContext = nullptr;
        std::size_t size = signature.size();
        EVP_DigestSignInit(context, &keyContext, EVP_sha256(), nullptr, f.key.get());
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING);
        EVP_DigestSign(context, signature.data(), &size, f.data.data(), f.data.size());
        EVP_MD_CTX_free(context);
        benchmark::DoNotOptimize(signature.data());
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_RawRSA2048_SHA256)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SignCMS_KeptRSA2048PFX)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SignCMS_16MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
