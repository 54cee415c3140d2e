#include "gui/main/FolderRowList.h"

#include <QEvent>
#include <QMetaObject>
#include <QModelIndex>
#include <QObject>
#include <QScrollArea>
#include <QWidget>
#include <algorithm>
#include <unordered_set>

#include "gui/bridge/TextHelpers.h"
#include "gui/main/FolderRowTexts.h"
#include "gui/main/RxUIFolder.h"
#include "gui/shell/FSModel.h"

namespace nimbora {
namespace {

// The narrowest a row is laid out; the view scrolls sideways below it.
constexpr int kRowMinimumWidth = 480;
// Up to this many new folders are put in place one by one; more are sorted in with the others.
constexpr int kOneByOneAdditions = 16;

// -1, 0 or 1 as `a` is less than, equal to or greater than `b`.
template <typename Key>
int compareKeys(const Key& a, const Key& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}
int compareKeys(const QString& a, const QString& b) {
    return QString::compare(a, b);
}

}  // namespace

// What the list keeps of one folder: what its row shows, read from the model, the keys it was
// added with and its progress.
struct FolderRowList::Entry {
    QString uuid;
    QString name;
    QString mountPoint;
    QString owner;
    quint64 size = 0;
    int type = 0;
    FileSystemState state = FileSystemState_NotMounted;

    // The keys it was added with (the owner key is `ownerKey`, the size and type keys as given).
    QString nameKey;
    QString ownerKey;
    double sizeKey = 0;
    int typeKey = 0;
    // Of two equal keys the entry added later stands above.
    quint64 sequence = 0;

    FolderRowProgress progress;
    bool takenOut = false;
    // Counts the changes of what the row shows.
    quint64 revision = 0;
    // The slot whose widget shows it, -1 when none.
    int slot = -1;
    // Its index among the rows shown, when the list of them is not stale.
    int place = -1;

    void read(const QModelIndex& index) {
        name = index.data(FSModel::NameRole).toString();
        mountPoint = index.data(FSModel::MountPointRole).toString();
        owner = index.data(FSModel::OwnerRole).toString();
        size = index.data(FSModel::SizeRole).toULongLong();
        type = index.data(FSModel::TypeRole).toInt();
        state = qvariant_cast<FileSystemState>(index.data(FSModel::StateRole));
    }
    // Folders cloudified for a share link and removed ones have no row.
    static bool hasRow(FileSystemState state) {
        return state != FileSystemState_CloudifyingForShareLink && state != FileSystemState_Removed;
    }
};

// Places the rows again when the view moves (a scroll) or changes size, or the viewport does.
class FolderRowList::Watcher : public QObject {
  public:
    explicit Watcher(FolderRowList& list) : list_(list) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
                list_.placeRows();
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    FolderRowList& list_;
};

FolderRowList::FolderRowList(QScrollArea& area, QString userUuid, Hooks hooks)
    : area_(area),
      view_(*area.widget()),
      userUuid_(std::move(userUuid)),
      hooks_(std::move(hooks)),
      watcher_(std::make_unique<Watcher>(*this)) {
    view_.installEventFilter(watcher_.get());
    area_.viewport()->installEventFilter(watcher_.get());
}

FolderRowList::~FolderRowList() {
    view_.removeEventFilter(watcher_.get());
    area_.viewport()->removeEventFilter(watcher_.get());
}

void FolderRowList::update() {
    if (model_ == nullptr) return;
    // The changed folders that have entries now, before removals and additions change them.
    QStringList changed;
    for (const QString& uuid : model_->changedKeys()) {
        if (entries_.count(uuid) != 0) changed.append(uuid);
    }
    QStringList removed;
    for (const Entry* entry : order_) {
        if (!model_->indexOfUuid(entry->uuid).isValid()) removed.append(entry->uuid);
    }
    removed.sort();
    // The model's rows stand in ascending uuid order.
    QStringList added;
    const int folders = model_->rowCount();
    for (int i = 0; i < folders; ++i) {
        const QString uuid = model_->index(i, 2).data(FSModel::UuidRole).toString();
        if (entries_.count(uuid) == 0) added.append(uuid);
    }
    removeEntries(removed);
    addEntries(added);
    for (const QString& uuid : changed) refreshEntry(uuid);
    placeRows();
    // The selected row keeps its mark even when its own look dropped it (a double click does).
    setRowSelected(selected_, true);
}

bool FolderRowList::standsAbove(const Entry& a, const Entry& b) const {
    int order = 0;
    switch (sortOrder_) {
        case SortByName:
            order = compareKeys(a.nameKey, b.nameKey);
            break;
        case SortBySize:
            order = compareKeys(a.sizeKey, b.sizeKey);
            break;
        case SortByOwner:
            order = compareKeys(a.ownerKey, b.ownerKey);
            break;
        case SortByFolderType:
            order = compareKeys(a.typeKey, b.typeKey);
            break;
        default:
            break;
    }
    return order != 0 ? order < 0 : a.sequence > b.sequence;
}

void FolderRowList::addEntries(const QStringList& uuids) {
    std::vector<Entry*> added;
    for (const QString& uuid : uuids) {
        const QModelIndex index = model_->indexOfUuid(uuid);
        if (!index.isValid()) continue;
        auto entry = std::make_unique<Entry>();
        entry->read(index);
        if (!Entry::hasRow(entry->state)) continue;
        entry->uuid = uuid;
        entry->nameKey = entry->name.toLower();
        entry->ownerKey = entry->owner;
        entry->sizeKey = static_cast<double>(entry->size);
        entry->typeKey = entry->type;
        entry->sequence = nextSequence_++;
        added.push_back(entry.get());
        entries_.emplace(uuid, std::move(entry));
    }
    if (added.empty()) return;
    const auto above = [this](const Entry* a, const Entry* b) { return standsAbove(*a, *b); };
    if (added.size() <= static_cast<std::size_t>(kOneByOneAdditions)) {
        for (Entry* entry : added)
            order_.insert(std::lower_bound(order_.begin(), order_.end(), entry, above), entry);
    } else {
        // The same order as adding them one by one: by key, the later added above its equals.
        order_.insert(order_.end(), added.begin(), added.end());
        std::sort(order_.begin(), order_.end(), above);
    }
    shownStale_ = true;
}

void FolderRowList::refreshEntry(const QString& uuid) {
    const auto found = entries_.find(uuid);
    const QModelIndex index = model_->indexOfUuid(uuid);
    if (found == entries_.end() || !index.isValid()) return;
    Entry& entry = *found->second;
    const FileSystemState state = qvariant_cast<FileSystemState>(index.data(FSModel::StateRole));
    if (!Entry::hasRow(state)) {
        removeEntries({uuid});
        return;
    }
    entry.read(index);
    ++entry.revision;
    if (entry.slot >= 0) {
        Slot& slot = slots_[static_cast<std::size_t>(entry.slot)];
        fill(slot);
    }
}

void FolderRowList::removeEntries(const QStringList& uuids) {
    if (uuids.isEmpty()) return;
    if (hooks_.beforeRemoval) hooks_.beforeRemoval();
    std::unordered_set<const Entry*> going;
    for (const QString& uuid : uuids) {
        const auto found = entries_.find(uuid);
        if (found == entries_.end()) continue;
        Entry& entry = *found->second;
        if (entry.slot >= 0) release(slots_[static_cast<std::size_t>(entry.slot)]);
        going.insert(&entry);
    }
    order_.erase(std::remove_if(order_.begin(), order_.end(),
                                [&going](const Entry* entry) { return going.count(entry) != 0; }),
                 order_.end());
    for (const QString& uuid : uuids) entries_.erase(uuid);
    shownStale_ = true;
}

void FolderRowList::clearFolders() {
    for (Slot& slot : slots_) release(slot);
    order_.clear();
    shown_.clear();
    entries_.clear();
    shownStale_ = false;
    // The list takes its new height when the events posted now run, as a layout would: a clear
    // followed by an update (a new sort order) keeps the list where it was scrolled to.
    QMetaObject::invokeMethod(
        watcher_.get(), [this] { placeRows(); }, Qt::QueuedConnection);
}

void FolderRowList::fill(Slot& slot) const {
    RxUIFolder& widget = *slot.widget;
    const Entry& entry = *slot.entry;
    const QString typeText = folderTypeText(entry.type);
    const QString sizeText = formatByteSize(entry.size);
    widget.setUuid(entry.uuid);
    widget.setName(entry.name);
    widget.setOwnFolder(isOwnFolder(entry.owner, userUuid_));
    widget.setShareState(entry.state, entry.type);
    widget.setDescription(secondColumnText(sortOrder_, sizeText, entry.owner, typeText));
    widget.setSelectedStyle(!selected_.isEmpty() && entry.uuid == selected_);
    widget.setToolTip(folderToolTip(entry.state, typeText, sizeText, entry.mountPoint));
    widget.setProgress(entry.progress);
    slot.revision = entry.revision;
}

void FolderRowList::release(Slot& slot) {
    if (slot.entry == nullptr) return;
    slot.entry->slot = -1;
    slot.entry = nullptr;
    slot.widget->hide();
    slot.widget->setUuid(QString());
}

FolderRowList::Slot& FolderRowList::freeSlot() {
    for (Slot& slot : slots_) {
        if (slot.entry == nullptr) return slot;
    }
    // A child of the view from the start, so that it is styled once.
    Slot slot;
    slot.widget = new RxUIFolder(&view_);
    if (hooks_.connectRow) hooks_.connectRow(*slot.widget);
    slots_.push_back(slot);
    return slots_.back();
}

void FolderRowList::placeRows() {
    if (placing_) return;
    placing_ = true;
    if (shownStale_) {
        shown_.clear();
        for (Entry* entry : order_) {
            if (entry->takenOut) continue;
            entry->place = static_cast<int>(shown_.size());
            shown_.push_back(entry);
        }
        shownStale_ = false;
    }
    const int count = static_cast<int>(shown_.size());
    const int height = count * kRowHeight;
    if (view_.minimumHeight() != height) {
        view_.setMinimumSize(count == 0 ? 0 : kRowMinimumWidth, height);
        // The scroll area sizes its view to the view's minimum and the viewport; it learns of a new
        // minimum only from a resize.
        const QSize viewport = area_.viewport()->size();
        view_.resize(std::max(viewport.width(), view_.minimumWidth()), std::max(viewport.height(), height));
    }

    // A view never laid out (its window not shown yet) gets rows for as much as its window shows.
    const QWidget& viewport = *area_.viewport();
    const int viewHeight =
        viewport.isVisible() ? viewport.height() : std::max(viewport.height(), area_.window()->height());
    const int top = std::max(0, -view_.y());
    const int first = std::min(count, top / kRowHeight);
    const int last = std::min(count, (top + viewHeight + kRowHeight - 1) / kRowHeight);

    // Rows still in view keep their widgets; the others give theirs up.
    for (Slot& slot : slots_) {
        if (slot.entry == nullptr) continue;
        if (slot.entry->takenOut) {
            release(slot);
            continue;
        }
        const int at = slot.entry->place;
        if (at < first || at >= last) release(slot);
    }
    const int width = view_.width();
    for (int at = first; at < last; ++at) {
        Entry* const entry = shown_[static_cast<std::size_t>(at)];
        Slot* slot = nullptr;
        if (entry->slot >= 0) {
            slot = &slots_[static_cast<std::size_t>(entry->slot)];
            if (slot->revision != entry->revision) fill(*slot);
        } else {
            slot = &freeSlot();
            slot->entry = entry;
            entry->slot = static_cast<int>(slot - slots_.data());
            fill(*slot);
        }
        const QRect place(0, at * kRowHeight, width, kRowHeight);
        if (slot->widget->geometry() != place) slot->widget->setGeometry(place);
        if (slot->widget->isHidden()) slot->widget->show();
    }
    placing_ = false;
}

void FolderRowList::setRowSelected(const QString& uuid, bool selected) {
    if (RxUIFolder* widget = row(uuid)) widget->setSelectedStyle(selected);
}

bool FolderRowList::showProgress(const NimboraConstants::ProgressInfo& info) {
    const auto found = entries_.find(info.uuid);
    if (found == entries_.end()) return false;
    Entry& entry = *found->second;
    entry.progress.apply(info);
    if (entry.slot >= 0) slots_[static_cast<std::size_t>(entry.slot)].widget->setProgress(entry.progress);
    return true;
}

bool FolderRowList::takeOutRow(const QString& uuid) {
    const auto found = entries_.find(uuid);
    if (found == entries_.end()) return false;
    found->second->takenOut = true;
    shownStale_ = true;
    placeRows();
    return true;
}

RxUIFolder* FolderRowList::row(const QString& uuid) const {
    if (uuid.isEmpty()) return nullptr;
    const auto found = entries_.find(uuid);
    if (found == entries_.end() || found->second->slot < 0) return nullptr;
    return slots_[static_cast<std::size_t>(found->second->slot)].widget;
}

QStringList FolderRowList::shownUuids() const {
    QStringList uuids;
    for (const Entry* entry : order_) {
        if (!entry->takenOut) uuids.append(entry->uuid);
    }
    return uuids;
}

void FolderRowList::resizeNames() {
    for (const Slot& slot : slots_) {
        if (slot.entry != nullptr) slot.widget->resizeName();
    }
}

}  // namespace nimbora
