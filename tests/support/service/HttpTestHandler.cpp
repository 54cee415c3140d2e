/*
 * Turns a function from request to response into the handler that TlsTestServer runs for a
 * connection. The handler reads one request from the connection, passes it to that function and
 * writes the answer. A request that cannot be parsed never reaches the function and is answered
 * with 400. Nothing is shared between connections except the captured function.
 */
#include "tests/support/service/HttpTestHandler.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace nimbora::test {
namespace {

std::string lowerCase(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    // The early return guarantees a kept character here, so find_last_not_of cannot fail. For " a
    // b " the kept range is 1 to 3, giving length 3 and "a b".
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

void writeResponse(TlsConnection& connection, const TestHttpResponse& response) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
                       "\r\nContent-Type: " + response.contentType + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    // The length is counted from the body itself, so a Content-Length among the extra headers
    // would be a second one.
    connection.write(head + "Content-Length: " + std::to_string(response.body.size()) +
                     "\r\nConnection: close\r\n\r\n" + response.body);
}

// Reads the request line, headers and body; false when the request is malformed or cut short.
bool readRequest(TlsConnection& connection, TestHttpRequest& request) {
    const auto requestLine = connection.readLine();
    if (!requestLine) return false;
    const auto firstSpace = requestLine->find(' ');
    const auto secondSpace = requestLine->find(' ', firstSpace + 1);
    // Checking after both searches is enough: when no first space exists, npos + 1 wraps to 0 and
    // the second search merely scans from the start.
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return false;
    request.method = requestLine->substr(0, firstSpace);
    request.target = requestLine->substr(firstSpace + 1, secondSpace - firstSpace - 1);
    for (;;) {
        const auto line = connection.readLine();
        if (!line) return false;
        if (line->empty()) break;
        const auto colon = line->find(':');
        if (colon == std::string::npos) return false;
        // A repeated header keeps only its last value.
        request.headers[lowerCase(line->substr(0, colon))] = trim(line->substr(colon + 1));
    }
    std::size_t length = 0;
    if (const auto it = request.headers.find("content-length"); it != request.headers.end()) {
        const auto [end, error] =
            std::from_chars(it->second.data(), it->second.data() + it->second.size(), length);
        // The whole value must be digits: "12a" stops early, and an empty or overflowing value
        // sets an error.
        if (error != std::errc() || end != it->second.data() + it->second.size()) return false;
    }
    if (const auto it = request.headers.find("expect");
        it != request.headers.end() && lowerCase(it->second) == "100-continue") {
        // This must precede reading the body, since such a client may hold the body back until it
        // sees the interim answer.
        connection.write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    const auto body = connection.readExact(length);
    if (!body) return false;
    request.body = *body;
    return true;
}

}  // namespace

TlsTestServer::Handler httpHandler(std::function<TestHttpResponse(const TestHttpRequest&)> respond) {
    return [respond = std::move(respond)](TlsConnection& connection) {
        TestHttpRequest request;
        if (!readRequest(connection, request)) {
            writeResponse(connection, TestHttpResponse{400, "bad request\n"});
            return;
        }
        writeResponse(connection, respond(request));
    };
}

}  // namespace nimbora::test
