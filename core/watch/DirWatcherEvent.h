// The records that a directory watcher hands to the consumer of a mirrored folder, and the queue
// they travel in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime/ConcurrentWorkQueue.h"

namespace nimbora {

enum class DirWatchEventType {
    NONE = 0,
    CREATE = 1,     // the entry is new
    DELETE = 2,     // the entry is gone
    MODIFY = 3,     // the entry's modification time or size changed
    RENOLD = 4,     // never posted: renames are a DELETE and a CREATE
    RENNEW = 5,     // never posted
    ROOTMOVED = 6,  // never posted
    RELOCATE = 7,   // a request to move the mirrored folder to `directory` (WinDirWatcher::ignorePath)
};

struct DirWatcherEvent {
    DirWatchEventType type = DirWatchEventType::NONE;
    std::filesystem::path directory;  // the folder holding the entry; for RELOCATE the new folder path
    std::filesystem::path name;       // the entry's name, byte for byte as listed; empty for RELOCATE
};

// "NONE", "CREATE", "DELETE", "MODIFY", "RENOLD", "RENNEW" for 0 to 5, "????" for any other value.
std::string dirWatchEventName(int type);

// Unbounded, so a push never waits; a null item ends a watch (the watcher was stopped).
using DirWatcherEventQueue = ConcurrentWorkQueue<WorkQueue_FIFO<std::unique_ptr<DirWatcherEvent>>>;

}  // namespace nimbora
