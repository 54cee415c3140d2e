// Small helpers of the tree tests: the clock in seconds, the process's work queues drained, a mirror that
// records what it is asked, fixed network adapters, trees built from paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/Log.h"
#include "core/session/MachineID.h"
#include "core/vfs/FolderMirror.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/service/LogCapture.h"

namespace nimbora::test {

// The wall clock in whole seconds since 1970.
inline std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes every item out of a group's queue, which no worker serves in these tests.
template <class Group>
std::vector<typename Group::Queue::Item> drainQueue() {
    std::vector<typename Group::Queue::Item> items;
    const auto queue = Group::queue();
    while (queue->size() > 0) {
        typename Group::Queue::Item item;
        if (!queue->pop(item, true)) break;
        items.push_back(std::move(item));
    }
    return items;
}

// The folder uuids queued for sending changes, and the paths queued for file-manager refreshes.
inline std::vector<std::string> drainUuidSyncQueue() {
    std::vector<std::string> uuids;
    for (const auto& item : drainQueue<UUIDSyncThread_ThreadGroup>()) uuids.push_back(*item);
    return uuids;
}
inline std::vector<std::filesystem::path> drainOSUpdateQueue() {
    std::vector<std::filesystem::path> paths;
    for (const auto& item : drainQueue<OSUpdateThread_ThreadGroup>()) paths.push_back(*item);
    return paths;
}

class RecordingMirror final : public FolderMirror {
  public:
    void stop() override { record("stop"); }
    void requestMove(const std::string& path) override { record("move " + path); }
    void removeLocalCopy(const std::filesystem::path& path, const VFSEntryPtr& /*entry*/) override {
        record("remove " + path.string());
    }
    void writeRemoteChange(const VFSEntryPtr& /*entry*/, const std::filesystem::path& path) override {
        record("write " + path.string());
    }
    void moveLocalCopy(const std::filesystem::path& from, const std::filesystem::path& to) override {
        record("rename " + from.string() + " " + to.string());
    }
    void remoteMergeEnded() override {}

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;  // guarded by mutex_
};

// One network adapter with a fixed address while alive, so the machine id is known.
class FixedAdapter {
  public:
    FixedAdapter() {
        setAdapterAddressSource(
            [] { return std::vector<std::string>{std::string("\x02\x42\xac\x11\x00\x02", 6)}; });
    }
    ~FixedAdapter() { setAdapterAddressSource({}); }
    FixedAdapter(const FixedAdapter&) = delete;
    FixedAdapter& operator=(const FixedAdapter&) = delete;
};

// Creates `path` in `tree` as a directory entry, its missing ancestors first.
inline VFSEntryPtr makeDirectories(VirtualFilesystem& tree, const std::string& path) {
    VFSEntryPtr entry;
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        entry = tree.getEntry(prefix);
        if (!entry) {
            auto directory = std::make_shared<VFSEntry>();
            directory->type = kDirectoryEntry;
            directory->nlink = 2;
            entry = tree.createEntry(prefix, 0755, directory);
        }
        if (slash == std::string::npos) return entry;
    }
}

}  // namespace nimbora::test
