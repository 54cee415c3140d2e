// The program's icons as the build draws them: each PNG of the hicolor theme at its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace nimbora::faldrin {
namespace {

// The defaults describe a file that could not be read: not a PNG, no size, and a colour type that
// no PNG has.
struct PngHeader {
    bool isPng = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int colourType = -1;
};

// The signature and the image header chunk (IHDR), which a PNG must begin with.
PngHeader readPngHeader(const std::filesystem::path& path) {
    PngHeader header;
    std::ifstream file(path, std::ios::binary);
    // 26 bytes reach just past the colour type: 8 of signature, 4 of chunk length, 4 of chunk
    // name, 4 each of width and height, then bit depth at 24 and colour type at 25.
    unsigned char bytes[26] = {};
    // A missing or shorter file fails this read and gives the defaults.
    if (!file.read(reinterpret_cast<char*>(bytes), sizeof(bytes))) return header;
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    header.isPng = std::equal(std::begin(signature), std::end(signature), bytes) &&
                   std::string(reinterpret_cast<const char*>(bytes + 12), 4) == "IHDR";
    // Each byte is widened before the shift, so a high first byte cannot run into the sign of an
    // int. The bytes 00 00 01 00 give 256.
    const auto bigEndian = [&](int at) {
        return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
               std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
    };
    header.width = bigEndian(16);
    header.height = bigEndian(20);
    header.colourType = bytes[25];
    return header;
}

TEST(FaldrinIconsTest, EveryPngIsDrawnAtItsSizeWithTransparency) {
    const std::filesystem::path theme = NIMBORA_FALDRIN_ICONS;
    for (const char* icon : {"apps/nimbora.png", "places/nimbora-folder.png"}) {
        for (const std::uint32_t size : {16u, 32u, 48u, 128u, 256u}) {
            const std::string folder = std::to_string(size) + "x" + std::to_string(size);
            const std::filesystem::path png = theme / folder / icon;
            SCOPED_TRACE(png.string());
            const PngHeader header = readPngHeader(png);
            // Ends the test at the first bad file, since the other fields mean nothing without a
            // PNG header.
            ASSERT_TRUE(header.isPng);
            EXPECT_EQ(header.width, size);
            EXPECT_EQ(header.height, size);
            EXPECT_EQ(header.colourType, 6) << "not RGBA";
        }
    }
}

}  // namespace
}  // namespace nimbora::faldrin
