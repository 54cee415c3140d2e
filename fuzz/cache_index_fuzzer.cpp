// The cache index file reader on arbitrary files. Every record read must be one the writer can
// write again and read back unchanged, and its times must be the ISO basic texts of the line;
// the scores computed from such records stay finite.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/blockstore/CacheIndexFile.h"
#include "core/blockstore/ExpirationRecord.h"
#include "core/blockstore/LocalTime.h"

namespace {

using nimbora::IndexLine;
using nimbora::IndexLineKind;

void check(bool condition) {
    if (!condition) std::abort();
}

// A fresh temporary folder for the index, removed again when the run ends.
struct IndexFolder {
    IndexFolder() {
        char pattern[] = "/tmp/nimbora-index-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        root = pattern;
    }
    ~IndexFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::filesystem::path root;
};

const std::filesystem::path& indexPath() {
    static IndexFolder folder;
    static const std::filesystem::path path = folder.root / nimbora::kIndexFileName;
    return path;
}

// The time text round trip: what parses is exactly what the writer writes.
void checkTime(std::string_view text) {
    if (const auto time = nimbora::parseIsoBasic(text)) check(nimbora::formatIsoBasic(*time) == text);
}

void checkRecord(const IndexLine& line) {
    std::string written;
    nimbora::appendIndexLine(written, line.id, line.record);
    const IndexLine again = nimbora::parseIndexLine(written);
    check(again.kind == IndexLineKind::Record);
    check(again.id == line.id);
    check(again.record.firstAccess == line.record.firstAccess &&
          again.record.lastAccess == line.record.lastAccess);
    check(again.record.hits == line.record.hits);
    // The score is written in six significant digits: the second writing is the first.
    std::string rewritten;
    nimbora::appendIndexLine(rewritten, again.id, again.record);
    check(rewritten == written);

    nimbora::ExpirationRecord record = line.record;
    const nimbora::LocalTime now = record.lastAccess + std::chrono::seconds(1);
    const float rate = record.accessRate(now);
    check(std::isfinite(rate));
    const float age = static_cast<float>((now - record.firstAccess).count());
    check(std::isfinite(record.computeScore({age / 2, age, rate / 2, rate}, now)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        // A new file each time: truncating one makes the file system flush it at every close.
        std::error_code ignored;
        std::filesystem::remove(indexPath(), ignored);
        std::ofstream out(indexPath(), std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    nimbora::readIndexFile(
        indexPath(), [] { return false; }, [](IndexLine&& line) { checkRecord(line); });

    // Each white-space separated word as a time on its own.
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find_first_of(" \t\r\n\v\f", at), text.size());
        checkTime(text.substr(at, end - at));
        at = end + 1;
    }
    return 0;
}
