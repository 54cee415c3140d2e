// One file, directory or symbolic link of a cloud folder, and the block map of a file's content.
//
// Entries are made on the heap and held by VFSEntryPtr; the same entry is shared by its folder's
// tree, the drive's open files, the folder's change tracker, cloudify workers and the mirror, and
// lives as long as any of them holds it. An entry has no lock of its own: while it is in a tree,
// every read and write happens under that tree's lock (VirtualFilesystem::treeLock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/blockstore/HEHKeypair.h"
#include "core/transfer/BufferPool.h"

namespace nimbora {

class BlockTransfer;

// Entry types, stored as character codes.
inline constexpr std::int32_t kFileEntry = 'f';
inline constexpr std::int32_t kDirectoryEntry = 'd';
inline constexpr std::int32_t kLinkEntry = 'l';

// Which attribute set an entry carries (the manifest's FileAttributes).
inline constexpr std::int32_t kUnixAttributes = 0;
inline constexpr std::int32_t kWindowsAttributes = 1;
inline constexpr std::int32_t kBothAttributes = 2;

inline constexpr std::uint16_t kDefaultPermissions = 0755;

// One 512 KiB block of a file: block index i holds the file's bytes from i * 524288 on. The
// keypair names the block's stored content; the rest is the drive's in-memory state of the block,
// which the drive alone fills and frees.
struct BlockRecord {
    BlockRecord() = default;
    // A copy names the same stored block and keeps the marks, but holds no buffer and no
    // unwritten change: those belong to the record they were made in.
    BlockRecord(const BlockRecord& other)
        : keypair(other.keypair), length(other.length), hinted(other.hinted), prefetched(other.prefetched) {}
    BlockRecord& operator=(const BlockRecord&) = delete;
    BlockRecord(BlockRecord&&) noexcept = default;
    BlockRecord& operator=(BlockRecord&&) noexcept = default;

    HEHKeypair keypair;                   // all zero for a block never written
    BlockBufferPool::Buffer blockBuffer;  // the block's plaintext, 524288 bytes; null when not in memory
    std::uint32_t length = 0;             // content bytes in the block
    bool dirty = false;                   // the buffer holds changes not yet written as a block
    bool hinted = false;                  // the server needs no fetch hint for the block
    bool prefetched = false;              // the block is cached or queued for read-ahead
};

// Block index (0 for the file's first 512 KiB) to record; operator[] inserts a record in its
// initial state when the index is missing. Indices run from 0 to size() - 1 without gaps.
using BlockMap = std::unordered_map<std::uint32_t, BlockRecord>;

class VFSEntry;
using VFSEntryPtr = std::shared_ptr<VFSEntry>;

class VFSEntry {
  public:
    // A new file entry: a fresh uuid, all four times the current second, permissions 0755,
    // one link, all-zero keypair, nothing else set.
    VFSEntry();
    // The same initial state; `path` is not used.
    explicit VFSEntry(std::string_view path);
    // An entry for a reader that sets every field itself: no uuid, all times 0, otherwise as
    // above. Makes no uuid, so it costs no call into the kernel.
    struct Unfilled {};
    explicit VFSEntry(Unfilled);

    VFSEntry& operator=(const VFSEntry&) = delete;

    // A new entry holding a copy of every field, the uuid and the block map included.
    VFSEntryPtr copy() const;

    // Compares, in this order, flags, uuid, name, parentUUID, size, permissions, mtime, ctime,
    // birthtime, symlinktarget, nimboraTime, the keypair, platform and winflags. The block map,
    // atime, nlink, gen, type and blockMapLoaded are not compared.
    bool operator==(const VFSEntry& other) const;

    // The drive's file id: CRC-32 (zlib) of the uuid's bytes, continued over them a second time,
    // in the low 32 bits. Depends on the uuid alone.
    std::uint64_t fileId() const;

    // Fills the keypairs of the block map from the file's block list (the block the entry's
    // keypair names: 65-byte records in block order), once: true at once for an empty file or a
    // map already loaded. False, with the map untouched, when the list cannot be read, its length
    // is not a whole number of records, or it holds another number of records than the size has
    // blocks of 524288 bytes (the last one partial); the last two are logged. The slots'
    // in-memory state is not touched.
    bool loadBlockList(BlockTransfer& transfer);

    // The content keypair: for a file, the block that holds its block list. First member, so the
    // entry's first 65 bytes are its keypair.
    HEHKeypair keypair;
    BlockMap blockMap;           // complete only while blockMapLoaded
    std::string uuid;            // lowercase uuid text
    std::string parentUUID;      // uuid of the directory entry holding this one; empty in the root
    std::string name;            // UTF-8, the entry's name within its directory
    std::int64_t mtime = 0;      // seconds since 1970 UTC: last write
    std::int64_t ctime = 0;      // change
    std::int64_t atime = 0;      // last access, not stored in manifests
    std::int64_t birthtime = 0;  // creation
    std::uint16_t permissions = kDefaultPermissions;  // POSIX mode bits
    std::uint64_t size = 0;
    // While the drive grew a file in memory beyond what its stored block list covers: the size
    // that list has, which a manifest names with the keypair so that both always agree. Cleared
    // once a new list is stored.
    std::optional<std::uint64_t> listedSize;
    std::uint64_t nimboraTime = 0;  // milliseconds since 1970 UTC of the last change; orders changes
    std::uint32_t flags = 0;        // carried to and from the manifest unchanged
    std::uint32_t nlink = 1;
    std::uint32_t gen = 0;  // carried to and from the manifest unchanged
    std::int32_t type = kFileEntry;
    bool blockMapLoaded = false;
    std::string symlinktarget;
    std::int32_t platform = kUnixAttributes;
    std::uint32_t winflags = 0;  // Windows file attributes

  private:
    VFSEntry(const VFSEntry&) = default;  // through copy() only
};

}  // namespace nimbora
