// The search popup's worker: one run asks the core, one cloud folder after another, for the paths
// whose names contain a term, describes each path found (one stat) and hands them over, one batch
// per folder that found any, tagged with the run's number so that the receiver can tell the
// batches of an older run from those of the run it waits for.
//
// Threads: the GUI thread owns the object and calls everything but run(), and sets the roots, the
// term and the run's number only while no run is going on; run() works on copies of them. stop()
// may be called at any time: the run ends before its next folder (or its next path's stat), while
// the core call in progress finishes first. The owner stops the thread and waits for it before
// deleting it.
#pragma once

#include <QStringList>
#include <QThread>
#include <atomic>

#include "gui/main/SearchHit.h"

namespace nimbora {

class CoreApi;

class RxUISearchThread : public QThread {
    Q_OBJECT

  public:
    // `core` answers the searches and must outlive the thread.
    RxUISearchThread(CoreApi& core, QObject* parent);

    // The folder keys and the term of the next run, and its number.
    void setRoots(const QStringList& roots);
    void setSearchTerm(const QString& term);
    void setRun(quint64 run);
    // Ends the current run at its next check; the next start clears it.
    void stop();
    // Starts a run with the values set, clearing a stop left from before. Only once the last run
    // has ended (its finished() was received).
    void startRun();

  signals:
    // The hits one folder gave in run `run`.
    void matchingPathsVector(quint64 run, const nimbora::SearchHits& hits);

  protected:
    void run() override;

  private:
    CoreApi& core_;
    QStringList roots_;
    QString term_;
    quint64 run_ = 0;
    // Set by the GUI thread, read by the run.
    std::atomic<bool> stop_{false};
};

}  // namespace nimbora
