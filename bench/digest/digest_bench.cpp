// SHA-256 and MD5 of 1 MiB buffers: our code against OpenSSL's EVP digests.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "digest.h"

namespace {

// Times five digest runs over the same 1 MiB of pseudo-random bytes, so their throughput figures
// compare directly. The runners fetch the shared buffer before the timed loop, hash it once per
// iteration and report iterations times buffer size as bytes processed. Which SHA-256 code our
// library uses is a setting inside that library, so runOurSha selects it before its loop and puts
// Automatic back afterwards.
constexpr size_t kBuffer = 1u << 20;

// Filled on the first call and then shared; the fixed seed gives the same bytes in every run of
// the program.
const std::vector<uint8_t> &buffer() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(kBuffer);
        std::mt19937_64 rng(1);
        for (auto &b : v) b = uint8_t(rng());
        return v;
    }();
    return data;
}

void runOurSha(benchmark::State &state, wbdigest::Sha256Engine engine) {
    // A refused engine skips the benchmark with an error, so no figure is reported for another
    // engine's code.
    if (!wbdigest::setSha256Engine(engine)) {
        state.SkipWithError("no SHA extensions on this CPU");
        return;
    }
    const auto &data = buffer();
    uint8_t digest[32];
    for (auto _ : state) {
        wbdigest::sha256(data.data(), data.size(), digest);
        // Keeps the compiler from dropping a digest that nothing else reads.
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    wbdigest::setSha256Engine(wbdigest::Sha256Engine::Automatic);
}

void BM_Sha256_Ours(benchmark::State &state) { runOurSha(state, wbdigest::Sha256Engine::Automatic); }
void BM_Sha256_OursPortable(benchmark::State &state) {
    runOurSha(state, wbdigest::Sha256Engine::Portable);
}

void runOpenssl(benchmark::State &state, const EVP_MD *md) {
    const auto &data = buffer();
    // One context serves all iterations, since EVP_DigestInit_ex starts it afresh; its allocation
    // stays outside the timing.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &n);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Sha256_OpenSSL(benchmark::State &state) { runOpenssl(state, EVP_sha256()); }

void BM_Md5_Ours(benchmark::State &state) {
    const auto &data = buffer();
    uint8_t digest[16];
    for (auto _ : state) {
        wbdigest::md5(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Md5_OpenSSL(benchmark::State &state) { runOpenssl(state, EVP_md5()); }

}  // namespace

BENCHMARK(BM_Sha256_Ours);
BENCHMARK(BM_Sha256_OpenSSL);
BENCHMARK(BM_Sha256_OursPortable);
BENCHMARK(BM_Md5_Ours);
BENCHMARK(BM_Md5_OpenSSL);

BENCHMARK_MAIN();
