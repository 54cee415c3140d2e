// Values and event signatures of the file-system kit: what a file system
// written on the kit (its handler set) sees of it.
//
// Paths handed to handlers are wide text relative to the volume's root with
// "/" as the separator ("/Photos/a.jpg"; the root itself is "/"). Names never
// hold a backslash: the kit refuses such names before any handler runs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace nimbora::fskit {

static_assert(sizeof(wchar_t) == 4, "the kit's wide text holds one code point per character");

class KitFileSystem;

// User contexts (the value a handler gives back from create and open) and
// enumeration handles: full 64-bit values the kit stores and hands back unchanged.
using KitHandle = std::uint64_t;

// A point in time as 100-ns intervals since 1601-01-01 00:00:00 UTC.
struct FileTime {
    std::uint64_t ticks = 0;
    friend bool operator==(FileTime, FileTime) = default;
};

// Storage characteristics (KitFileSystem::setStorageCharacteristics).
inline constexpr std::uint32_t kReadOnlyDevice = 2;

// Actions of KitFileSystem::notifyDirectoryChange.
inline constexpr std::uint32_t kNotifyAdded = 1;
inline constexpr std::uint32_t kNotifyRemoved = 2;
inline constexpr std::uint32_t kNotifyModified = 3;

// Attribute bits the kit itself reads or writes.
inline constexpr std::uint32_t kAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeNormal = 0x80;

// Access masks and share mode the kit passes to "OnCreateFile" and "OnOpenFile".
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kWriteAttributes = 0x100;
inline constexpr std::uint32_t kShareAll = 0x7;  // read, write and delete: POSIX has no share modes

// Capacity of the name buffer of "OnEnumerateDirectory", in wide characters.
inline constexpr std::uint32_t kMaxNameLength = 255;
// Bound of the label a handler writes into the buffer of "OnGetVolumeLabel";
// the buffer has one more character, always zero.
inline constexpr std::uint32_t kVolumeLabelLength = 33;

// An open file or directory as a request names it: its path at the time of
// the request and the user context its create or open gave back (0 for the
// root directory, which the kit opens itself).
//
// What a handler may assume of the events of one open file (read, write, set
// end of file, set allocation size, set attributes, flush, close, and the
// enumeration of an open directory):
// - userContext() is the value the file's create or open gave back, the same
//   for every event of that open until its close: it is the key of the open
//   file. Find the open file's state by it, never by its name.
// - fileName() is the file's path as the file is named when the request is
//   served (it follows renames of the file and of its folders). The kit never
//   renames or deletes while it resolves a name for a flush, a size or
//   attribute change, an open or a file information query, so for these the
//   name names this very file.
// - A file that lost its name stays open: after an unlink, or after another
//   file was renamed over it, the kit keeps its open file objects until the
//   last close. Its file object is detached: fileName() is empty, and the
//   kit raises no event by name for the file any more (no "OnGetFileInfo",
//   no "OnOpenFile"). Reads, writes, size changes through an open handle,
//   flushes and the close still come, keyed by the user context as always;
//   a handler that finds files by name must do nothing for a detached file
//   object rather than look its empty name up. The kit answers the file's
//   attributes itself from what it knew at the unlink or rename and the
//   changes made through its open handles since; what needs the handler by
//   name (opening it again, a change of mode or times without a handle)
//   fails with ESTALE, and so does the attribute query of a file removed
//   from elsewhere (kNotifyRemoved) while open.
class KitFileObject {
  public:
    KitFileObject(std::wstring fileName, KitHandle userContext)
        : fileName_(std::move(fileName)), userContext_(userContext) {}

    const std::wstring& fileName() const { return fileName_; }
    KitHandle userContext() const { return userContext_; }
    // The file has no name any more (see above).
    bool detached() const { return fileName_.empty(); }

  private:
    std::wstring fileName_;
    KitHandle userContext_;
};

// Event handlers. Each receives the kit object that raised the event first.
// A handler answers through its out-arguments and reports a failure by
// throwing ECBFSError with a Windows error code; any other exception ends the
// request with Windows error 1359. Out-arguments are preset by the kit
// (counts and flags to 0/false, times to 0), so a handler may leave them.
//
// "unixMode" and "linkCount" (the two further arguments of the file
// information and enumeration events) are permission bits and a link count;
// 0, the preset, lets the kit derive them from the attributes. The file
// information event's third further argument, "changeTime", is the time of
// the file's last change of content or attributes (st_ctim); left at 0, the
// kit shows the latest of the write time and the last change it carried out
// itself. The creation time is never shown as the change time.
using MountEventHandler = void (*)(KitFileSystem* sender);
using UnmountEventHandler = void (*)(KitFileSystem* sender);
using GetVolumeSizeEventHandler = void (*)(KitFileSystem* sender, std::uint64_t& totalSectors,
                                           std::uint64_t& freeSectors);
using GetVolumeLabelEventHandler = void (*)(KitFileSystem* sender, wchar_t* label);
using SetVolumeLabelEventHandler = void (*)(KitFileSystem* sender, const std::wstring& label);
using GetVolumeIdEventHandler = void (*)(KitFileSystem* sender, std::uint32_t& volumeId);
using CreateFileEventHandler = void (*)(KitFileSystem* sender, const std::wstring& fileName,
                                        std::uint32_t desiredAccess, std::uint32_t fileAttributes,
                                        std::uint32_t shareMode, KitHandle& userContext);
using OpenFileEventHandler = void (*)(KitFileSystem* sender, const std::wstring& fileName,
                                      std::uint32_t desiredAccess, std::uint32_t shareMode,
                                      KitHandle& userContext);
using CloseFileEventHandler = void (*)(KitFileSystem* sender, KitFileObject& file, KitHandle userContext);
using GetFileInfoEventHandler = void (*)(KitFileSystem* sender, const std::wstring& fileName,
                                         bool& fileExists, FileTime& creationTime, FileTime& lastAccessTime,
                                         FileTime& lastWriteTime, std::uint64_t& endOfFile,
                                         std::uint64_t& allocationSize, std::uint64_t& fileId,
                                         std::uint32_t& fileAttributes, std::uint32_t& unixMode,
                                         std::uint32_t& linkCount, FileTime& changeTime);
// `mask` is null: the kit lists whole directories. `fileName` has room for
// kMaxNameLength characters; `fileNameLength` is the count written, no terminator.
using EnumerateDirectoryEventHandler = void (*)(
    KitFileSystem* sender, KitFileObject& directory, KitHandle& enumerationHandle, const std::wstring* mask,
    std::uint32_t index, bool restart, bool& fileFound, wchar_t* fileName, std::uint32_t& fileNameLength,
    std::uint32_t& unixMode, std::uint32_t& linkCount, FileTime& creationTime, FileTime& lastAccessTime,
    FileTime& lastWriteTime, std::uint64_t& endOfFile, std::uint64_t& allocationSize, std::uint64_t& fileId,
    std::uint32_t& fileAttributes);
using CloseEnumerationEventHandler = void (*)(KitFileSystem* sender, KitFileObject& directory,
                                              KitHandle enumerationHandle);
// Raised by fallocate(2) for an end beyond the size the kit saw just before; a write on another
// thread may have grown the file past it since, so a handler decides under its own lock whether
// the file still needs to grow, and never shrinks it.
using SetAllocationSizeEventHandler = void (*)(KitFileSystem* sender, KitFileObject& file,
                                               KitHandle userContext, std::uint64_t allocationSize);
using SetEndOfFileEventHandler = void (*)(KitFileSystem* sender, KitFileObject& file, KitHandle userContext,
                                          std::uint64_t endOfFile);
// A null time is left as it is.
using SetFileAttributesEventHandler = void (*)(KitFileSystem* sender, KitFileObject& file,
                                               KitHandle userContext, const FileTime* creationTime,
                                               const FileTime* lastAccessTime, const FileTime* lastWriteTime,
                                               std::uint32_t fileAttributes);
using CanFileBeDeletedEventHandler = void (*)(KitFileSystem* sender, KitFileObject& file, bool& canBeDeleted);
using DeleteFileEventHandler = void (*)(KitFileSystem* sender, KitFileObject& file);
using RenameOrMoveFileEventHandler = void (*)(KitFileSystem* sender, KitFileObject& file,
                                              const std::wstring& newFileName);
using ReadFileEventHandler = void (*)(KitFileSystem* sender, KitFileObject& file, KitHandle userContext,
                                      std::int64_t position, void* buffer, std::uint32_t bytesToRead,
                                      std::uint32_t& bytesRead);
using WriteFileEventHandler = void (*)(KitFileSystem* sender, KitFileObject& file, KitHandle userContext,
                                       std::int64_t position, const void* buffer, std::uint32_t bytesToWrite,
                                       std::uint32_t& bytesWritten);
using IsDirectoryEmptyEventHandler = void (*)(KitFileSystem* sender, const std::wstring& directoryName,
                                              bool& isEmpty);
// The file is never null when the kit raises the event.
using FlushFileEventHandler = void (*)(KitFileSystem* sender, KitFileObject* file);
// The directory's path, as the other events give paths.
using SyncDirectoryEventHandler = void (*)(KitFileSystem* sender, const std::wstring& directoryName);
using CleanupEventHandler = void (*)(KitFileSystem* sender);

// The kit's event slots, named as the kit names its events. The twenty named
// slots must all be bound before the media is mounted; the last five are
// optional. A mount takes a copy, so rebinding affects only later mounts.
struct KitEventSlots {
    MountEventHandler OnMount = nullptr;
    UnmountEventHandler OnUnmount = nullptr;
    GetVolumeSizeEventHandler OnGetVolumeSize = nullptr;
    GetVolumeLabelEventHandler OnGetVolumeLabel = nullptr;
    SetVolumeLabelEventHandler OnSetVolumeLabel = nullptr;
    GetVolumeIdEventHandler OnGetVolumeId = nullptr;
    CreateFileEventHandler OnCreateFile = nullptr;
    OpenFileEventHandler OnOpenFile = nullptr;
    CloseFileEventHandler OnCloseFile = nullptr;
    GetFileInfoEventHandler OnGetFileInfo = nullptr;
    EnumerateDirectoryEventHandler OnEnumerateDirectory = nullptr;
    CloseEnumerationEventHandler OnCloseEnumeration = nullptr;
    SetAllocationSizeEventHandler OnSetAllocationSize = nullptr;
    SetEndOfFileEventHandler OnSetEndOfFile = nullptr;
    SetFileAttributesEventHandler OnSetFileAttributes = nullptr;
    CanFileBeDeletedEventHandler OnCanFileBeDeleted = nullptr;
    DeleteFileEventHandler OnDeleteFile = nullptr;
    RenameOrMoveFileEventHandler OnRenameOrMoveFile = nullptr;
    ReadFileEventHandler OnReadFile = nullptr;
    WriteFileEventHandler OnWriteFile = nullptr;
    // Optional: answers whether a directory is empty (else the kit enumerates it).
    IsDirectoryEmptyEventHandler OnIsDirectoryEmpty = nullptr;
    // Optional: flush and fsync of an open file; its failure reaches close(2) and fsync(2).
    FlushFileEventHandler OnFlushFile = nullptr;
    // Optional: fsync(2) of an open file, which must return once the file's changes outlive a
    // power loss; when unbound, fsync raises "OnFlushFile".
    FlushFileEventHandler OnSyncFile = nullptr;
    // Optional: fsync(2) of a directory, which must return once the creations, removals and
    // renames in it outlive a power loss; when unbound, it succeeds at once.
    SyncDirectoryEventHandler OnSyncDirectory = nullptr;
    // Optional: raised once when the session of a mount is torn down, before "OnUnmount".
    CleanupEventHandler OnCleanup = nullptr;

    // The name of the first of the twenty named events without a handler, or null.
    const char* firstMissingEvent() const;
};

}  // namespace nimbora::fskit
