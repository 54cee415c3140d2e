// Enumerates the entries of a local folder tree one at a time: the whole tree (recursive) for
// the cloudify job, one folder (not recursive) for the directory watcher.
//
// Order: the entries of a folder in the order the file system lists them ("." and ".." never),
// then each of its subdirectories in that order, walked completely before the next one. A root
// that is a shell library stands for its member folders, walked one after the other.
// A symbolic link is reported like any entry and never descended, also when it points to a
// folder, so a link loop or a link to "/" cannot make the walk endless or leave the tree.
//
// Folders are opened relative to their parent's descriptor (openat), so depth is not limited by
// the length of a path. A walker is used by one thread at a time.
#pragma once

#include <dirent.h>

#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nimbora {

class DirectoryWalker {
  public:
    // A folder whose entries are missing from the walk, in whole or after some point: it could not
    // be opened, or its listing ended in an error.
    struct UnlistedFolder {
        std::filesystem::path path;
        std::string reason;
    };

    // Starts a walk and stands on its first entry, or hasMore is false. A root that cannot be
    // listed throws std::system_error with "Exception thrown: " and the system's message.
    DirectoryWalker(const std::filesystem::path& root, bool recurse);
    ~DirectoryWalker();

    DirectoryWalker(const DirectoryWalker&) = delete;
    DirectoryWalker& operator=(const DirectoryWalker&) = delete;

    // A subdirectory whose full path is in the set is reported but never descended, also when it
    // was met before the call (the constructor has read the first entry, or the current entry is
    // the folder itself) and whichever subfolder is being listed. Returns the set's new size.
    std::size_t excludeDirectory(const std::filesystem::path& path);

    // True while a current entry exists.
    bool hasMore() const;
    // The current entry, its status read from the file system now; a vanished entry keeps its path
    // with an unknown status.
    std::shared_ptr<std::filesystem::directory_entry> entry() const;
    // The folder being listed joined with the current name, built from the root as given.
    std::filesystem::path currentPath() const;
    // The walk's root, or for a library root the library folder the current entry lies in.
    const std::filesystem::path& rootFolder() const;
    // Moves to the next entry.
    void increment();
    // Every folder of the walk so far whose entries could not all be read, in the order met. A
    // subfolder that cannot be opened is logged and the walk goes on without it; one that is gone
    // or no longer a folder when its turn comes is not counted here.
    const std::vector<UnlistedFolder>& unlistedFolders() const { return *unlisted_; }

  private:
    // A subdirectory waiting to be walked. `name` is relative to this walker's folder, opened
    // through its descriptor; an empty name means `directory` is opened by its path.
    struct Pending {
        std::filesystem::path root;
        std::filesystem::path directory;
        std::string name;
    };

    using PathSet = std::set<std::filesystem::path>;

    DirectoryWalker(const Pending& pending, int parentFd, bool recurse, std::shared_ptr<PathSet> excluded,
                    std::shared_ptr<std::vector<UnlistedFolder>> unlisted);

    const DirectoryWalker& deepest() const;
    // Opens the listing of `directory_`; throws as the public constructor does.
    void openDirectory(int parentFd, const std::string& name);
    // Reads the next entry of the open listing; false at its end (the listing is then closed).
    bool readEntry();
    // Treats the entry just read: "." and ".." are skipped (false); a subdirectory is queued in
    // a recursive walk unless excluded.
    bool acceptEntry(const dirent& entry);
    bool advance();
    // Records a subfolder that could not be opened for its listing.
    void noteUnlisted(const std::filesystem::path& directory, const std::exception& error);
    void closeListing();

    std::unique_ptr<DirectoryWalker> child_;  // the subdirectory being walked; only after the listing ended
    std::deque<Pending> pending_;
    DIR* listing_ = nullptr;  // open listing of directory_, null when none
    int fd_ = -1;             // descriptor of directory_, kept for opening subdirectories
    std::string currentName_;
    std::filesystem::path directory_;
    std::filesystem::path root_;
    bool recurse_;
    // One set for the whole walk, shared with every child walker, so an exclusion made while a
    // subfolder is being listed reaches the walker that queued the folder.
    std::shared_ptr<PathSet> excluded_;
    // Shared the same way: a child walker notes its own listing's error here.
    std::shared_ptr<std::vector<UnlistedFolder>> unlisted_;
};

}  // namespace nimbora
