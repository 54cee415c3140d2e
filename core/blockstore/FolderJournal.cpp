/*
 * Appends encrypted records to a file as checked frames and reads them back up to the first bad
 * one. The first append opens the file, and wholeFrames finds where its intact part ends, so that
 * the rest is cut before anything is added. read uses the same scan, then decrypts each frame. The
 * descriptor, the record count and the unsynced flag are shared by append, sync and clear without
 * a lock, so calls on one object must not overlap.
 */
#include "core/blockstore/FolderJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/Log.h"
#include "platform/files/SystemError.h"

namespace nimbora {
namespace {

// Header form, never compressed: a record is small and written at once.
constexpr unsigned kJournalRecordForm = 0;

std::uint32_t journalCheck(std::string_view data) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

void putLittleEndian(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t getLittleEndian(const char* in) {
    std::uint32_t value = 0;
    // Goes from the highest byte down, so the result does not depend on the machine's byte order;
    // the unsigned cast keeps bytes above 0x7F from sign-extending.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

// Where each whole frame of `bytes` starts and ends: the frames before the first torn or damaged
// one.
std::vector<std::pair<std::size_t, std::size_t>> wholeFrames(std::string_view bytes) {
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    std::size_t at = 0;
    // at never passes the end of bytes, so the subtraction cannot wrap.
    while (bytes.size() - at >= FolderJournal::kFrameHeaderSize) {
        const std::uint32_t length = getLittleEndian(bytes.data() + at);
        const std::uint32_t check = getLittleEndian(bytes.data() + at + 4);
        const std::size_t start = at + FolderJournal::kFrameHeaderSize;
        // A zero length has to be refused here: the CRC-32 of no data is 0, so eight zero bytes
        // would otherwise pass as a whole frame. The comparison with the bytes left also comes
        // before the check, which then covers a full ciphertext.
        if (length == 0 || length > FolderJournal::kMaxRecordSize || bytes.size() - start < length) break;
        if (journalCheck(bytes.substr(start, length)) != check) break;
        // Each pair is a start and a length, not an end. A first frame with 20 bytes of ciphertext
        // gives (8, 20), and the next header is looked for at 28.
        frames.emplace_back(start, length);
        at = start + length;
    }
    return frames;
}

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that is missing or cannot be opened reads as empty, so callers see no records rather
    // than an error.
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeWhole(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take only part of the data, so the loop goes on with the remainder; an
        // interrupted call is simply repeated.
        const ssize_t done = ::write(fd, data.data(), data.size());
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(done));
    }
    return true;
}

}  // namespace

FolderJournal::FolderJournal(std::filesystem::path path, std::string keyText)
    : path_(std::move(path)), keyText_(std::move(keyText)) {}

FolderJournal::~FolderJournal() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderJournal::open() {
    if (fd_ >= 0) return true;
    // Appending at the end of the file as it is, whoever else emptied it meanwhile.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        logError(LogCategory::Sync) << "The change journal " << path_
                                    << " cannot be opened: " << systemErrorText(errno);
        return false;
    }
    // Appends go after the last whole record: a torn one left by a crash is cut off.
    const std::string bytes = readWholeFile(path_);
    const auto frames = wholeFrames(bytes);
    // The end of the last whole frame, or 0 when there is none, in which case the entire content
    // is cut.
    const std::size_t end = frames.empty() ? 0 : frames.back().first + frames.back().second;
    if (end != bytes.size() && ::ftruncate(fd, static_cast<off_t>(end)) != 0) {
        logError(LogCategory::Sync) << "The change journal " << path_
                                    << " cannot be prepared: " << systemErrorText(errno);
        ::close(fd);
        return false;
    }
    // Set only once the tail is cut, so a failed open leaves the journal closed and the next
    // append tries again.
    fd_ = fd;
    // The count starts with the whole records already in the file, so appended() includes them.
    appended_ = frames.size();
    return true;
}

bool FolderJournal::append(std::string_view record) {
    if (!open()) return false;
    const std::string ciphertext = encryptString(keyText_, record, kJournalRecordForm);
    // The limit applies to the ciphertext, as in wholeFrames: a longer frame would be taken for
    // damage on reading and hide every record after it.
    if (ciphertext.size() > kMaxRecordSize) {
        logError(LogCategory::Sync) << "A record of " << record.size()
                                    << " bytes is too long for the change journal";
        return false;
    }
    // Header and ciphertext go into one buffer so that a single write can carry the whole frame.
    std::string frame;
    frame.reserve(kFrameHeaderSize + ciphertext.size());
    putLittleEndian(frame, static_cast<std::uint32_t>(ciphertext.size()));
    putLittleEndian(frame, journalCheck(ciphertext));
    frame += ciphertext;
    struct stat before {};
    // The size before the write is the point to cut back to if the write fails partway.
    const bool sized = ::fstat(fd_, &before) == 0;
    if (!sized || !writeWhole(fd_, frame)) {
        // Saved at once, because the ftruncate and close below may overwrite errno before it is
        // logged.
        const int error = errno;
        // A part written is cut off again, so that later records follow a whole one; when it
        // cannot be, the next open cuts it.
        if (!sized || ::ftruncate(fd_, before.st_size) != 0) {
            ::close(fd_);
            // Marks the journal closed, which makes the next append go through open and its cut
            // again.
            fd_ = -1;
        }
        logError(LogCategory::Sync) << "The change journal " << path_
                                    << " cannot be written: " << systemErrorText(error);
        return false;
    }
    ++appended_;
    unsynced_ = true;
    return true;
}

bool FolderJournal::sync() {
    if (!unsynced_) return true;
    if (fd_ < 0 || ::fdatasync(fd_) != 0) {
        logError(LogCategory::Sync) << "The change journal " << path_
                                    << " cannot be synced: " << systemErrorText(errno);
        return false;
    }
    // Reached only after fdatasync succeeded, so after a failure the next sync tries again.
    unsynced_ = false;
    return true;
}

bool FolderJournal::clear() {
    if (fd_ < 0) {
        std::error_code error;
        // remove returns false without an error when there is no such file, and that counts as
        // cleared too.
        if (std::filesystem::remove(path_, error) || !error) {
            appended_ = 0;
            return true;
        }
        logError(LogCategory::Sync) << "The change journal " << path_
                                    << " cannot be removed: " << error.message();
        return false;
    }
    // The descriptor stays open: with O_APPEND the next record lands at the new end, offset 0.
    if (::ftruncate(fd_, 0) != 0) {
        logError(LogCategory::Sync) << "The change journal " << path_
                                    << " cannot be emptied: " << systemErrorText(errno);
        return false;
    }
    appended_ = 0;
    // The cut itself is not yet durable, so the next sync has work to do even without a new
    // append.
    unsynced_ = true;
    return true;
}

// Works on the file alone, without a journal object, and leaves a torn tail in place.
std::vector<std::string> FolderJournal::read(const std::filesystem::path& path, std::string_view keyText) {
    const std::string bytes = readWholeFile(path);
    std::vector<std::string> records;
    for (const auto& [start, length] : wholeFrames(bytes)) {
        std::string record = decryptString(keyText, std::string_view(bytes).substr(start, length));
        // The header form never decrypts to nothing: an empty text is a record of another key.
        if (record.empty()) break;
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace nimbora
