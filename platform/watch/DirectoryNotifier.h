// Change notifications for one folder tree over inotify.
//
// Inotify watches single folders, so the notifier keeps one watch per folder of the tree: it adds
// the watches of folders that arrive (created or moved in, with everything below them) before
// their paths are reported, and drops those of folders that move away. Each notification becomes
// the path it concerns: the watched folder joined with the record's name, or the folder itself for
// events of the folder.
//
// Watched: creation, deletion, writes, attribute changes, closing after a write, moves out and in,
// and the deletion or move of the watched folder itself. Reads (access events) are not watched:
// each would file its folder for a rescan that finds nothing. Links are never watched or followed;
// only the root is opened through links in its own path.
//
// A folder whose watch cannot be added (a limit, a path too long, no permission) is remembered as
// missing and stands for the folders below it, which the walk does not enter; retryMissing tries
// them again. Used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/watch/InotifyLimits.h"

namespace nimbora::inotify {

struct NotifierOptions {
    // Watches beyond this many fail as if the system's limit were reached (tests); 0 for none.
    std::size_t watchLimit = 0;
};

// What reads of the notification descriptor delivered.
struct Notices {
    std::vector<std::filesystem::path> changedPaths;  // in order, repeats included
    // Those of changedPaths that name a folder that was there at the event: created, moved in, or
    // changed in its attributes.
    std::vector<std::filesystem::path> changedFolders;
    bool overflow = false;       // the kernel's queue overflowed: changes were lost
    bool malformed = false;      // a read held a record that did not fit; the rest of that read was dropped
    bool rootGone = false;       // the root was moved away or deleted; every watch was dropped
    bool rootUnmounted = false;  // the root's file system was unmounted
    std::optional<LimitHit> limitHit;  // the first folder that a limit kept from being watched
};

class DirectoryNotifier {
  public:
    // A non-blocking notification descriptor for the tree at `root`, watching nothing yet. Null,
    // with `error` set to the errno, when the system refuses one (EMFILE: the instance limit).
    // `*cancel` must outlive the notifier; once it is set, walks stop between folders.
    static std::unique_ptr<DirectoryNotifier> open(std::filesystem::path root,
                                                   const std::atomic<bool>* cancel, NotifierOptions options,
                                                   int& error);
    ~DirectoryNotifier();

    DirectoryNotifier(const DirectoryNotifier&) = delete;
    DirectoryNotifier& operator=(const DirectoryNotifier&) = delete;

    int descriptor() const { return fd_; }
    const std::filesystem::path& root() const { return root_; }

    // Watches `folder` and every folder below it. Returns the first folder a limit kept unwatched.
    std::optional<LimitHit> watchTree(const std::filesystem::path& folder);
    // Watches `folder` alone, for a caller that meets the folders below it one by one.
    std::optional<LimitHit> watchFolder(const std::filesystem::path& folder);
    // Drops the watches of `folder` and every folder below it, and forgets them as missing.
    void unwatchTree(const std::filesystem::path& folder);
    // Tries every missing folder again, with the folders below it.
    std::optional<LimitHit> retryMissing();

    std::size_t watchCount() const { return pathOfWatch_.size(); }
    // Folders remembered as missing, each standing for the folders below it.
    std::size_t missingCount() const { return missing_.size(); }

    // One read of what the kernel has queued, appended to `notices`. False when nothing was
    // waiting (or the read failed), true when more may be waiting.
    bool read(Notices& notices);

  private:
    enum class AddOutcome { Added, Gone, Missing };

    DirectoryNotifier(int fd, std::filesystem::path root, const std::atomic<bool>* cancel,
                      NotifierOptions options);

    AddOutcome addWatch(const std::filesystem::path& folder, std::optional<LimitHit>& hit);
    // Appends the subfolders of `folder` (links excluded); false when it cannot be listed.
    bool listSubfolders(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out) const;
    void forgetWatch(int wd);
    // Drops every watch; the root becomes missing.
    void dropAll();
    bool isRoot(const std::string& folder) const { return folder == root_.native(); }

    int fd_;
    std::filesystem::path root_;
    const std::atomic<bool>* cancel_;  // not owned
    NotifierOptions options_;
    std::unordered_map<int, std::string> pathOfWatch_;  // watch descriptor to folder path
    std::map<std::string, int> watchOfPath_;            // ordered, so a subtree is a range
    std::set<std::string> missing_;
    std::vector<char> buffer_;  // one read
};

}  // namespace nimbora::inotify
