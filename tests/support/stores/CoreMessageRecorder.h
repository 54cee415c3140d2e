// Records what the core posts to the GUI: installs both core-message callbacks for its lifetime,
// as the GUI registers them (plain functions), and keeps every delivery. One at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/runtime/CoreMessages.h"

namespace nimbora::test {

class CoreMessageRecorder {
  public:
    struct Delivery {
        int message = 0;
        CoreMessageArguments arguments;  // messages other than 15
        MountedFilesystemMap folders;    // `CoreMessage::FilesystemListChanged`
    };

    CoreMessageRecorder() {
        clear();
        setCoreStateCallBack(recordState);
        setCoreFSCallBack(recordFolders);
    }
    ~CoreMessageRecorder() {
        setCoreStateCallBack(nullptr);
        setCoreFSCallBack(nullptr);
    }
    CoreMessageRecorder(const CoreMessageRecorder&) = delete;
    CoreMessageRecorder& operator=(const CoreMessageRecorder&) = delete;

    std::vector<Delivery> deliveries() const {
        std::lock_guard lock(mutex());
        return store();
    }
    std::size_t count(int message) const {
        std::lock_guard lock(mutex());
        return static_cast<std::size_t>(std::count_if(
            store().begin(), store().end(), [&](const Delivery& d) { return d.message == message; }));
    }
    // The folders of the last `CoreMessage::FilesystemListChanged`; empty when none came.
    MountedFilesystemMap lastFolders() const {
        std::lock_guard lock(mutex());
        for (auto d = store().rbegin(); d != store().rend(); ++d) {
            if (d->message == CoreMessage::FilesystemListChanged) return d->folders;
        }
        return {};
    }
    void clear() {
        std::lock_guard lock(mutex());
        store().clear();
    }

  private:
    static std::mutex& mutex() {
        static std::mutex deliveriesMutex;
        return deliveriesMutex;
    }
    static std::vector<Delivery>& store() {
        static std::vector<Delivery> deliveries;  // guarded by mutex()
        return deliveries;
    }
    static void recordState(int message, CoreMessageArguments arguments) {
        std::lock_guard lock(mutex());
        store().push_back({message, std::move(arguments), {}});
    }
    static void recordFolders(int message, MountedFilesystemMap folders) {
        std::lock_guard lock(mutex());
        store().push_back({message, {}, std::move(folders)});
    }
};

}  // namespace nimbora::test
