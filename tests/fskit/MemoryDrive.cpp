/*
 * Answers the kit's file system events from a tree of nodes in memory, so that tests can mount a
 * drive, watch its requests and make them fail on demand. The constructor binds static handlers;
 * each turns the sender back into its drive and goes through enter, which counts the event, runs
 * the test's hook and throws an injected failure before the tree is touched. Requests by path walk
 * the tree with find and parentOf, while reads, writes and size changes use a handle that
 * onCreateFile or onOpenFile stored in contexts_. The tree and the handles are guarded by
 * treeLock_, the counts, failures and hook by hooksMutex_, and a handler enters the hook holding
 * neither.
 */
#include "tests/fskit/MemoryDrive.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "platform/fskit/ECBFSError.h"

namespace nimbora::test {

using fskit::ECBFSError;
using fskit::FileTime;
using fskit::KitFileObject;
using fskit::KitFileSystem;
using fskit::KitHandle;

// One file or folder. Nodes are shared: the parent's children, open contexts and running listings
// can each hold one, so an entry removed from the tree lives on until the last of them lets go,
// and an open handle can still read and write it.
struct MemoryDrive::Node {
    // Keeps the spelling the entry was given; the key in the parent's children is the folded form,
    // so a rename has to update both.
    std::wstring name;
    bool directory = false;
    std::string data;
    FileTime creation, access, write;
    FileTime change;  // reported only when set
    std::uint32_t attributes = 0;
    std::uint64_t fileId = 0;
    std::map<std::wstring, NodePtr> children;  // by folded name
};

namespace {

// Makes the lookup key that gives names without regard to case: "ReadMe.TXT" becomes "readme.txt".
// Only A to Z are changed, so names differing in the case of other letters stay separate entries.
// Every access to children by name has to go through this.
std::wstring fold(const std::wstring& name) {
    std::wstring key = name;
    for (wchar_t& c : key) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return key;
}

// Cuts a path at either kind of slash and drops empty parts, so "/a//b\" gives "a" and "b", and
// both "" and "/" give an empty list, which stands for the root. The parts "." and ".." get no
// special treatment.
std::vector<std::wstring> split(const std::wstring& path) {
    std::vector<std::wstring> names;
    std::wstring current;
    for (const wchar_t c : path) {
        if (c == L'/' || c == L'\\') {
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) names.push_back(current);
    return names;
}

// The name check of the drive's create and open: these characters are refused with 123.
void checkName(const std::wstring& path) {
    // The whole path is tested, so slashes have to pass. A zero character is refused as well:
    // wcschr counts the terminator of its string as part of it and finds a match there.
    for (const wchar_t c : path) {
        if ((c >= 1 && c <= 0x1F) || std::wcschr(L"?<>*|\"", c) != nullptr) throw ECBFSError(123);
    }
}

FileTime nowTime() {
    // Windows file times count 100-nanosecond steps from 1601, and 11644473600 is the number of
    // seconds from then to 1970. Unix time 0 thus becomes 116444736000000000. The clock is read in
    // whole seconds, so entries made within the same second can carry equal times.
    return FileTime{static_cast<std::uint64_t>(std::time(nullptr) + 11644473600LL) * 10000000ULL};
}

}  // namespace

MemoryDrive::MemoryDrive() : root_(std::make_shared<Node>()) {
    root_->directory = true;
    root_->attributes = fskit::kAttributeDirectory;
    root_->creation = root_->access = root_->write = nowTime();
    // The root takes id 100, the counter's starting value, and the first entry added gets 101. Ids
    // are handed out once and not used again after a removal.
    root_->fileId = nextFileId_++;
    OnMount = onMount;
    OnUnmount = onUnmount;
    OnGetVolumeSize = onGetVolumeSize;
    OnGetVolumeLabel = onGetVolumeLabel;
    OnSetVolumeLabel = onSetVolumeLabel;
    OnGetVolumeId = onGetVolumeId;
    OnCreateFile = onCreateFile;
    OnOpenFile = onOpenFile;
    OnCloseFile = onCloseFile;
    OnGetFileInfo = onGetFileInfo;
    OnEnumerateDirectory = onEnumerateDirectory;
    OnCloseEnumeration = onCloseEnumeration;
    OnSetAllocationSize = onSetAllocationSize;
    OnSetEndOfFile = onSetEndOfFile;
    OnSetFileAttributes = onSetFileAttributes;
    OnCanFileBeDeleted = onCanFileBeDeleted;
    OnDeleteFile = onDeleteFile;
    OnRenameOrMoveFile = onRenameOrMoveFile;
    OnReadFile = onReadFile;
    OnWriteFile = onWriteFile;
    OnIsDirectoryEmpty = onIsDirectoryEmpty;
    OnFlushFile = onFlushFile;
    OnSyncFile = onSyncFile;
    OnSyncDirectory = onSyncDirectory;
    OnCleanup = onCleanup;
}

MemoryDrive::~MemoryDrive() {
    // An exception leaving a destructor would end the test program, so a failed deletion is
    // swallowed here. The body runs while the members still exist, which matters because a handler
    // raised during the deletion uses the locks and maps.
    try {
        if (storageExists()) deleteStorage(true);
    } catch (const std::exception&) {
        // the tests that care check the deletion themselves
    }
}

// Read-only is passed on solely as a storage characteristic, set before the storage is created.
// The handlers do not test for it themselves: one that is raised for a change would carry it out.
void MemoryDrive::mountAt(const std::string& folder, bool readOnly, std::uint32_t timeoutMs) {
    setWorkerThreadCount(2);
    if (readOnly) setStorageCharacteristics(fskit::kReadOnlyDevice);
    createStorage();
    addMountingPoint(folder, 0x20000);
    mountMedia(timeoutMs);
    setFileSystemName(L"Nimbora");
}

void MemoryDrive::fail(const std::string& event, int windowsCode) {
    std::lock_guard lock(hooksMutex_);
    // One code is kept per event, so a second call replaces the first. A code of 0 amounts to no
    // failure, because enter throws only for other values. The name has to match the text passed
    // to enter exactly, for instance "OnReadFile".
    failures_[event] = windowsCode;
}

void MemoryDrive::clearFailures() {
    std::lock_guard lock(hooksMutex_);
    failures_.clear();
}

void MemoryDrive::setEventHook(std::function<void(const std::string&, const std::wstring&)> hook) {
    std::lock_guard lock(hooksMutex_);
    hook_ = std::move(hook);
}

std::uint64_t MemoryDrive::count(const std::string& event) {
    std::lock_guard lock(hooksMutex_);
    // An event that was never raised gets an entry of 0 here, so even this query changes the map
    // and needs the lock.
    return counts_[event];
}

// The common start of every handler. The raise is counted even if it is then made to fail, and the
// throw comes before the handler has changed the tree.
void MemoryDrive::enter(const char* event, const std::wstring& path) {
    std::function<void(const std::string&, const std::wstring&)> hook;
    int failure = 0;
    {
        std::lock_guard lock(hooksMutex_);
        ++counts_[event];
        // The hook is copied and run after the lock is released, so it may block for long or call
        // fail, count or setEventHook without a deadlock on hooksMutex_. The failure code is
        // picked up before the hook runs, so a failure set inside the hook applies from the next
        // raise.
        hook = hook_;
        if (const auto it = failures_.find(event); it != failures_.end()) failure = it->second;
    }
    if (hook) hook(event, path);
    if (failure != 0) throw ECBFSError(failure);
}

bool MemoryDrive::waitForUnmounts(std::uint64_t wanted, int seconds) {
    std::unique_lock lock(hooksMutex_);
    // The count runs from the drive's construction and is not reset by a new mount: to wait for
    // the second unmount, pass 2. If the number is already reached this returns at once; on a
    // time-out the result is the condition's final value, false if it is still short.
    return unmounted_.wait_for(lock, std::chrono::seconds(seconds),
                               [&] { return counts_["OnUnmount"] >= wanted; });
}

// Walks down from the root, one folded name at a time; the caller must hold treeLock_. An empty
// path gives the root. A missing name gives null, and so does a path that continues below a file,
// such as "/a.txt/b".
MemoryDrive::NodePtr MemoryDrive::find(const std::wstring& path) {
    NodePtr current = root_;
    for (const std::wstring& name : split(path)) {
        if (!current->directory) return nullptr;
        const auto it = current->children.find(fold(name));
        if (it == current->children.end()) return nullptr;
        current = it->second;
    }
    return current;
}

// Splits off the last name and looks up the folder above it; the caller must hold treeLock_. For
// "/a/b/c" leaf becomes "c" and the folder is looked up as "/a/b"; for "/c" the remaining path is
// empty and find returns the root. Whether the leaf exists is not checked. The root has no parent,
// so its path gives null.
MemoryDrive::NodePtr MemoryDrive::parentOf(const std::wstring& path, std::wstring& leaf) {
    std::vector<std::wstring> names = split(path);
    if (names.empty()) return nullptr;
    leaf = names.back();
    names.pop_back();
    std::wstring parentPath;
    for (const std::wstring& name : names) parentPath += L"/" + name;
    NodePtr parent = find(parentPath);
    return parent && parent->directory ? parent : nullptr;
}

MemoryDrive::NodePtr MemoryDrive::node(KitHandle context) {
    const auto it = contexts_.find(context);
    return it == contexts_.end() ? nullptr : it->second;
}

void MemoryDrive::addEntry(const std::wstring& path, bool directory, const std::string& data) {
    std::lock_guard lock(treeLock_);
    std::wstring leaf;
    NodePtr parent = parentOf(path, leaf);
    if (!parent) throw ECBFSError(3);
    auto entry = std::make_shared<Node>();
    entry->name = leaf;
    entry->directory = directory;
    entry->data = data;
    entry->attributes = directory ? fskit::kAttributeDirectory : fskit::kAttributeNormal;
    entry->creation = entry->access = entry->write = nowTime();
    entry->fileId = nextFileId_++;
    // An existing entry of the same folded name is replaced, with a new file id. Contexts opened
    // on the old node keep that node and its data.
    parent->children[fold(leaf)] = entry;
}

bool MemoryDrive::renameEntry(const std::wstring& from, const std::wstring& to) {
    std::lock_guard lock(treeLock_);
    std::wstring leaf, newLeaf;
    NodePtr parent = parentOf(from, leaf);
    NodePtr newParent = parentOf(to, newLeaf);
    // Both parents are looked up before anything is changed, so a failed rename leaves the tree as
    // it was.
    if (!parent || !newParent) return false;
    const auto it = parent->children.find(fold(leaf));
    if (it == parent->children.end()) return false;
    NodePtr moving = it->second;
    // The erase must come before the insertion below: a change of case only, "/a.txt" to "/A.txt",
    // has the same key on both sides, and erasing last would remove the entry just placed. The
    // local pointer keeps the node alive in between, and since the node itself moves, open
    // contexts, file id and children go with it.
    parent->children.erase(it);
    moving->name = newLeaf;
    // The target, if any, is replaced in the same step: no moment without either.
    newParent->children[fold(newLeaf)] = moving;
    return true;
}

bool MemoryDrive::removeEntry(const std::wstring& path) {
    std::lock_guard lock(treeLock_);
    std::wstring leaf;
    NodePtr parent = parentOf(path, leaf);
    // Unlike onDeleteFile, this takes a folder away together with all it contains. The result is
    // false if the parent or the entry is missing.
    return parent && parent->children.erase(fold(leaf)) > 0;
}

std::string MemoryDrive::fileData(const std::wstring& path) {
    std::lock_guard lock(treeLock_);
    const NodePtr file = find(path);
    // A missing entry and an empty file both give an empty string, so this cannot be used to test
    // for existence.
    return file ? file->data : std::string();
}

void MemoryDrive::reportChangeTime(const std::wstring& path, FileTime time) {
    std::lock_guard lock(treeLock_);
    if (const NodePtr entry = find(path)) entry->change = time;
}

std::size_t MemoryDrive::openContexts() {
    std::lock_guard lock(treeLock_);
    return contexts_.size();
}

std::wstring MemoryDrive::label() {
    std::lock_guard lock(treeLock_);
    return label_;
}

// Adds up the data bytes of the whole subtree by recursion, without rounding per file; the caller
// must hold treeLock_.
std::uint64_t MemoryDrive::usedBytes(const NodePtr& from) {
    std::uint64_t used = from->data.size();
    for (const auto& [key, child] : from->children) used += usedBytes(child);
    return used;
}

void MemoryDrive::onMount(KitFileSystem* sender) {
    self(sender).enter("OnMount");
}

void MemoryDrive::onUnmount(KitFileSystem* sender) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnUnmount");
    std::lock_guard lock(drive.hooksMutex_);
    drive.unmounted_.notify_all();
}

void MemoryDrive::onCleanup(KitFileSystem* sender) {
    self(sender).enter("OnCleanup");
}

void MemoryDrive::onGetVolumeSize(KitFileSystem* sender, std::uint64_t& total, std::uint64_t& free) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnGetVolumeSize");
    std::lock_guard lock(drive.treeLock_);
    total = kTotalSectors;
    // Sizes are in 512-byte sectors, and the division is applied to the sum: two files of 300
    // bytes make 600 bytes, hence one used sector and 16777215 free.
    free = total - drive.usedBytes(drive.root_) / 512;
}

void MemoryDrive::onGetVolumeLabel(KitFileSystem* sender, wchar_t* label) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnGetVolumeLabel");
    std::lock_guard lock(drive.treeLock_);
    std::wcsncpy(label, drive.label_.c_str(), fskit::kVolumeLabelLength);
}

void MemoryDrive::onSetVolumeLabel(KitFileSystem* sender, const std::wstring& label) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnSetVolumeLabel");
    std::lock_guard lock(drive.treeLock_);
    drive.label_ = label;
}

void MemoryDrive::onGetVolumeId(KitFileSystem* sender, std::uint32_t& id) {
    self(sender).enter("OnGetVolumeId");
    id = kVolumeId;
}

void MemoryDrive::onCreateFile(KitFileSystem* sender, const std::wstring& name, std::uint32_t,
                               std::uint32_t attributes, std::uint32_t, KitHandle& context) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnCreateFile", name);
    std::lock_guard lock(drive.treeLock_);
    // The name is checked before the lookup below, which adds an empty slot for a new name, so a
    // refused name leaves nothing behind in the tree.
    checkName(name);
    std::wstring leaf;
    NodePtr parent = drive.parentOf(name, leaf);
    if (!parent) throw ECBFSError(2);
    NodePtr& slot = parent->children[fold(leaf)];
    const bool directory = (attributes & fskit::kAttributeDirectory) != 0;
    // Creating a folder where one exists is accepted and simply opens it, keeping its attributes
    // and times. Any other clash, file on file or file against folder, fails with 80.
    if (slot && !(directory && slot->directory)) throw ECBFSError(80);
    if (!slot) {
        slot = std::make_shared<Node>();
        slot->name = leaf;
        slot->directory = directory;
        slot->attributes = attributes;
        slot->creation = slot->access = slot->write = nowTime();
        slot->fileId = drive.nextFileId_++;
    }
    // Handles start at 1 and share one counter with the directory listings, so a context is never
    // 0 and never equals a listing's handle.
    context = drive.nextHandle_++;
    drive.contexts_[context] = slot;
}

// Opens files and folders alike, the root included. Each open gets its own handle onto the same
// node, and the access and share arguments are ignored, so no open is refused over sharing.
void MemoryDrive::onOpenFile(KitFileSystem* sender, const std::wstring& name, std::uint32_t, std::uint32_t,
                             KitHandle& context) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnOpenFile", name);
    std::lock_guard lock(drive.treeLock_);
    checkName(name);
    NodePtr entry = drive.find(name);
    if (!entry) throw ECBFSError(2);
    context = drive.nextHandle_++;
    drive.contexts_[context] = entry;
}

void MemoryDrive::onCloseFile(KitFileSystem* sender, KitFileObject& file, KitHandle context) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnCloseFile", file.fileName());
    std::lock_guard lock(drive.treeLock_);
    // Drops the handle's hold on the node; for an entry already removed from the tree this may be
    // the last one, which frees its data. An unknown handle is ignored.
    drive.contexts_.erase(context);
}

void MemoryDrive::onGetFileInfo(KitFileSystem* sender, const std::wstring& name, bool& exists,
                                FileTime& creation, FileTime& access, FileTime& write,
                                std::uint64_t& endOfFile, std::uint64_t& allocation, std::uint64_t& fileId,
                                std::uint32_t& attributes, std::uint32_t&, std::uint32_t&, FileTime& change) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnGetFileInfo", name);
    std::lock_guard lock(drive.treeLock_);
    exists = false;
    const NodePtr entry = drive.find(name);
    // A missing entry is an ordinary answer, given through exists, and not a failure; the other
    // outputs are then left as the caller set them.
    if (!entry) return;
    exists = true;
    creation = entry->creation;
    access = entry->access;
    write = entry->write;
    change = entry->change;
    endOfFile = allocation = entry->data.size();
    fileId = entry->fileId;
    attributes = entry->attributes | (entry->directory ? fskit::kAttributeDirectory : 0);
}

// Returns one entry per call. A handle of 0 or a restart takes a new snapshot of the folder; later
// calls with that handle consume it. With "a" and "b" in the folder, four calls at index 0 give
// ".", "..", "a" and "b", and the fifth reports nothing found. The mask is ignored, so every child
// is listed.
void MemoryDrive::onEnumerateDirectory(KitFileSystem* sender, KitFileObject& directory, KitHandle& handle,
                                       const std::wstring*, std::uint32_t index, bool restart, bool& found,
                                       wchar_t* name, std::uint32_t& nameLength, std::uint32_t&,
                                       std::uint32_t&, FileTime& creation, FileTime& access, FileTime& write,
                                       std::uint64_t& endOfFile, std::uint64_t& allocation,
                                       std::uint64_t& fileId, std::uint32_t& attributes) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnEnumerateDirectory", directory.fileName());
    std::lock_guard lock(drive.treeLock_);
    if (handle == 0 || restart) {
        const NodePtr folder = drive.find(directory.fileName());
        if (!folder || !folder->directory) throw ECBFSError(2);
        std::deque<NodePtr> listing;
        for (const wchar_t* dots : {L".", L".."}) {
            auto entry = std::make_shared<Node>();
            entry->name = dots;
            entry->directory = true;
            entry->attributes = fskit::kAttributeDirectory;
            listing.push_back(entry);
        }
        // The snapshot holds pointers to the nodes, in order of folded name. Entries added or
        // removed later do not alter the listing, but a size or name is read from the node when
        // its turn comes.
        for (const auto& [key, child] : folder->children) listing.push_back(child);
        handle = drive.nextHandle_++;
        drive.listings_[handle] = std::move(listing);
    }
    found = false;
    auto& listing = drive.listings_[handle];
    if (index >= listing.size()) return;
    // What was returned leaves the listing: index counts positions in what is left.
    const NodePtr entry = listing[index];
    listing.erase(listing.begin() + index);
    found = true;
    const std::size_t length = std::min<std::size_t>(entry->name.size(), fskit::kMaxNameLength);
    std::wmemcpy(name, entry->name.data(), length);
    // The copied name gets no terminator, so the length returned here is what bounds it.
    nameLength = static_cast<std::uint32_t>(length);
    creation = entry->creation;
    access = entry->access;
    write = entry->write;
    endOfFile = entry->data.size();
    allocation = entry->directory ? 0 : entry->data.size();
    fileId = entry->fileId;
    attributes = entry->attributes | (entry->directory ? fskit::kAttributeDirectory : 0);
}

void MemoryDrive::onCloseEnumeration(KitFileSystem* sender, KitFileObject& directory, KitHandle handle) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnCloseEnumeration", directory.fileName());
    std::lock_guard lock(drive.treeLock_);
    drive.listings_.erase(handle);
}

// Shared by the two size events. The node is found by handle and not by path, so this also works
// after the entry was renamed or removed. Shrinking cuts the data off, growing fills with zero
// bytes, and an unknown handle changes nothing.
void MemoryDrive::resize(const char* event, KitFileObject& file, KitHandle context, std::uint64_t size) {
    enter(event, file.fileName());
    std::lock_guard lock(treeLock_);
    if (const NodePtr entry = node(context)) entry->data.resize(size);
}

void MemoryDrive::onSetAllocationSize(KitFileSystem* sender, KitFileObject& file, KitHandle context,
                                      std::uint64_t size) {
    // As the drive does: a new allocation size is a new end of file.
    self(sender).resize("OnSetAllocationSize", file, context, size);
}

void MemoryDrive::onSetEndOfFile(KitFileSystem* sender, KitFileObject& file, KitHandle context,
                                 std::uint64_t size) {
    self(sender).resize("OnSetEndOfFile", file, context, size);
}

void MemoryDrive::onSetFileAttributes(KitFileSystem* sender, KitFileObject& file, KitHandle context,
                                      const FileTime* creation, const FileTime* access, const FileTime* write,
                                      std::uint32_t attributes) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnSetFileAttributes", file.fileName());
    std::lock_guard lock(drive.treeLock_);
    const NodePtr entry = drive.node(context);
    if (!entry) return;
    // The attributes are replaced as a whole, but a folder keeps its directory bit even if the
    // caller leaves it out. The times differ: a null pointer means that the stored one stays.
    entry->attributes = attributes | (entry->directory ? fskit::kAttributeDirectory : 0);
    if (creation != nullptr) entry->creation = *creation;
    if (access != nullptr) entry->access = *access;
    if (write != nullptr) entry->write = *write;
}

// Says yes to every entry, folders with contents included; the test for remaining children is made
// in onDeleteFile.
void MemoryDrive::onCanFileBeDeleted(KitFileSystem* sender, KitFileObject& file, bool& allowed) {
    self(sender).enter("OnCanFileBeDeleted", file.fileName());
    allowed = true;
}

void MemoryDrive::onDeleteFile(KitFileSystem* sender, KitFileObject& file) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnDeleteFile", file.fileName());
    std::lock_guard lock(drive.treeLock_);
    std::wstring leaf;
    NodePtr parent = drive.parentOf(file.fileName(), leaf);
    if (!parent) throw ECBFSError(2);
    const auto it = parent->children.find(fold(leaf));
    // A folder that still has children is refused with the same code as a missing entry. For files
    // children is empty, so the test does not hinder them.
    if (it == parent->children.end() || !it->second->children.empty()) throw ECBFSError(2);
    parent->children.erase(it);
}

void MemoryDrive::onRenameOrMoveFile(KitFileSystem* sender, KitFileObject& file,
                                     const std::wstring& newName) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnRenameOrMoveFile", file.fileName());
    // renameEntry takes the tree lock itself and replaces an existing target without asking.
    if (!drive.renameEntry(file.fileName(), newName)) throw ECBFSError(2);
}

void MemoryDrive::onReadFile(KitFileSystem* sender, KitFileObject& file, KitHandle context,
                             std::int64_t position, void* buffer, std::uint32_t size, std::uint32_t& done) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnReadFile", file.fileName());
    std::lock_guard lock(drive.treeLock_);
    const NodePtr entry = drive.node(context);
    if (!entry) return;
    // This has to come before the cast below, which would turn a negative position into a huge one
    // and let the request pass as a read beyond the end.
    if (position < 0) throw ECBFSError(24);
    // Keeps the subtraction below from wrapping around. A read exactly at the end goes on and
    // reports 0 bytes; for a 10-byte file, 4 bytes wanted at position 8 give 2.
    if (static_cast<std::uint64_t>(position) > entry->data.size()) return;
    const std::size_t count =
        std::min<std::size_t>(size, entry->data.size() - static_cast<std::size_t>(position));
    std::memcpy(buffer, entry->data.data() + position, count);
    done = static_cast<std::uint32_t>(count);
}

void MemoryDrive::onWriteFile(KitFileSystem* sender, KitFileObject& file, KitHandle context,
                              std::int64_t position, const void* buffer, std::uint32_t size,
                              std::uint32_t& done) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnWriteFile", file.fileName());
    std::lock_guard lock(drive.treeLock_);
    if (position < 0) throw ECBFSError(24);
    const NodePtr entry = drive.node(context);
    if (!entry) return;
    const auto end = static_cast<std::size_t>(position) + size;
    // The data only ever grows here, so a write inside the file leaves its tail in place. Writing
    // 2 bytes at position 5 of a 3-byte file makes it 7 bytes long, with bytes 3 and 4 set to
    // zero. The resize must precede the copy, which needs the room.
    if (entry->data.size() < end) entry->data.resize(end);
    std::memcpy(entry->data.data() + position, buffer, size);
    entry->write = nowTime();
    done = size;
}

void MemoryDrive::onIsDirectoryEmpty(KitFileSystem* sender, const std::wstring& name, bool& empty) {
    MemoryDrive& drive = self(sender);
    drive.enter("OnIsDirectoryEmpty", name);
    std::lock_guard lock(drive.treeLock_);
    const NodePtr folder = drive.find(name);
    if (!folder) throw ECBFSError(2);
    empty = folder->children.empty();
}

void MemoryDrive::onSyncFile(KitFileSystem* sender, KitFileObject* file) {
    // The file may be null; the hook then receives an empty path. Data lives only in memory, so
    // there is nothing to write out, and the event is just counted and open to injected failures.
    self(sender).enter("OnSyncFile", file != nullptr ? file->fileName() : std::wstring());
}

void MemoryDrive::onSyncDirectory(KitFileSystem* sender, const std::wstring& name) {
    self(sender).enter("OnSyncDirectory", name);
}

void MemoryDrive::onFlushFile(KitFileSystem* sender, KitFileObject* file) {
    self(sender).enter("OnFlushFile", file != nullptr ? file->fileName() : std::wstring());
}

}  // namespace nimbora::test
