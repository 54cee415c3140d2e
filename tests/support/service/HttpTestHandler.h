// A minimal HTTP/1.1 responder for TlsTestServer: one request per connection.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/service/TlsTestServer.h"

namespace nimbora::test {

struct TestHttpRequest {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // as announced by Content-Length
};

struct TestHttpResponse {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain";
    // Further header lines, in order (e.g. {"Location", "https://127.0.0.1:4433/next"}).
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// A connection handler that reads one request (answering "Expect: 100-continue"), calls
// `respond` and writes its answer with "Connection: close". A malformed request gets 400.
TlsTestServer::Handler httpHandler(std::function<TestHttpResponse(const TestHttpRequest&)> respond);

}  // namespace nimbora::test
