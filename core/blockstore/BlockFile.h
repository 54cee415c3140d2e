// Block files of a block store: a 4-byte little-endian CRC-32 of the data, then the data, under
// two fan-out folders named by the identifier's first and second pair of characters.
//
// A block file is written under a temporary name that carries an extension ("<id>.<tag>.tmp") and
// moved to its final name only once it is complete, so after a crash of the process a file under a
// block's name is always whole. Block files are not synced one by one: after a power loss a file
// may be torn until its store's sync (CacheManager::syncPuts) has run, and a torn file fails its
// checksum when it is read. Any regular file without an extension counts as a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbora {

inline constexpr std::size_t kBlockIdLength = 64;
inline constexpr std::size_t kBlockChecksumSize = 4;
inline constexpr std::string_view kTemporaryBlockSuffix = ".tmp";

// Exactly 64 characters of "0123456789abcdefABCDEF".
bool isValidBlockId(std::string_view id);

// <folder>/<id 1-2>/<id 3-4>/<id>. `id` must be at least 4 characters long.
std::filesystem::path blockFilePath(const std::filesystem::path& folder, std::string_view id);

// CRC-32 (IEEE 802.3, reflected: the value zlib's crc32 gives from its initial value) of `data`.
std::uint32_t blockChecksum(std::string_view data);

// True when `buffer` is at least 4 bytes long and its first 4 bytes, read little-endian, equal the
// CRC-32 of the rest.
bool verifyBlockChecksum(const std::uint8_t* buffer, std::size_t length);

enum class BlockWriteResult {
    Written,         // the file is in place
    AlreadyPresent,  // a file of that name was there already; it was kept
    Failed,
};

// "<path>.<tag>.tmp": where a block file is written before it is moved to `path`.
std::filesystem::path temporaryBlockPath(const std::filesystem::path& path, std::string_view tag);

// Writes checksum and data to `temp` (a new file) and starts its write-back without waiting for
// it. Creates the missing parent folders, also when a concurrent removal of empty folders takes them
// away meanwhile. On failure nothing is left behind.
bool writeTemporaryBlockFile(const std::filesystem::path& temp, std::string_view data);

// Moves the finished `temp` to `path` unless a file is there already. The temporary is gone
// afterwards whatever the result.
BlockWriteResult moveBlockFileIntoPlace(const std::filesystem::path& temp, const std::filesystem::path& path);

enum class BlockReadResult {
    Read,        // `data` holds the block's data
    Missing,     // no file at `path`
    Unreadable,  // it could not be opened or read whole
    Corrupt,     // it failed the checksum test
};

// Reads the block file at `path` into `data` (bytes after the checksum); on a failure `data`
// holds whatever was read.
BlockReadResult readBlockFile(const std::filesystem::path& path, std::string& data);

// True for a name that writeBlockFile gives its temporaries, and that no other writer of this
// store made: one whose tag does not begin with `currentTag`.
bool isLeftoverTemporary(std::string_view fileName, std::string_view currentTag);

}  // namespace nimbora
