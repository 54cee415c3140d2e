#include "core/blockstore/BlockFile.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "platform/shell/FileDescriptor.h"

namespace nimbora {
namespace {

// Attempts at creating the temporary while a concurrent removal takes its folders away.
constexpr int kCreateAttempts = 4;

bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Reads exactly the bytes of `parts`, in one call where the file gives them at once.
bool readAll(int fd, std::array<iovec, 2> parts) {
    std::size_t first = 0;
    while (first < parts.size()) {
        const ssize_t got = ::readv(fd, parts.data() + first, static_cast<int>(parts.size() - first));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        auto left = static_cast<std::size_t>(got);
        while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

// The little-endian checksum at the start of a block file.
std::uint32_t storedChecksum(const std::uint8_t* header) {
    return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
           static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

// Creates `folder` readable by the owner alone, with any missing parents; true when it exists.
bool makePrivateFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT || !folder.has_parent_path() || !makePrivateFolder(folder.parent_path()))
        return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Block files hold plaintext: readable by the owner alone. The fan-out folders are made only when
// the file cannot be created without them.
int createTemporary(const std::filesystem::path& temp) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != ENOENT) return fd;
        makePrivateFolder(temp.parent_path());
    }
    return -1;
}

// Renames `temp` to `path` unless something is there already.
BlockWriteResult exclusiveRename(const std::filesystem::path& temp, const std::filesystem::path& path) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        return BlockWriteResult::Written;
    }
    if (errno == EEXIST) return BlockWriteResult::AlreadyPresent;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return BlockWriteResult::Failed;
    // A file system without an exclusive rename: a hard link refuses an existing name just as well.
    if (::link(temp.c_str(), path.c_str()) == 0) {
        ::unlink(temp.c_str());
        return BlockWriteResult::Written;
    }
    if (errno == EEXIST) return BlockWriteResult::AlreadyPresent;
    if (errno != EPERM && errno != ENOTSUP && errno != EMLINK) return BlockWriteResult::Failed;
    // Neither is supported: test, then replace.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return BlockWriteResult::AlreadyPresent;
    return ::rename(temp.c_str(), path.c_str()) == 0 ? BlockWriteResult::Written : BlockWriteResult::Failed;
}

}  // namespace

bool isValidBlockId(std::string_view id) {
    if (id.size() != kBlockIdLength) return false;
    for (const char c : id) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::filesystem::path blockFilePath(const std::filesystem::path& folder, std::string_view id) {
    return folder / std::string(id.substr(0, 2)) / std::string(id.substr(2, 2)) / std::string(id);
}

std::uint32_t blockChecksum(std::string_view data) {
    // The reflected CRC-32 of gzip and zlib, folded with carry-less multiplication where the CPU has it.
    return ::crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

bool verifyBlockChecksum(const std::uint8_t* buffer, std::size_t length) {
    if (buffer == nullptr || length < kBlockChecksumSize) return false;
    const std::string_view data(reinterpret_cast<const char*>(buffer + kBlockChecksumSize),
                                length - kBlockChecksumSize);
    return storedChecksum(buffer) == blockChecksum(data);
}

std::filesystem::path temporaryBlockPath(const std::filesystem::path& path, std::string_view tag) {
    std::filesystem::path temp = path;
    temp += ".";
    temp += std::string(tag);
    temp += kTemporaryBlockSuffix;
    return temp;
}

bool writeTemporaryBlockFile(const std::filesystem::path& temp, std::string_view data) {
    FileDescriptor file(createTemporary(temp));
    if (file.get() < 0) return false;
    const std::uint32_t crc = blockChecksum(data);
    const std::array<char, kBlockChecksumSize> header{
        static_cast<char>(crc & 0xff), static_cast<char>((crc >> 8) & 0xff),
        static_cast<char>((crc >> 16) & 0xff), static_cast<char>((crc >> 24) & 0xff)};
    const bool complete =
        writeAll(file.get(), header.data(), header.size()) && writeAll(file.get(), data.data(), data.size());
    // Write-back starts now, so that the store's next sync finds little left to write.
    if (complete) ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (file.close() && complete) return true;
    ::unlink(temp.c_str());
    return false;
}

BlockWriteResult moveBlockFileIntoPlace(const std::filesystem::path& temp,
                                        const std::filesystem::path& path) {
    const BlockWriteResult result = exclusiveRename(temp, path);
    if (result != BlockWriteResult::Written) ::unlink(temp.c_str());
    return result;
}

BlockReadResult readBlockFile(const std::filesystem::path& path, std::string& data) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return errno == ENOENT ? BlockReadResult::Missing : BlockReadResult::Unreadable;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return BlockReadResult::Unreadable;
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size < kBlockChecksumSize) return BlockReadResult::Corrupt;

    // Read straight into the caller's buffer, whose capacity is reused across calls.
    std::array<std::uint8_t, kBlockChecksumSize> header{};
    data.resize(size - kBlockChecksumSize);
    if (!readAll(file.get(), {iovec{header.data(), header.size()}, iovec{data.data(), data.size()}})) {
        return BlockReadResult::Unreadable;
    }
    if (storedChecksum(header.data()) != blockChecksum(data)) return BlockReadResult::Corrupt;
    return BlockReadResult::Read;
}

bool isLeftoverTemporary(std::string_view fileName, std::string_view currentTag) {
    if (!fileName.ends_with(kTemporaryBlockSuffix)) return false;
    // Built by appending: GCC 12 at -O3 takes "." + std::string for an overlapping copy (-Wrestrict).
    std::string current(1, '.');
    current += currentTag;
    return fileName.find(current) == std::string_view::npos;
}

}  // namespace nimbora
