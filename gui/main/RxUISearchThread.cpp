/*
 * Carries out one search run on a worker thread, asking the core for each root in turn and
 * emitting the hits folder by folder. The setters fill the members, startRun() launches run(), and
 * the atomic stop_ is the one member both threads use during a run.
 */
#include "gui/main/RxUISearchThread.h"

#include "gui/bridge/CoreApi.h"

namespace nimbora {

RxUISearchThread::RxUISearchThread(CoreApi& core, QObject* parent) : QThread(parent), core_(core) {}

void RxUISearchThread::setRoots(const QStringList& roots) {
    roots_ = roots;
}

void RxUISearchThread::setSearchTerm(const QString& term) {
    term_ = term;
}

void RxUISearchThread::setRun(quint64 run) {
    run_ = run;
}

void RxUISearchThread::stop() {
    stop_ = true;
}

void RxUISearchThread::startRun() {
    // Cleared here rather than in run(): a stop() between start() and the run's first step must
    // still end the run.
    stop_ = false;
    start();
}

void RxUISearchThread::run() {
    const QStringList roots = roots_;
    const QString term = term_;
    const quint64 run = run_;
    for (const QString& root : roots) {
        if (stop_) return;
        const CoreApi::SearchResults found = core_.searchFiles(root, term);
        if (found.isEmpty()) continue;
        SearchHits hits;
        hits.reserve(found.size());
        for (const CoreApi::SearchResult& result : found) {
            // A stop here ends the run without sending the hits already collected for this folder.
            if (stop_) return;
            hits.append(describeSearchHit(result.path, result.folder));
        }
        emit matchingPathsVector(run, hits);
    }
}

}  // namespace nimbora
