#include "platform/fskit/KitLog.h"

#include <iostream>
#include <mutex>
#include <string>
#include <utility>

namespace nimbora::fskit {
namespace {

struct KitLogState {
    std::mutex mutex;
    KitLogHandler handler;  // guarded by mutex; empty: standard error
};

// Never destroyed: kit threads may log while the process exits.
KitLogState& state() {
    static KitLogState* const kitLogState = new KitLogState;
    return *kitLogState;
}

}  // namespace

void setKitLogHandler(KitLogHandler handler) {
    std::lock_guard lock(state().mutex);
    state().handler = std::move(handler);
}

void kitLog(std::string_view line) {
    std::string text = "fskit: ";
    text += line;
    KitLogHandler handler;
    {
        std::lock_guard lock(state().mutex);
        handler = state().handler;
    }
    if (handler) {
        handler(text);
        return;
    }
    // One write per line, so lines of concurrent requests do not interleave.
    text += '\n';
    std::cerr << text << std::flush;
}

}  // namespace nimbora::fskit
