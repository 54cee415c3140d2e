/*
 * Keeps the hit list of the popup and steers the one worker thread that fills it. narrowResults()
 * trims the list, gives the search a new number and leaves it in pending_; startPending() passes
 * it to the thread at once or, when a run is still going on, after onThreadFinished(). Batches
 * come back through onPathsFound(), which compares their number with run_. hits_ and paths_ must
 * change together, since the duplicate check looks only at paths_.
 */
#include "gui/main/RxUISearchModel.h"

#include <QBrush>
#include <QMimeDatabase>
#include <utility>

#include "gui/bridge/TextHelpers.h"
#include "gui/main/RxUISearchThread.h"

namespace nimbora {

namespace {

constexpr int kColumns = 2;

// An empty term is contained in every name, so narrowing to it drops nothing.
bool nameHas(const SearchHit& hit, const QString& term) {
    return hit.name().contains(term, Qt::CaseInsensitive);
}

}  // namespace

RxUISearchModel::RxUISearchModel(CoreApi& core, QObject* parent)
    : QAbstractTableModel(parent), thread_(new RxUISearchThread(core, this)) {
    connect(thread_, &QThread::finished, this, &RxUISearchModel::onThreadFinished);
    // Emitted on the worker thread, this signal and finished() are queued to the GUI thread in
    // order, so a run's batches arrive before its onThreadFinished().
    connect(thread_, &RxUISearchThread::matchingPathsVector, this, &RxUISearchModel::onPathsFound);
}

RxUISearchModel::~RxUISearchModel() {
    stopSearch();
    // stop() only sets a flag. The thread is a child of the model and must have ended before
    // QObject's destructor deletes it.
    thread_->wait();
}

int RxUISearchModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return static_cast<int>(hits_.size()) - (gapEnd_ - gapStart_);
}

int RxUISearchModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

const SearchHit& RxUISearchModel::hitAt(int row) const {
    // Outside a narrowing both gap bounds are 0, so the row is used unchanged.
    return hits_[row < gapStart_ ? row : row + (gapEnd_ - gapStart_)];
}

QVariant RxUISearchModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= kColumns) return {};
    const SearchHit& hit = hitAt(index.row());
    const bool nameColumn = index.column() == 0;
    switch (role) {
        case Qt::DisplayRole:
            return (nameColumn ? hit.name() : hit.parentName()).toString();
        case Qt::DecorationRole:
            if (nameColumn) return iconOf(hit);
            return {};
        case Qt::ToolTipRole:
            // One arg() call, so that a "%1" in a name stays as it is.
            return QStringLiteral("Name: %1\nSize: %2\nPath: %3")
                .arg(hit.name().toString(), formatByteSize(hit.size), hit.path);
        case Qt::StatusTipRole:
            return hit.path;
        case Qt::ForegroundRole:
            if (!nameColumn) return QBrush(Qt::gray);
            return {};
        default:
            return {};
    }
}

Qt::ItemFlags RxUISearchModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

QIcon RxUISearchModel::iconOf(const SearchHit& hit) const {
    switch (hit.kind) {
        case SearchHit::Kind::Folder:
            return iconProvider_.icon(QFileIconProvider::Folder);
        case SearchHit::Kind::Special:
            return iconProvider_.icon(QFileIconProvider::File);
        case SearchHit::Kind::File:
        // A path that is missing gets the icon its name asks for, like an ordinary file.
        case SearchHit::Kind::Missing:
            break;
    }
    // The name's extension alone decides: reading the file to sniff its type could fetch it.
    const QMimeType type =
        QMimeDatabase().mimeTypeForFile(hit.name().toString(), QMimeDatabase::MatchExtension);
    auto cached = icons_.constFind(type.name());
    if (cached != icons_.constEnd()) return *cached;
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    if (icon.isNull()) icon = iconProvider_.icon(QFileIconProvider::File);
    icons_.insert(type.name(), icon);
    return icon;
}

void RxUISearchModel::stopSearch() {
    // running_ stays true until finished() arrives, so a search requested right after a stop still
    // waits for the old run.
    thread_->stop();
    pending_.reset();
}

void RxUISearchModel::narrowResults(const QStringList& roots, const QString& term) {
    thread_->stop();
    removeHitsNotMatching(term);
    // Raised before the new run can start, so batches of the old run still in the event queue fail
    // the check in onPathsFound().
    ++run_;
    pending_ = Search{roots, term};
    startPending();
}

void RxUISearchModel::removeHitsNotMatching(const QString& term) {
    // One pass from the first row: kept hits move down to the end of the kept ones, and each run
    // of neighbouring hits that no longer match is reported as one removal. Meanwhile the rows
    // between the kept hits and those not looked at yet form the gap that hitAt() skips.
    const int count = static_cast<int>(hits_.size());
    int kept = 0;
    int read = 0;
    bool removed = false;
    while (read < count) {
        if (nameHas(hits_[read], term)) {
            if (kept != read) hits_[kept] = std::move(hits_[read]);
            gapStart_ = ++kept;
            gapEnd_ = ++read;
            continue;
        }
        int end = read + 1;
        while (end < count && !nameHas(hits_[end], term)) ++end;
        // For hits that match, fail, fail, match, this reports rows 1 to 2. The gap then becomes
        // [1, 3), rowCount() gives 2 and row 1 reads hits_[3].
        beginRemoveRows(QModelIndex(), kept, kept + (end - read) - 1);
        // The gap has to grow between the begin and end calls, because views may ask for
        // rowCount() and data() as soon as endRemoveRows() signals.
        gapEnd_ = read = end;
        endRemoveRows();
        removed = true;
    }
    hits_.resize(kept);
    // The gap ended as the tail that resize() just cut off, so clearing it leaves the shown rows
    // as they were.
    gapStart_ = gapEnd_ = 0;
    if (removed) {
        // Refilled from the kept hits, which a longer term usually leaves few of.
        paths_.clear();
        paths_.reserve(kept);
        for (const SearchHit& hit : std::as_const(hits_)) paths_.insert(hit.path);
        // No rows move here; the pair of signals is what makes the popup refit its height.
        emit layoutAboutToBeChanged();
        emit layoutChanged();
    }
}

void RxUISearchModel::startPending() {
    // running_ is tested rather than the thread's own state, as a thread may have ended while its
    // finished() is still queued.
    if (running_ || !pending_) return;
    thread_->setRoots(pending_->roots);
    thread_->setSearchTerm(pending_->term);
    thread_->setRun(run_);
    pending_.reset();
    running_ = true;
    thread_->startRun();
}

void RxUISearchModel::onThreadFinished() {
    running_ = false;
    emit searchFinished();
    startPending();
}

void RxUISearchModel::onPathsFound(quint64 run, const SearchHits& hits) {
    if (run != run_) return;
    SearchHits fresh;
    for (const SearchHit& hit : hits) {
        if (paths_.contains(hit.path)) continue;
        // Entered at once, so a path that occurs twice within the same batch is also taken only
        // once.
        paths_.insert(hit.path);
        fresh.append(hit);
    }
    if (fresh.isEmpty()) return;
    const int first = rowCount();
    // With 4 rows shown and 3 fresh hits, rows 4 to 6 are announced.
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(fresh.size()) - 1);
    hits_.append(fresh);
    endInsertRows();
    emit layoutAboutToBeChanged();
    emit layoutChanged();
}

}  // namespace nimbora
