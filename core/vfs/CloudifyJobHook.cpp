/*
 * Keeps one process-wide job behind a mutex and runs it on the caller's thread.
 */
#include "core/vfs/CloudifyJobHook.h"

#include <mutex>
#include <utility>

namespace nimbora {
namespace {

std::mutex& jobMutex() {
    static std::mutex mutex;
    return mutex;
}

CloudifyJob& installedJob() {
    static CloudifyJob job;  // guarded by jobMutex()
    return job;
}

}  // namespace

void setCloudifyJob(CloudifyJob job) {
    std::lock_guard lock(jobMutex());
    installedJob() = std::move(job);
}

std::optional<CloudifyJobResult> runInstalledCloudifyJob(const std::string& path, bool listInAccount,
                                                         std::int32_t folderType) {
    // A copy is taken under the lock and called after its release, so a long job does not hold up
    // setCloudifyJob, and a job that calls it does not deadlock.
    CloudifyJob job;
    {
        std::lock_guard lock(jobMutex());
        job = installedJob();
    }
    if (!job) return std::nullopt;
    return job(path, listInAccount, folderType);
}

}  // namespace nimbora
