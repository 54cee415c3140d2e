#include "core/transfer/TransferWorkers.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/transfer/BlockPrefetch.h"
#include "core/transfer/CloudWriter.h"

namespace nimbora {
namespace {

constexpr int kPrefetchWorkers = 2;
constexpr int kUploadWorkers = 2;

struct StartedTransferWorkers {
    std::mutex mutex;
    bool tried = false;                                       // guarded by mutex
    bool started = false;                                     // guarded by mutex: the first start's answer
    std::vector<std::unique_ptr<BlockPrefetch>> prefetchers;  // guarded by mutex
    std::vector<std::unique_ptr<CloudWriter>> writers;        // guarded by mutex
};

// Never destroyed: the workers' threads use the workers it holds.
StartedTransferWorkers& startedTransferWorkers() {
    static auto* const workers = new StartedTransferWorkers();
    return *workers;
}

// Builds and starts `count` workers into `workers`; false when one did not start (it is dropped).
template <class Worker>
bool startWorkers(std::vector<std::unique_ptr<Worker>>& workers, int count) {
    bool all = true;
    for (int i = 0; i < count; ++i) {
        workers.reserve(workers.size() + 1);  // no throw once the thread runs
        auto worker = std::make_unique<Worker>();
        if (!worker->start()) {
            all = false;
            continue;
        }
        workers.push_back(std::move(worker));
    }
    return all;
}

template <class Worker>
void releaseEnded(std::vector<std::unique_ptr<Worker>>& workers) {
    workers.erase(std::remove_if(workers.begin(), workers.end(),
                                 [](const std::unique_ptr<Worker>& worker) { return !worker->running(); }),
                  workers.end());
}

}  // namespace

bool startTransferWorkers() {
    StartedTransferWorkers& workers = startedTransferWorkers();
    std::lock_guard lock(workers.mutex);
    if (!workers.tried) {
        workers.tried = true;
        const bool prefetchers = startWorkers(workers.prefetchers, kPrefetchWorkers);
        workers.started = startWorkers(workers.writers, kUploadWorkers) && prefetchers;
    }
    return workers.started;
}

bool releaseEndedTransferWorkers() {
    StartedTransferWorkers& workers = startedTransferWorkers();
    std::lock_guard lock(workers.mutex);
    releaseEnded(workers.prefetchers);
    releaseEnded(workers.writers);
    return workers.prefetchers.empty() && workers.writers.empty();
}

}  // namespace nimbora
