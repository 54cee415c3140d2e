// The core's HTTP client: one blocking GET that keeps the reply body, one blocking POST that
// keeps only the status code. Every call uses its own libcurl handle, so calls may run on any
// thread at once. Certificate chain and host name are always verified; each transfer is limited
// to 10 s for the connection and 10 s in total.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace nimbora {

class HttpRequest {
  public:
    HttpRequest() = default;

    // True when the transfer completed (any HTTP status); responseCode then holds the status and
    // responseText the whole body. False on a transport failure (resolution, connection, TLS,
    // time-out): responseCode is 0 and responseText holds what arrived before the failure.
    bool get(std::string url);

    // Sends `body` byte for byte; same result as get. responseText is left as it was and the
    // reply body is discarded.
    bool post(std::string url, std::string body);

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
