// Buffered reading and whole writes on one OpenSSL connection, as the benchmarks' own servers and
// relays speak the line protocol: lines, then payloads of an exact length.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace nimbora::test {

// Writes all of `bytes`; false when the connection failed.
inline bool writeAllTls(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        const int n =
            SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class TlsLineReader {
  public:
    // Lines longer than `lineLimit` bytes end the reading.
    TlsLineReader(SSL* ssl, std::size_t lineLimit) : ssl_(ssl), lineLimit_(lineLimit), buffer_(64 * 1024) {}

    // The next line without its "\n"; false at the end or past the line limit.
    bool line(std::string& out) {
        out.clear();
        for (;;) {
            const char* first = buffer_.data() + begin_;
            const auto* found = static_cast<const char*>(std::memchr(first, '\n', end_ - begin_));
            if (found != nullptr) {
                out.append(first, found);
                begin_ += static_cast<std::size_t>(found - first) + 1;
                return true;
            }
            out.append(first, end_ - begin_);
            begin_ = end_;
            if (out.size() > lineLimit_ || !fill()) return false;
        }
    }

    // Exactly `count` bytes into `out`; large remainders go there straight.
    bool exactly(char* out, std::size_t count) {
        while (count > 0) {
            if (begin_ == end_) {
                if (count >= buffer_.size()) {
                    const int n =
                        SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(count, 1 << 20)));
                    if (n <= 0) return false;
                    out += n;
                    count -= static_cast<std::size_t>(n);
                    continue;
                }
                if (!fill()) return false;
            }
            const std::size_t take = std::min(count, end_ - begin_);
            std::memcpy(out, buffer_.data() + begin_, take);
            begin_ += take;
            out += take;
            count -= take;
        }
        return true;
    }

    // Exactly `count` bytes appended to `out`.
    bool exactly(std::string& out, std::size_t count) {
        const std::size_t start = out.size();
        out.resize(start + count);
        return exactly(out.data() + start, count);
    }

  private:
    bool fill() {
        const int n = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
        begin_ = 0;
        end_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        return n > 0;
    }

    SSL* const ssl_;
    const std::size_t lineLimit_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace nimbora::test
