// The local tree the drive's content tests build their folder from: files of the sizes around the
// block boundaries, three levels deep, under names that stress the name handling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbora::test {

struct SampleFile {
    std::string path;    // relative, UTF-8, "/"-separated
    std::uint64_t size;  // bytes of pseudo-random content
};

// The files of the sample tree: sizes 0, 1, 524287, 524288, 524289 and 3 MiB, at the top and
// two levels below; names with "é" in NFC and (in another folder, where the tree would take them
// for one name) in NFD, CJK, an emoji, ":" inside, and a leading ".".
const std::vector<SampleFile>& sampleFiles();

// Writes the sample tree under `root` (made when missing); each file's content depends on its path
// alone, so two calls write the same bytes.
void writeSampleTree(const std::filesystem::path& root);

// The content writeSampleTree gives a file of `size` bytes at `path`.
std::string sampleContent(const std::string& path, std::uint64_t size);

}  // namespace nimbora::test
