/*
 * Exercises the HTTPS client against TLS servers running inside the test process, with
 * certificates issued by an authority made for the test. The fixture installs that authority as
 * the trusted bundle, starts servers that log each request before answering, and removes the
 * bundle afterwards. The tests then tell a completed exchange, whatever its status, from one that
 * failed on trust, connection or cancellation, where the call returns false and the response code
 * is 0.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/runtime/HttpRequest.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/service/HttpTestHandler.h"
#include "tests/support/service/TestCertificates.h"
#include "tests/support/service/TlsTestServer.h"

namespace nimbora {
namespace {

// Requests seen by a test server, recorded on its connection threads.
class RequestLog {
  public:
    // Called from the servers' connection threads while the test thread may be reading.
    void add(const test::TestHttpRequest& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    // Returns a copy, so the caller can go through it without holding the lock.
    std::vector<test::TestHttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<test::TestHttpRequest> requests_;  // guarded by mutex_
};

class HttpRequestTest : public testing::Test {
  protected:
    // The bundle is set through a static function and outlives any single request, so TearDown()
    // has to clear it for the tests that follow.
    void SetUp() override { HttpRequest::setCaBundle(authority_.writeCertificate(dir_ / "ca.pem")); }
    void TearDown() override { HttpRequest::setCaBundle({}); }

    // A server presenting `certificate` that logs each request and answers with `route`.
    std::unique_ptr<test::TlsTestServer> startServer(
        const test::IssuedCertificate& certificate,
        std::function<test::TestHttpResponse(const test::TestHttpRequest&)> route) {
        return std::make_unique<test::TlsTestServer>(
            certificate, test::httpHandler([this, route](const test::TestHttpRequest& request) {
                // Logged before route() runs, so a request shows up in the log even while its
                // answer is being held back. The cancellation test relies on this order.
                log_.add(request);
                return route(request);
            }));
    }

    test::TempDir dir_;
    test::TestCertificateAuthority authority_;
    RequestLog log_;
};

test::TestHttpResponse routes(const test::TestHttpRequest& request) {
    // The length of 8 is needed because the body contains a NUL byte.
    if (request.target == "/init") return {200, std::string("bin\0ary\xff", 8), "application/octet-stream"};
    if (request.target == "/track") return {200, "tracked"};
    return {404, "<h1>not found</h1>"};
}

TEST_F(HttpRequestTest, GetReportsAnyStatusAndKeepsTheWholeBody) {
    auto server = startServer(authority_.issueServerCertificate(), routes);
    HttpRequest request;
    // A 404 is a completed exchange: get() returns true, and the caller has to look at the
    // response code.
    ASSERT_TRUE(request.get(server->url("/missing")));
    EXPECT_EQ(request.responseCode(), 404);
    EXPECT_EQ(request.responseText(), "<h1>not found</h1>");

    ASSERT_TRUE(request.get(server->url("/init")));
    EXPECT_EQ(request.responseCode(), 200);
    // The NUL and the 0xff byte must survive, so the body cannot be handled as a C string.
    EXPECT_EQ(request.responseText(), std::string("bin\0ary\xff", 8));

    // The certificate names "localhost" as well as 127.0.0.1.
    ASSERT_TRUE(request.get("https://localhost:" + std::to_string(server->port()) + "/init"));
    EXPECT_EQ(request.responseCode(), 200);
}

TEST_F(HttpRequestTest, UntrustedOrMisnamedCertificatesFail) {
    test::TestCertificateAuthority stranger("Unknown CA");
    // This certificate is well formed, but its issuer is not in the installed bundle.
    auto untrusted = startServer(stranger.issueServerCertificate(), routes);
    HttpRequest request;
    EXPECT_FALSE(request.get(untrusted->url("/init")));
    EXPECT_EQ(request.responseCode(), 0);
    EXPECT_FALSE(request.post(untrusted->url("/track"), "data"));

    // Here the issuer is trusted and only the name is wrong, so the host check alone has to refuse
    // it.
    auto misnamed = startServer(authority_.issueServerCertificate({"other.example"}, {}), routes);
    EXPECT_FALSE(request.get(misnamed->url("/init")));
    EXPECT_EQ(request.responseCode(), 0);
    // Both servers write to this log. It stays empty because the handshake fails before any
    // request is sent, so the POST data never leaves the client.
    EXPECT_TRUE(log_.requests().empty());
}

TEST_F(HttpRequestTest, UnreachablePortFails) {
    // A port that was free a moment ago and has no listener.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    // The port is left at 0, so bind() picks a free one and getsockname() reads back which. The
    // socket never listens and is closed before the request is made.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);

    HttpRequest request;
    EXPECT_FALSE(request.get("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/init"));
    EXPECT_EQ(request.responseCode(), 0);
    EXPECT_EQ(request.responseText(), "");
}

TEST_F(HttpRequestTest, PostDeliversTheWholeBodyAndKeepsTheResponseText) {
    auto server = startServer(authority_.issueServerCertificate(), routes);
    HttpRequest request;
    ASSERT_TRUE(request.get(server->url("/missing")));
    // The text of an earlier GET, which the following POST must leave alone while it updates the
    // response code.
    const std::string before = request.responseText();

    std::string body(100 * 1024, '\0');
    // The factor 131 and the prime 251 make a pattern that runs through all values from 0 to 250
    // and repeats only every 251 bytes: 0, 131, 11, 142 and so on. Lost or swapped blocks of a
    // usual buffer size would therefore show up, and so would a body cut at a zero byte.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    ASSERT_TRUE(request.post(server->url("/track"), body));
    EXPECT_EQ(request.responseCode(), 200);
    EXPECT_EQ(request.responseText(), before);

    // An empty body must still be sent as a POST with an explicit length of 0, as the header check
    // below confirms.
    ASSERT_TRUE(request.post(server->url("/track"), ""));
    EXPECT_EQ(request.responseCode(), 200);

    const auto requests = log_.requests();
    // One GET and two POSTs, so the large body is at index 1 and the empty one at index 2.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body.size(), body.size());
    EXPECT_TRUE(requests[1].body == body);
    EXPECT_EQ(requests[2].headers.at("content-length"), "0");
    EXPECT_EQ(requests[2].body, "");
}

// Holds the answers of a test server until released (or for a minute at most).
class AnswerGate {
  public:
    void wait() {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so a release() that came first is not missed.
        // The time limit keeps a failed test from blocking a server thread for good.
        opened_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
    }
    void release() {
        {
            // Set under the lock, so a thread between its test of open_ and its sleep cannot miss
            // the change.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;  // with mutex_
    bool open_ = false;               // guarded by mutex_
};

TEST_F(HttpRequestTest, CancellationEndsAPostInFlightAndEveryLaterOne) {
    // Declared before the server, and so destroyed after it, because the server's threads refer to
    // it.
    AnswerGate gate;
    auto server =
        startServer(authority_.issueServerCertificate(), [&gate](const test::TestHttpRequest& request) {
            if (request.target == "/held") gate.wait();
            return routes(request);
        });
    HttpCancellation cancellation;
    HttpRequest request;
    // A cancellation that has not been triggered must not disturb a request that carries it.
    ASSERT_TRUE(request.post(server->url("/track"), "report", &cancellation));
    EXPECT_EQ(request.responseCode(), 200);

    // The held POST runs on its own thread with its own HttpRequest; the two sides share only the
    // cancellation.
    auto held = std::async(std::launch::async, [&] {
        HttpRequest heldRequest;
        const bool completed = heldRequest.post(server->url("/held"), "report", &cancellation);
        return std::make_pair(completed, heldRequest.responseCode());
    });
    // The second log entry is the held request. Waiting for it ensures that cancel() hits a POST
    // already received by the server, not one still connecting.
    ASSERT_TRUE(test::waitUntil([&] { return log_.requests().size() == 2; }, std::chrono::seconds(20)));
    cancellation.cancel();
    // Far sooner than the request's own 10 s limit, and the server holds its answer for a minute.
    ASSERT_EQ(held.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // No response arrived, so the code is 0 along with the failed result.
    EXPECT_EQ(held.get(), std::make_pair(false, 0L));

    // A later request with it fails before it connects.
    EXPECT_FALSE(request.post(server->url("/track"), "report", &cancellation));
    EXPECT_EQ(request.responseCode(), 0);
    // Ends the wait of the server's connection thread, which would otherwise last until the gate's
    // time limit.
    gate.release();
    // Still the two earlier requests: the POST made after the cancellation never reached the
    // server.
    EXPECT_EQ(log_.requests().size(), 2u);
}

}  // namespace
}  // namespace nimbora
