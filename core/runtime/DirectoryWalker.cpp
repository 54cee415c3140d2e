/*
 * Walks a folder tree lazily as a chain of walkers, each keeping one folder's descriptor and at
 * most one child for the subfolder being walked. A folder's own listing is read to its end first,
 * which queues its subfolders in pending_; advance then opens those one at a time. The accessors
 * follow the chain to its last walker, which holds the current entry. The exclusion set and the
 * record of unlisted folders are shared by the whole chain.
 */
#include "core/runtime/DirectoryWalker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/runtime/FileHelpers.h"
#include "core/runtime/Log.h"
#include "core/runtime/WinLibrary.h"
#include "platform/files/SystemError.h"

namespace nimbora {

DirectoryWalker::DirectoryWalker(const std::filesystem::path& root, bool recurse)
    : directory_(root),
      root_(root),
      recurse_(recurse),
      excluded_(std::make_shared<PathSet>()),
      unlisted_(std::make_shared<std::vector<UnlistedFolder>>()) {
    // A library has no listing of its own, so fd_ stays -1. Its members are queued with empty
    // names, which makes advance open each by path, and each is its own root.
    const WinLibrary library(root, false);
    if (library.isLibrary()) {
        for (const std::filesystem::path& folder : library.folders())
            pending_.push_back({folder, folder, {}});
        advance();
        return;
    }
    openDirectory(AT_FDCWD, root.native());
    advance();
}

DirectoryWalker::DirectoryWalker(const Pending& pending, int parentFd, bool recurse,
                                 std::shared_ptr<PathSet> excluded,
                                 std::shared_ptr<std::vector<UnlistedFolder>> unlisted)
    : directory_(pending.directory),
      root_(pending.root),
      recurse_(recurse),
      excluded_(std::move(excluded)),
      unlisted_(std::move(unlisted)) {
    // A subdirectory found in a listing is opened by name below its parent and never through a
    // symbolic link; a library folder is opened by its path.
    openDirectory(parentFd, pending.name.empty() ? pending.directory.native() : pending.name);
    advance();
}

DirectoryWalker::~DirectoryWalker() {
    child_.reset();
    closeListing();
    if (fd_ >= 0) ::close(fd_);
}

std::size_t DirectoryWalker::excludeDirectory(const std::filesystem::path& path) {
    excluded_->insert(path);
    return excluded_->size();
}

bool DirectoryWalker::hasMore() const {
    // The listing stays open while its last entry is current, since the end shows only on the next
    // read. When advance returns false, all three are empty.
    return listing_ != nullptr || child_ != nullptr || !pending_.empty();
}

const DirectoryWalker& DirectoryWalker::deepest() const {
    // A child exists only once its parent's listing has ended, so the last walker in the chain is
    // the one standing on the current entry.
    const DirectoryWalker* walker = this;
    while (walker->child_) walker = walker->child_.get();
    return *walker;
}

std::shared_ptr<std::filesystem::directory_entry> DirectoryWalker::entry() const {
    // assign keeps the path when the status cannot be read (the constructor would empty it): an
    // entry that vanished meanwhile is reported with an unknown status.
    auto entry = std::make_shared<std::filesystem::directory_entry>();
    std::error_code ignored;
    entry->assign(currentPath(), ignored);
    return entry;
}

std::filesystem::path DirectoryWalker::currentPath() const {
    const DirectoryWalker& walker = deepest();
    return joinPath(walker.directory_, walker.currentName_);
}

const std::filesystem::path& DirectoryWalker::rootFolder() const {
    return deepest().root_;
}

void DirectoryWalker::increment() {
    advance();
}

void DirectoryWalker::openDirectory(int parentFd, const std::string& name) {
    // A root or library folder may itself be a link and is followed; only names taken from a
    // listing must be real folders.
    const int noFollow = parentFd == AT_FDCWD ? 0 : O_NOFOLLOW;
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow);
    // closedir also closes the descriptor given to fdopendir. The listing therefore gets a
    // duplicate, and fd stays open for the subfolders opened after the listing has ended.
    const int listingFd = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
    if (listing == nullptr) {
        // Saved first, because the closes below may overwrite errno.
        const int error = errno;
        if (listingFd >= 0) ::close(listingFd);
        if (fd >= 0) ::close(fd);
        throw std::system_error(error, std::generic_category(), "Exception thrown");
    }
    fd_ = fd;
    listing_ = listing;
}

void DirectoryWalker::closeListing() {
    if (listing_ != nullptr) ::closedir(listing_);
    listing_ = nullptr;
}

bool DirectoryWalker::readEntry() {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing_);
    if (entry == nullptr) {
        // The end of the listing, or an error that ends it: what was not read yet is missing.
        if (const int error = errno; error != 0)
            unlisted_->push_back({directory_, std::generic_category().message(error)});
        closeListing();
        return false;
    }
    return acceptEntry(*entry);
}

bool DirectoryWalker::acceptEntry(const dirent& entry) {
    const std::string_view name = entry.d_name;
    if (name == "." || name == "..") return false;
    currentName_ = name;
    if (!recurse_) return true;
    bool isDirectory = entry.d_type == DT_DIR;
    // Some file systems leave the type out of the listing. If the query fails too, the entry is
    // still reported but not descended.
    if (entry.d_type == DT_UNKNOWN) {
        struct stat status {};
        isDirectory =
            ::fstatat(fd_, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    }
    if (isDirectory) {
        std::filesystem::path path = joinPath(directory_, currentName_);
        if (!excluded_->contains(path)) pending_.push_back({root_, std::move(path), currentName_});
    }
    return true;
}

void DirectoryWalker::noteUnlisted(const std::filesystem::path& directory, const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (system == nullptr) {
        unlisted_->push_back({directory, error.what()});
        return;
    }
    // Gone, or replaced by a file or a link, since its parent was listed: nothing of it is missing.
    const int code = system->code().value();
    if (code == ENOENT || code == ENOTDIR || code == ELOOP) return;
    unlisted_->push_back({directory, system->code().message()});
}

// For a folder holding d and x, with y inside d, successive calls stand on d, x, then d/y: d is
// queued when read and opened only after x.
bool DirectoryWalker::advance() {
    // False from readEntry means a skipped "." or ".." or the end of the listing; only the end
    // sets listing_ to null and stops the loop.
    while (listing_ != nullptr) {
        if (readEntry()) return true;
    }
    if (child_ && child_->advance()) return true;
    while (!pending_.empty()) {
        // The finished child goes before the next is opened, so descriptors stay open for the
        // current chain of folders, not for siblings already walked.
        child_.reset();
        Pending next = std::move(pending_.front());
        pending_.pop_front();
        // Checked again here: a folder queued before its exclusion was added is not entered either.
        if (excluded_->contains(next.directory)) continue;
        try {
            const int parentFd = next.name.empty() ? AT_FDCWD : fd_;
            child_.reset(new DirectoryWalker(next, parentFd, recurse_, excluded_, unlisted_));
        } catch (const std::exception& e) {
            logError(LogCategory::Cloudify) << "Exception thrown " << e.what();
            noteUnlisted(next.directory, e);
            continue;
        }
        // An empty subfolder leaves its walker with no entry, so the loop goes on to the next
        // pending one.
        if (child_->hasMore()) return true;
    }
    child_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        // Keeps the destructor from closing the same number again, which may by then belong to
        // another open file.
        fd_ = -1;
    }
    return false;
}

}  // namespace nimbora
