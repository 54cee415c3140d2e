// The list of folder rows of the folders page: one entry of plain data for each folder of the
// model whose state is neither 2 (cloudified for a share link) nor 5 (removed), in the current sort
// order, and which folder is selected. Row widgets (RxUIFolder) exist only for the rows in view:
// a small pool of them, placed over the rows the scroll area shows (each row kRowHeight high) and
// given to other folders as the list scrolls. A folder's progress and whether its row was taken
// out (a cancelled cloudify) live in its entry, so a row shown after scrolling shows its own
// folder's name, state, selection and progress.
//
// A new entry's place is the place of its key among the keys of the entries, in front of the keys
// equal to it (so of two equal names the one added later stands above). Each entry keeps the keys
// it was added with (lower-cased name, size, owner uuid, type); a refreshed entry neither moves nor
// changes them. An update takes its removed, added and changed folders in ascending uuid order,
// and refreshes only the entries of folders that the model's last refill changed; a row widget is
// filled again only when the folder it shows changed or another folder is given to it.
//
// The row widgets are children of the scroll area's view and are never deleted while the list
// lives, so a row may see its folder go from inside one of its own signals.
// Threads: the GUI thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "gui/main/FolderRowProgress.h"
#include "gui/shell/NimboraConstants.h"

class QScrollArea;
class QWidget;

namespace nimbora {

class FSModel;
class RxUIFolder;

class FolderRowList {
  public:
    // The height of every row, in pixels.
    static constexpr int kRowHeight = 36;

    struct Hooks {
        // Connects the signals of a new row widget to the page. The widget shows one folder after
        // another: its uuid() names the one it shows at the time of a signal.
        std::function<void(RxUIFolder& row)> connectRow;
        // Runs before rows go (the page drops its selection).
        std::function<void()> beforeRemoval;
    };

    // `area` shows its widget(), the view the rows are placed on; both outlive the list.
    // `userUuid`: the account whose folders count as the user's own.
    FolderRowList(QScrollArea& area, QString userUuid, Hooks hooks);
    ~FolderRowList();

    FolderRowList(const FolderRowList&) = delete;
    FolderRowList& operator=(const FolderRowList&) = delete;

    // The model whose folders the rows show (not owned; outlives the list); null: none.
    void setModel(const FSModel* model) { model_ = model; }

    // Brings the list in line with the model: removes the entries of folders it no longer holds,
    // adds entries for folders new to the list and refreshes the entries of folders the last
    // refill changed (a changed folder now in state 2 or 5 loses its entry).
    void update();
    // Removes every entry; the selection and the sort order stay.
    void clearFolders();

    // A FolderSortOrder; new entries are placed by it.
    int sortOrder() const { return sortOrder_; }
    void setSortOrder(int order) { sortOrder_ = order; }

    // The selected folder's uuid, empty when none; its row is marked selected whenever shown.
    const QString& selectedUuid() const { return selected_; }
    void setSelectedUuid(const QString& uuid) { selected_ = uuid; }
    // Marks the row of `uuid` selected or not; nothing when it has none in view.
    void setRowSelected(const QString& uuid, bool selected);

    // Passes one cloudify progress message to its folder's entry and to the row showing it; false
    // when the folder has no entry.
    bool showProgress(const NimboraConstants::ProgressInfo& info);
    // Takes the folder's row out of the list (the rows below move up) until its entry is made
    // again; false when the folder has no entry.
    bool takeOutRow(const QString& uuid);

    // The row widget showing `uuid`, null when its row is not in view or it has none.
    RxUIFolder* row(const QString& uuid) const;
    // The folders with entries.
    int rowCount() const { return static_cast<int>(order_.size()); }
    // The uuids of the rows in the list's order (rows taken out left out).
    QStringList shownUuids() const;
    // Every row widget re-elides its name to its width.
    void resizeNames();
    // Places row widgets over the rows in view (the watcher calls it when the view scrolls or
    // changes size).
    void placeRows();

  private:
    struct Entry;
    class Watcher;
    struct Slot {
        RxUIFolder* widget = nullptr;
        Entry* entry = nullptr;  // the folder it shows, null when unused
        quint64 revision = 0;    // the entry's revision it was filled with
    };

    void addEntries(const QStringList& uuids);
    void refreshEntry(const QString& uuid);
    void removeEntries(const QStringList& uuids);
    // Whether `a` stands above `b` in the current order.
    bool standsAbove(const Entry& a, const Entry& b) const;
    // Fills `slot`'s widget with its entry's folder.
    void fill(Slot& slot) const;
    void release(Slot& slot);
    Slot& freeSlot();

    QScrollArea& area_;
    QWidget& view_;
    const QString userUuid_;
    const Hooks hooks_;
    const FSModel* model_ = nullptr;
    std::unordered_map<QString, std::unique_ptr<Entry>> entries_;
    // Every entry in the list's order.
    std::vector<Entry*> order_;
    // The entries whose rows are shown (order_ without the rows taken out), rebuilt when stale.
    std::vector<Entry*> shown_;
    bool shownStale_ = false;
    std::vector<Slot> slots_;
    std::unique_ptr<Watcher> watcher_;
    quint64 nextSequence_ = 0;
    bool placing_ = false;
    int sortOrder_ = 0;
    QString selected_;
};

}  // namespace nimbora
