// What the package download and hand-over tests share: package bytes with their digests, a wait
// that runs the event loop, and the private package folder of a test.
#pragma once

#include <sys/stat.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEvent>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace nimbora::test {

// `size` bytes that differ with `seed`.
inline std::string packageTestBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

inline QString packageTestDigest(const std::string& bytes, QCryptographicHash::Algorithm algorithm) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(bytes.data(), qsizetype(bytes.size())), algorithm).toHex());
}

// Runs the event loop (deferred deletes too) until `done` or `bound` has passed; `done()` then.
inline bool runEventsUntil(const std::function<bool()>& done,
                           std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    QElapsedTimer clock;
    clock.start();
    // The thread sleeps until an event comes; the tick wakes it at least every 10 ms to look at
    // `done` again, for what changes without an event of this thread (the service, a file).
    QTimer tick;
    tick.start(10);
    while (!done() && clock.elapsed() < bound.count()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done();
}

inline std::optional<std::string> readPackageTestFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writePackageTestFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The names in `folder`, sorted.
inline std::vector<std::string> packageTestListing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A private folder (0700) at `path`, as the updater makes it.
inline void makePackageTestFolder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
}

}  // namespace nimbora::test
