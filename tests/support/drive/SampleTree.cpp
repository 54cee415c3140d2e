/*
 * Supplies a fixed list of sample files, generates their bytes and writes them to disk. The
 * content comes from a generator seeded with the file's relative path, so a test can recompute the
 * expected bytes with sampleContent instead of keeping a copy.
 */
#include "tests/support/drive/SampleTree.h"

#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>

namespace nimbora::test {

const std::vector<SampleFile>& sampleFiles() {
    static const std::vector<SampleFile> files = {
        {"empty.bin", 0},
        {"one.bin", 1},
        {".hidden", 524287},
        {"caf\u00e9.txt", 524288},  // "é" in NFC
        {"a:b.dat", 524289},
        {"three.bin", 3 * 1024 * 1024},
        {"level1/\u5199\u771f.jpg", 524289},       // CJK
        {"level1/\U0001F600 smile.txt", 1},        // an emoji
        {"level1/level2/cafe\u0301.txt", 524288},  // "é" in NFD
        {"level1/level2/.dot folder/deep.bin", 524287},
        {"level1/level2/three.bin", 3 * 1024 * 1024},
        {"level1/level2/empty.bin", 0},
    };
    return files;
}

std::string sampleContent(const std::string& path, std::uint64_t size) {
    // The size plays no part in the seed, so a shorter content for the same path is a prefix of a
    // longer one. std::hash need not agree between program runs, so the bytes should not be stored
    // as expected values.
    std::mt19937_64 random(std::hash<std::string>{}(path));
    std::string content(size, '\0');
    // Each random word fills eight bytes, lowest byte first, and the inner bound cuts the last
    // one: 524289 bytes take 65537 words, the last giving a single byte.
    for (std::uint64_t i = 0; i < size; i += 8) {
        const std::uint64_t word = random();
        for (std::uint64_t j = 0; j < 8 && i + j < size; ++j)
            content[i + j] = static_cast<char>(word >> (8 * j));
    }
    return content;
}

void writeSampleTree(const std::filesystem::path& root) {
    for (const SampleFile& file : sampleFiles()) {
        const std::filesystem::path path = root / file.path;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const std::string content = sampleContent(file.path, file.size);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace nimbora::test
