// The core's HTTP client: one blocking GET that keeps the reply body, one blocking POST that
// keeps only the status code. Every call uses its own libcurl handle, so calls may run on any
// thread at once. Certificate chain and host name are always verified; each transfer is limited
// to 10 s for the connection and 10 s in total. A POST may be given an HttpCancellation, through
// which another thread ends it at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace nimbora {

struct HttpTransfer;

// Ends the requests that were given it, from any thread: cancel() ends a request in flight at
// once and makes every later one fail before it connects. A cancelled request returns false with
// responseCode 0. One object may serve several requests, also at the same time; it must outlive
// them. There is no way back: a cancelled object stays cancelled.
class HttpCancellation {
  public:
    HttpCancellation() = default;
    HttpCancellation(const HttpCancellation&) = delete;
    HttpCancellation& operator=(const HttpCancellation&) = delete;

    void cancel();
    bool isCancelled() const;

  private:
    friend struct HttpTransfer;

    mutable std::mutex mutex_;
    bool cancelled_ = false;       // guarded by mutex_
    std::vector<void*> inFlight_;  // guarded by mutex_; multi handles of the requests in flight
};

class HttpRequest {
  public:
    HttpRequest() = default;

    // True when the transfer completed (any HTTP status); responseCode then holds the status and
    // responseText the whole body. False on a transport failure (resolution, connection, TLS,
    // time-out): responseCode is 0 and responseText holds what arrived before the failure.
    bool get(std::string url);

    // Sends `body` byte for byte; same result as get. responseText is left as it was and the
    // reply body is discarded. With a `cancellation`, its cancel() ends the request (false).
    bool post(std::string url, std::string body, HttpCancellation* cancellation = nullptr);

    long responseCode() const { return responseCode_; }
    const std::string& responseText() const { return responseText_; }

    // Certificate authorities to trust instead of the system store, as a PEM bundle file, for
    // every later request of the process; an empty path restores the system store.
    static void setCaBundle(std::filesystem::path bundle);

    // libcurl callbacks: appendBody appends size * count bytes to the std::string at `target`;
    // readBody copies the next bytes of the body at `source` and returns 0 at its end.
    static std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target);
    static std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* source);

  private:
    long responseCode_ = 0;  // status of the last completed request; 0 when none was received
    std::string responseText_;
};

}  // namespace nimbora
