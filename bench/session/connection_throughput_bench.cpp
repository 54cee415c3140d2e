// PUT then GET of 512 KiB blocks through pooled connections over loopback TLS, with 1, 2, 4 and 8
// leases at once, against two servers: the local service, and an in-process C++ sink that speaks
// just enough of the line protocol ("USE-SESSION:", "PUT:", "GET:") to answer from memory. Beside
// them the limit of the same run: a TLS echo of the same bytes (write 512 KiB, read them back)
// through the same transport to an in-process server, with as many connections. The summary
// prints MB/s, each ratio to the echo and the pool sizes reached: the sink's ratio is the
// client's own, the service's adds the service. A second sink, which also checks every PUT's
// block against its id (SHA-256) as the service must, shows what that check alone costs a server
// that does nothing else. A wrong byte or a failed command fails the run; the time never does.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ConnectionPool.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "core/session/SessionState.h"
#include "core/session/TlsStream.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/service/ChallengeLogin.h"
#include "tests/support/service/LocalService.h"
#include "tests/support/service/TlsLineReader.h"

namespace nimbora {
namespace {

using test::TlsLineReader;
using test::writeAllTls;

constexpr std::size_t kBlockSize = 512 * 1024;
constexpr int kBlocksPerThread = 4;  // PUT is idempotent: the service's disk stays bounded

std::atomic<bool> wrongResult{false};

void fail(benchmark::State& state, const char* what) {
    wrongResult = true;
    state.SkipWithError(what);
}

// An in-process TLS server on 127.0.0.1, one thread per connection, each running `serve`.
class TlsTestServer {
  public:
    using Serve = std::function<void(SSL*)>;

    TlsTestServer(const std::string& certificate, const std::string& key, Serve serve)
        : serve_(std::move(serve)) {
        context_.reset(SSL_CTX_new(TLS_server_method()));
        if (!context_ || SSL_CTX_use_certificate_chain_file(context_.get(), certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("test server: cannot load the certificate");
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("test server: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~TlsTestServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            // Pooled connections to this server stay open until their pool goes: end them here.
            std::lock_guard guard(lock_);
            for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& worker : workers_) worker.join();
        ::close(listener_);
    }

    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            {
                std::lock_guard guard(lock_);
                open_.push_back(fd);
            }
            workers_.emplace_back([this, fd] { run(fd); });
        }
    }

    void run(int fd) {
        SSL* ssl = SSL_new(context_.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) serve_(ssl);
        SSL_free(ssl);
        {
            std::lock_guard guard(lock_);
            open_.erase(std::find(open_.begin(), open_.end(), fd));
        }
        ::close(fd);
        ERR_clear_error();
    }

    const Serve serve_;
    TlsContext context_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;  // touched by the acceptor only, joined after it
    std::mutex lock_;
    std::vector<int> open_;  // guarded by lock_: sockets of the running connections
};

// Echoes every byte back.
void echoBytes(SSL* ssl) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0 || SSL_write(ssl, buffer.data(), n) != n) return;
    }
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos) return fields;
        line.remove_prefix(colon + 1);
    }
}

// The server side of "USE-SESSION:", "PUT:" and "GET:" with the blocks kept in memory: as little
// work per byte as a server can do, so that the client's own costs show. With `checkIds` a PUT
// whose block's SHA-256 is not its id is refused, as the service refuses it.
class BlockSink {
  public:
    explicit BlockSink(bool checkIds = false) : checkIds_(checkIds) {}

    void serve(SSL* ssl) {
        TlsLineReader in(ssl, 32768);
        std::string line;
        while (in.line(line)) {
            const std::vector<std::string_view> fields = splitFields(line);
            std::string reply = "ERROR\n";
            if (fields[0] == "USE-SESSION") {
                reply = "OK\n";
            } else if (fields[0] == "PUT" && fields.size() == 4) {
                auto block = std::make_shared<std::string>(std::stoul(std::string(fields[2])), '\0');
                char end = 0;
                if (!in.exactly(block->data(), block->size()) || !in.exactly(&end, 1) || end != '\n') return;
                if (checkIds_ && hexEncodeString(sha256Binary(*block)) != fields[1]) {
                    reply = "ERROR:3\n";
                } else {
                    std::lock_guard guard(lock_);
                    blocks_[std::string(fields[1])] = std::move(block);
                    reply = "OK\n";
                }
            } else if (fields[0] == "GET" && fields.size() == 2) {
                std::shared_ptr<const std::string> block;
                {
                    std::lock_guard guard(lock_);
                    const auto it = blocks_.find(std::string(fields[1]));
                    if (it != blocks_.end()) block = it->second;
                }
                if (block == nullptr) {
                    reply = "NO-DATA\n";
                } else {
                    if (!writeAllTls(ssl, "DATA:" + std::to_string(block->size()) + "\n") ||
                        !writeAllTls(ssl, *block)) {
                        return;
                    }
                    continue;
                }
            }
            if (!writeAllTls(ssl, reply)) return;
        }
    }

  private:
    const bool checkIds_;
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<const std::string>> blocks_;  // guarded by lock_
};

// The service, the client's settings pointing at it, a logged-in session, the echo server, the
// sink and a pool of connections to the sink: made once.
struct Setting {
    test::LocalService service;
    test::ScopedEnvironment environment{service.clientEnvironment()};
    std::unique_ptr<TlsTestServer> echo;
    BlockSink sinkBlocks;
    std::unique_ptr<TlsTestServer> sink;
    std::unique_ptr<ConnectionPool> sinkPool;  // destroyed before the sink it connects to
    BlockSink checkingSinkBlocks{true};
    std::unique_ptr<TlsTestServer> checkingSink;
    std::unique_ptr<ConnectionPool> checkingSinkPool;
    TlsContext clientContext;
    std::vector<std::vector<std::string>> blocks;  // per thread index
    std::vector<std::vector<std::string>> ids;

    Setting() {
        resetNetworkingForTesting();
        {
            ServerConnectionLease lease;
            const test::SeededAccount account = service.seedAccount("bench@example.com", "bench password");
            const std::optional<std::string> session = test::challengeLogin(*lease.get(), account);
            if (!session) throw std::runtime_error("login on the local service failed");
            setSessionId(*session);
        }
        const std::string certificate = service.serverCertificatePath().string();
        const std::string key = service.serverKeyPath().string();
        echo = std::make_unique<TlsTestServer>(certificate, key, echoBytes);
        sink = std::make_unique<TlsTestServer>(certificate, key, [this](SSL* ssl) { sinkBlocks.serve(ssl); });
        const std::string sinkHost = "localhost:" + std::to_string(sink->port());
        sinkPool = std::make_unique<ConnectionPool>(
            [sinkHost] { return std::make_unique<ServerConnection>(sinkHost); });
        checkingSink = std::make_unique<TlsTestServer>(certificate, key,
                                                       [this](SSL* ssl) { checkingSinkBlocks.serve(ssl); });
        const std::string checkingHost = "localhost:" + std::to_string(checkingSink->port());
        checkingSinkPool = std::make_unique<ConnectionPool>(
            [checkingHost] { return std::make_unique<ServerConnection>(checkingHost); });
        std::string error;
        clientContext = makeTlsClientContext(service.caPath().string(), error);
        std::mt19937_64 random(42);
        for (int t = 0; t < 8; ++t) {
            blocks.emplace_back();
            ids.emplace_back();
            for (int b = 0; b < kBlocksPerThread; ++b) {
                std::string block(kBlockSize, '\0');
                for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
                    const std::uint64_t word = random();
                    std::memcpy(&block[i], &word, 8);
                }
                ids.back().push_back(hexEncodeString(sha256Binary(block)));
                blocks.back().push_back(std::move(block));
            }
        }
    }

    ~Setting() {
        sinkPool.reset();
        sink.reset();
        checkingSinkPool.reset();
        checkingSink.reset();
    }
};

// Made on first use, destroyed by main() after the last benchmark, which stops the service and
// removes its folder.
std::unique_ptr<Setting>& settingSlot() {
    static std::unique_ptr<Setting> slot;
    return slot;
}

Setting& setting() {
    static std::mutex making;  // the threads of a benchmark's first run all ask at once
    std::lock_guard guard(making);
    if (!settingSlot()) settingSlot() = std::make_unique<Setting>();
    return *settingSlot();
}

void BM_TlsEcho(benchmark::State& state) {
    Setting& s = setting();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.echo->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string error;
    std::unique_ptr<TlsStream> stream = TlsStream::open(address, s.clientContext.get(), "localhost", error);
    if (!stream) return fail(state, "echo connection failed");
    const std::string& block = s.blocks[static_cast<std::size_t>(state.thread_index())][0];
    std::string back(kBlockSize, '\0');
    for (auto _ : state) {
        std::size_t written = 0;
        std::size_t read = 0;
        // Write and read in turns, so that neither side's buffers fill up.
        while (read < kBlockSize) {
            if (written < kBlockSize) {
                const auto w = stream->write(block.data() + written,
                                             std::min<std::size_t>(64 * 1024, kBlockSize - written));
                if (w.status != TlsStream::IoStatus::kOk) return fail(state, "echo write failed");
                written += w.bytes;
            }
            while (read < written) {
                const auto r = stream->read(back.data() + read, written - read);
                if (r.status != TlsStream::IoStatus::kOk) return fail(state, "echo read failed");
                read += r.bytes;
            }
        }
        if (back != block) return fail(state, "echo returned other bytes");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kBlockSize));
}

// PUT+GET through leases of `pool`.
void putGet(benchmark::State& state, ConnectionPool& pool) {
    Setting& s = setting();
    const auto index = static_cast<std::size_t>(state.thread_index());
    ServerConnectionLease lease(pool);
    ServerConnection* connection = lease.get();
    std::string back;
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string& block = s.blocks[index][next];
        const std::string& id = s.ids[index][next];
        next = (next + 1) % kBlocksPerThread;
        if (!connection->putBlock(id, block, block.size())) return fail(state, "PUT failed");
        if (!connection->getBlock(id, back) || back != block) return fail(state, "GET returned other bytes");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kBlockSize));
    state.counters["pool_size"] =
        benchmark::Counter(static_cast<double>(pool.size()), benchmark::Counter::kAvgThreads);
}

void BM_PutGetSink(benchmark::State& state) {
    putGet(state, *setting().sinkPool);
}

void BM_PutGetCheckingSink(benchmark::State& state) {
    putGet(state, *setting().checkingSinkPool);
}

void BM_PutGetService(benchmark::State& state) {
    putGet(state, ConnectionPool::processPool());
}

BENCHMARK(BM_TlsEcho)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_PutGetSink)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_PutGetCheckingSink)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_PutGetService)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Keeps the throughput of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto bytes = run.counters.find("bytes_per_second");
            if (run.run_type != Run::RT_Iteration || bytes == run.counters.end()) continue;
            const std::pair<std::string, int> key{run.run_name.function_name, run.threads};
            mbPerSecond_[key] = bytes->second.value / 1e6;
            if (const auto pool = run.counters.find("pool_size"); pool != run.counters.end()) {
                poolSize_[key] = pool->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printSummary() const {
        std::printf(
            "\nPUT+GET of 512 KiB blocks through the client's pooled connections against the in-process\n"
            "sink (the client's own figure) and against the local service, beside a TLS echo of the\n"
            "same bytes, MB/s (\"of sink\": the service over the sink; \"checking\": the sink that also "
            "checks\n"
            "each PUT's block against its id, and the service over it):\n");
        std::printf("%8s %10s %10s %8s %10s %8s %8s %10s %8s %12s\n", "leases", "echo", "sink", "ratio",
                    "service", "ratio", "of sink", "checking", "of it", "pool sizes");
        for (int threads : {1, 2, 4, 8}) {
            const double echo = rate("BM_TlsEcho", threads);
            if (echo <= 0) continue;
            const double sink = rate("BM_PutGetSink", threads);
            const double checking = rate("BM_PutGetCheckingSink", threads);
            const double service = rate("BM_PutGetService", threads);
            std::printf("%8d %10.1f %10.1f %8.3f %10.1f %8.3f %8.3f %10.1f %8.3f %7.0f/%.0f\n", threads, echo,
                        sink, sink / echo, service, service / echo, sink > 0 ? service / sink : 0.0, checking,
                        checking > 0 ? service / checking : 0.0, poolSize("BM_PutGetSink", threads),
                        poolSize("BM_PutGetService", threads));
        }
    }

  private:
    double rate(const std::string& name, int threads) const {
        const auto it = mbPerSecond_.find({name, threads});
        return it == mbPerSecond_.end() ? 0.0 : it->second;
    }
    double poolSize(const std::string& name, int threads) const {
        const auto it = poolSize_.find({name, threads});
        return it == poolSize_.end() ? 0.0 : it->second;
    }

    std::map<std::pair<std::string, int>, double> mbPerSecond_;
    std::map<std::pair<std::string, int>, double> poolSize_;
};

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    nimbora::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    nimbora::settingSlot().reset();
    benchmark::Shutdown();
    return nimbora::wrongResult ? 1 : 0;
}
