// PUT then GET of 512 KiB blocks through pooled connections against the local service over
// loopback TLS, with 1, 2 and 8 leases at once, beside the limit of the same run: a TLS echo of
// the same bytes (write 512 KiB, read them back) through the same transport to an in-process
// server, with as many connections. The summary prints both in MB/s, the ratio and the pool
// size reached. A wrong byte or a failed command fails the run; the time never does.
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
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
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

namespace nimbora {
namespace {

constexpr std::size_t kBlockSize = 512 * 1024;
constexpr int kBlocksPerThread = 4;  // PUT is idempotent: the service's disk stays bounded

std::atomic<bool> wrongResult{false};

void fail(benchmark::State& state, const char* what) {
    wrongResult = true;
    state.SkipWithError(what);
}

// An in-process TLS server that echoes every byte back, one thread per connection.
class TlsEchoServer {
  public:
    TlsEchoServer(const std::string& certificate, const std::string& key) {
        context_.reset(SSL_CTX_new(TLS_server_method()));
        if (!context_ || SSL_CTX_use_certificate_chain_file(context_.get(), certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("echo server: cannot load the certificate");
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("echo server: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~TlsEchoServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (std::thread& worker : workers_) worker.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }

  private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            workers_.emplace_back([this, fd] { echo(fd); });
        }
    }

    void echo(int fd) {
        SSL* ssl = SSL_new(context_.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0 || SSL_write(ssl, buffer.data(), n) != n) break;
            }
        }
        SSL_free(ssl);
        ::close(fd);
        ERR_clear_error();
    }

    TlsContext context_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;  // touched by the acceptor only, joined after it
};

// The service, the client's settings pointing at it, and a logged-in session: made once.
struct Setting {
    test::LocalService service;
    test::ScopedEnvironment environment{service.clientEnvironment()};
    std::unique_ptr<TlsEchoServer> echo;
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
        echo = std::make_unique<TlsEchoServer>(service.serverCertificatePath().string(),
                                               service.serverKeyPath().string());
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
};

// Made on first use, destroyed by main() after the last benchmark, which stops the service and
// removes its folder.
std::unique_ptr<Setting>& settingSlot() {
    static std::unique_ptr<Setting> slot;
    return slot;
}

Setting& setting() {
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

void BM_PutGet(benchmark::State& state) {
    Setting& s = setting();
    const auto index = static_cast<std::size_t>(state.thread_index());
    ServerConnectionLease lease;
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
    state.counters["pool_size"] = benchmark::Counter(
        static_cast<double>(ConnectionPool::processPool().size()), benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_TlsEcho)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_PutGet)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// Keeps the throughput of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto bytes = run.counters.find("bytes_per_second");
            if (run.run_type != Run::RT_Iteration || bytes == run.counters.end()) continue;
            const std::string name = run.run_name.function_name;
            mbPerSecond_[{name, run.threads}] = bytes->second.value / 1e6;
            if (const auto pool = run.counters.find("pool_size"); pool != run.counters.end()) {
                poolSize_[run.threads] = pool->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printSummary() const {
        std::printf(
            "\nPUT+GET of 512 KiB blocks against the local service, beside a TLS echo of the same bytes\n");
        std::printf("%8s %14s %14s %8s %10s\n", "leases", "PUT+GET MB/s", "echo MB/s", "ratio", "pool size");
        for (int threads : {1, 2, 8}) {
            const auto put = mbPerSecond_.find({"BM_PutGet", threads});
            const auto echo = mbPerSecond_.find({"BM_TlsEcho", threads});
            if (put == mbPerSecond_.end() || echo == mbPerSecond_.end() || echo->second <= 0) continue;
            const auto pool = poolSize_.find(threads);
            std::printf("%8d %14.1f %14.1f %8.3f %10.0f\n", threads, put->second, echo->second,
                        put->second / echo->second, pool == poolSize_.end() ? 0.0 : pool->second);
        }
    }

  private:
    std::map<std::pair<std::string, int>, double> mbPerSecond_;
    std::map<int, double> poolSize_;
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
