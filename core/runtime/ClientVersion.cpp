/*
 * Guards one process-wide text with its own mutex, so that setting it and copying it out never
 * overlap.
 */
#include "core/runtime/ClientVersion.h"

#include <mutex>
#include <utility>

namespace nimbora {

namespace {
struct ClientVersion {
    std::mutex mutex;
    std::string text = "UNKNOWN";  // guarded by mutex
};

ClientVersion& clientVersion() {
    static ClientVersion* const version = new ClientVersion();  // never destroyed: read by detached threads
    return *version;
}
}  // namespace

void setClientVersion(std::string text) {
    ClientVersion& version = clientVersion();
    std::lock_guard lock(version.mutex);
    // The old text moves into the parameter, which is destroyed after the lock is released.
    version.text.swap(text);
}

std::string getClientVersion() {
    ClientVersion& version = clientVersion();
    std::lock_guard lock(version.mutex);
    return version.text;
}

}  // namespace nimbora
