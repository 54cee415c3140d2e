// encryptBlock and decryptBlock on 512 KiB blocks of random, text and zero
// data, on one thread and on every core. Beside each figure: the single-core
// limit measured in the same run from its stages alone, and the ratio per core.
//
//   encrypt limit = 1 / (1/Z + 1/A + 2/S)   Z zlib compress (default level),
//                                           A AES-256-CBC encrypt, S SHA-256
//   decrypt limit = 1 / (1/I + 1/D)         I zlib uncompress, D AES-256-CBC decrypt
//                   (D alone for data that is stored uncompressed)
//
// Rates are in MB/s (10^6 bytes of plaintext per second).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/runtime/Sha256.h"

namespace {

using nimbora::kBlockSize;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

enum Kind { kRandom, kText, kZero, kKinds };
const char* const kKindNames[kKinds] = {"random", "text", "zero"};

Bytes makeData(Kind kind) {
    Bytes data(kBlockSize, 0);
    std::mt19937_64 generator(42);
    if (kind == kRandom) {
        for (auto& byte : data) byte = static_cast<std::uint8_t>(generator());
    } else if (kind == kText) {
        static const char* const words[] = {"the",     "block", "store", "keeps",  "encrypted",
                                            "content", "of",    "every", "file",   "and",
                                            "folder",  "in",    "small", "chunks", "while",
                                            "uploads", "run",   "in",    "the",    "background."};
        std::size_t pos = 0;
        while (pos < data.size()) {
            const char* word = words[generator() % std::size(words)];
            for (const char* c = word; *c != '\0' && pos < data.size(); ++c)
                data[pos++] = static_cast<std::uint8_t>(*c);
            if (pos < data.size()) data[pos++] = (generator() % 12 == 0) ? '\n' : ' ';
        }
    }
    return data;
}

const Bytes& blockData(Kind kind) {
    static const std::vector<Bytes> data = {makeData(kRandom), makeData(kText), makeData(kZero)};
    return data[kind];
}

// MB/s of `step` over `bytes` bytes per call, single-threaded, for about `seconds`.
double measure(std::size_t bytes, const std::function<void()>& step, double seconds = 0.1) {
    std::uint64_t calls = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        step();
        ++calls;
        elapsed = Clock::now() - start;
    } while (elapsed.count() < seconds || calls < 3);
    return static_cast<double>(calls * bytes) / elapsed.count() / 1e6;
}

struct Limits {
    double compress[kKinds] = {};
    double inflate[kKinds] = {};
    bool stored[kKinds] = {};  // stored uncompressed: decryption does not inflate
    double aesEncrypt = 0;
    double aesDecrypt = 0;
    double sha = 0;

    double encrypt(Kind kind) const { return 1.0 / (1.0 / compress[kind] + 1.0 / aesEncrypt + 2.0 / sha); }
    double decrypt(Kind kind) const {
        return 1.0 / ((stored[kind] ? 0.0 : 1.0 / inflate[kind]) + 1.0 / aesDecrypt);
    }
};

Limits measureLimits();

// Checked and measured once, before the first benchmark starts its clock.
const Limits& limits() {
    static const Limits measured = measureLimits();
    return measured;
}

void aesPass(bool encrypt, const Bytes& in, Bytes& out) {
    static const std::uint8_t key[32] = {1}, iv[16] = {2};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
}

bool roundTripsAreExact();

Limits measureLimits() {
    // A wrong result fails the run.
    if (!roundTripsAreExact()) std::abort();
    Limits measured;
    for (int k = 0; k < kKinds; ++k) {
        const Bytes& data = blockData(static_cast<Kind>(k));
        Bytes packed(compressBound(data.size()));
        uLongf packedSize = packed.size();
        measured.compress[k] = measure(data.size(), [&] {
            packedSize = packed.size();
            compress(packed.data(), &packedSize, data.data(), data.size());
        });
        measured.stored[k] = packedSize > data.size();
        Bytes unpacked(data.size());
        measured.inflate[k] = measure(data.size(), [&] {
            uLongf size = unpacked.size();
            uncompress(unpacked.data(), &size, packed.data(), packedSize);
        });
    }
    const Bytes& data = blockData(kRandom);
    Bytes out(data.size());
    measured.aesEncrypt = measure(data.size(), [&] { aesPass(true, data, out); });
    measured.aesDecrypt = measure(data.size(), [&] { aesPass(false, data, out); });
    measured.sha = measure(data.size(), [&] { benchmark::DoNotOptimize(nimbora::sha256Digest(data)); });

    std::printf("Single-core limits (MB/s): AES-256-CBC encrypt %.0f, decrypt %.0f, SHA-256 %.0f\n",
                measured.aesEncrypt, measured.aesDecrypt, measured.sha);
    for (int k = 0; k < kKinds; ++k) {
        std::printf("  %-6s zlib compress %.0f, uncompress %.0f -> encrypt limit %.0f, decrypt limit %.0f\n",
                    kKindNames[k], measured.compress[k], measured.inflate[k],
                    measured.encrypt(static_cast<Kind>(k)), measured.decrypt(static_cast<Kind>(k)));
    }
    std::fflush(stdout);
    return measured;
}

// Times one thread's own work: from the start of its first iteration (after
// the threads' start barrier) to the end of its last, so the wait at the end
// barrier for the slowest thread is not counted.
class LoopTimer {
  public:
    // At the start of an iteration.
    void tick() {
        if (!started_) start_ = Clock::now(), started_ = true;
    }
    // At the end of an iteration.
    void tock() { end_ = Clock::now(); }
    double seconds() const { return std::chrono::duration<double>(end_ - start_).count(); }

  private:
    Clock::time_point start_;
    Clock::time_point end_;
    bool started_ = false;
};

// This thread's rate and its share of the single-core limit; summed (MBps) or
// averaged (limit, ratio) over the threads.
void report(benchmark::State& state, const LoopTimer& timer, double limit) {
    const double rate = static_cast<double>(state.iterations()) * kBlockSize / timer.seconds() / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlockSize));
    state.counters["MBps"] = benchmark::Counter(rate);
    state.counters["limit_MBps"] = benchmark::Counter(limit, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] = benchmark::Counter(rate / limit, benchmark::Counter::kAvgThreads);
}

void BM_EncryptBlock(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const Bytes& data = blockData(kind);
    const double limit = limits().encrypt(kind);
    state.SetLabel(kKindNames[kind]);
    LoopTimer timer;
    for (auto _ : state) {
        timer.tick();
        auto block = nimbora::encryptBlock(data.data(), data.size());
        benchmark::DoNotOptimize(block.get());
        block.reset();
        timer.tock();
    }
    report(state, timer, limit);
}

void BM_DecryptBlock(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const Bytes& data = blockData(kind);
    const double limit = limits().decrypt(kind);
    state.SetLabel(kKindNames[kind]);
    const auto block = nimbora::encryptBlock(data.data(), data.size());
    LoopTimer timer;
    for (auto _ : state) {
        timer.tick();
        auto plain =
            nimbora::decryptBlock(block->keypair.key, block->ciphertext.get(), block->ciphertextLength);
        if (!plain || plain->length != data.size()) std::abort();  // a wrong result fails the run
        benchmark::DoNotOptimize(plain.get());
        plain.reset();
        timer.tock();
    }
    report(state, timer, limit);
}

bool roundTripsAreExact() {
    for (int k = 0; k < kKinds; ++k) {
        const Bytes& data = blockData(static_cast<Kind>(k));
        const auto block = nimbora::encryptBlock(data.data(), data.size());
        const auto plain =
            nimbora::decryptBlock(block->keypair.key, block->ciphertext.get(), block->ciphertextLength);
        if (!plain || plain->length != data.size() ||
            std::memcmp(plain->data, data.data(), data.size()) != 0) {
            std::fprintf(stderr, "wrong round trip for %s data\n", kKindNames[k]);
            return false;
        }
    }
    return true;
}

BENCHMARK(BM_EncryptBlock)->DenseRange(kRandom, kZero)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_DecryptBlock)->DenseRange(kRandom, kZero)->Threads(1)->ThreadPerCpu()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
