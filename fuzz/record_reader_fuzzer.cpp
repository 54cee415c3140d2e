// The record store's reader on arbitrary record files. The first byte picks
// what the rest is:
//   even: the file's bytes as they are;
//   odd:  a plaintext (header and body) sealed under the record's key text, so
//         header checks and inflation see every shape of input.
// Bit 1 of the first byte also reads the same bytes raw (decryptString with a
// raw length).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/RecordEncryption.h"
#include "core/blockstore/UuidRecordStore.h"
#include "core/runtime/Sha256.h"

namespace {

const std::string kDataKey(32, '\x6d');
volatile std::size_t resultSink;

// A store in a fresh temporary folder, removed again when the run ends.
struct FuzzStore {
    FuzzStore()
        : root(makeRoot()), store(root, {[] { return std::string("fuzz-user"); }, [] { return kDataKey; }}) {}
    ~FuzzStore() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    static std::filesystem::path makeRoot() {
        char pattern[] = "/tmp/nimbora-record-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        return pattern;
    }

    std::filesystem::path root;
    nimbora::UuidRecordStore store;
};

nimbora::UuidRecordStore& store() {
    static FuzzStore instance;
    return instance.store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string keyText = kDataKey + "record";

    std::string file = input;
    if ((mode & 1) != 0) {
        const nimbora::Sha256Hash key = nimbora::sha256Digest(keyText);
        std::uint64_t sealedLength = 0;
        const auto sealed = nimbora::encryptBuffer(
            nullptr, 0, reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), key, sealedLength);
        file.assign(reinterpret_cast<const char*>(sealed.get()), sealedLength);
    }
    const std::filesystem::path path = store().recordPath("record", "folder");
    std::filesystem::create_directories(path.parent_path());
    {
        // A new file each time: truncating one makes the file system flush it at every close.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        std::ofstream out(path, std::ios::binary);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    const std::string record = store().readElkRecord("record", "folder");
    if ((mode & 2) != 0) {
        const std::string raw =
            nimbora::decryptString(keyText, file, true, static_cast<std::uint32_t>(input.size() / 2 + 1));
        resultSink = raw.size() + record.size();
    }
    return 0;
}
