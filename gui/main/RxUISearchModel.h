// The search popup's table: the hits of the searches, one row each, in the order they were found,
// each path once (compared case-sensitively). Column 0 shows the hit's name and icon, column 1 the
// name of the folder holding it (in gray); both give the hit's name, size and path as tooltip and
// its path as status tip.
//
// A search (narrowResults) first drops the hits whose names do not contain the new term (ignoring
// case), so that the hits that still match stay on show, then has its thread search the roots.
// When the thread is still inside a core call for an earlier term, the new term waits as the one
// pending search and starts when that run has ended; a later term replaces it. Batches of any run
// but the latest are dropped.
//
// Nothing here touches the file system: size and kind come with the hits, and icons follow the
// name's extension and the kind.
//
// Threads: the GUI thread only (the thread's batches arrive queued). The destructor stops the
// thread and waits for the core call it may be in.
#pragma once

#include <QAbstractTableModel>
#include <QFileIconProvider>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QSet>
#include <QStringList>
#include <optional>

#include "gui/main/SearchHit.h"

namespace nimbora {

class CoreApi;
class RxUISearchThread;

class RxUISearchModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    // `core` answers the searches and must outlive the model.
    RxUISearchModel(CoreApi& core, QObject* parent);
    ~RxUISearchModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Ends the running search before its next folder and forgets a pending one.
    void stopSearch();
    // Narrows the hits to `term` and searches `roots` for it.
    void narrowResults(const QStringList& roots, const QString& term);
    // The number of the latest search (0 before the first); only its batches are taken.
    quint64 currentRun() const { return run_; }

  signals:
    // A run of the thread has ended.
    void searchFinished();

  public slots:
    // Appends the hits of `hits` not listed yet, when they come from the latest search.
    void onPathsFound(quint64 run, const nimbora::SearchHits& hits);

  private:
    struct Search {
        QStringList roots;
        QString term;
    };

    // Removes, in runs of neighbouring rows, the hits whose names lack `term`.
    void removeHitsNotMatching(const QString& term);
    // Starts the pending search unless a run is still going on.
    void startPending();
    void onThreadFinished();
    // The hit shown in `row`; while a narrowing is under way the kept hits and those not yet
    // looked at lie on both sides of a gap in hits_.
    const SearchHit& hitAt(int row) const;
    QIcon iconOf(const SearchHit& hit) const;

    RxUISearchThread* thread_;
    QList<SearchHit> hits_;
    // The paths in hits_, for the duplicate check.
    QSet<QString> paths_;
    // Rows [gapStart_, gapEnd_) of hits_ are not shown (only during a narrowing).
    int gapStart_ = 0;
    int gapEnd_ = 0;
    QFileIconProvider iconProvider_;
    // Icons by MIME type name, filled as rows are drawn.
    mutable QHash<QString, QIcon> icons_;
    quint64 run_ = 0;
    // Whether a run was started and its finished() has not arrived yet.
    bool running_ = false;
    std::optional<Search> pending_;
};

}  // namespace nimbora
