// The list of folder rows of the folders page: one RxUIFolder for each folder of the model whose
// state is neither 2 (cloudified for a share link) nor 5 (removed), in the page's rows layout, in
// the current sort order; and which folder is selected.
//
// A new row's place is the place of its key among the keys of the rows shown, in front of the
// keys equal to it (so of two equal names the row added later stands above). The four key lists
// (lower-cased name, size, owner uuid, type) hold the keys each row was inserted with; a refreshed
// row neither moves nor changes them, so the layout's order always follows the sorted keys of the
// current order. An update takes its removed, added and changed folders in ascending uuid order,
// and refreshes only the rows of folders that the model's last refill changed.
//
// The rows are children of the view the layout is installed on; removed and cleared ones are
// deleted later, so that a row may be removed from inside one of its own signals.
// Threads: the GUI thread only.
#pragma once

#include <QMap>
#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <functional>

#include "gui/shell/SortedKeys.h"

class QVBoxLayout;
class QWidget;

namespace nimbora {

class FSModel;
class RxUIFolder;

class FolderRowList {
  public:
    struct Hooks {
        // Connects the signals of a new row, showing the folder `uuid`, to the page.
        std::function<void(RxUIFolder& row, const QString& uuid)> connectRow;
        // Runs before a row goes (the page drops its selection).
        std::function<void()> beforeRemoval;
    };

    // `layout` is installed on `view`; both outlive the list. `userUuid`: the account whose
    // folders count as the user's own.
    FolderRowList(QWidget& view, QVBoxLayout& layout, QString userUuid, Hooks hooks);
    ~FolderRowList();

    FolderRowList(const FolderRowList&) = delete;
    FolderRowList& operator=(const FolderRowList&) = delete;

    // The model whose folders the rows show (not owned; outlives the list); null: none.
    void setModel(const FSModel* model) { model_ = model; }

    // Brings the rows in line with the model: removes the rows of folders it no longer holds,
    // adds rows for folders new to the list and refreshes the rows of folders the last refill
    // changed (a changed folder now in state 2 or 5 loses its row).
    void update();
    // Creates and places the row of the folder `uuid`; nothing for a folder the model does not
    // hold or that is in state 2 or 5.
    void addFolderRow(const QString& uuid);
    // Updates the texts, icon, ownership and selected mark of the row of `uuid` from the model.
    void refreshFolderRow(const QString& uuid);
    // Removes the row of `uuid`; nothing when it has none.
    void removeFolderRow(const QString& uuid);
    // Removes every row and empties the key lists; the selection and the sort order stay.
    void clearFolders();

    // A FolderSortOrder; new rows are placed by it.
    int sortOrder() const { return sortOrder_; }
    void setSortOrder(int order) { sortOrder_ = order; }

    // The selected folder's uuid, empty when none; a row of that uuid is marked selected when it
    // is built or refreshed.
    const QString& selectedUuid() const { return selected_; }
    void setSelectedUuid(const QString& uuid) { selected_ = uuid; }
    // Marks the row of `uuid` selected or not; nothing when it has no row.
    void setRowSelected(const QString& uuid, bool selected);

    // The row of `uuid`, null when none.
    RxUIFolder* row(const QString& uuid) const;
    int rowCount() const { return static_cast<int>(rows_.size()); }
    // Every row re-elides its name to its width.
    void resizeNames();

  private:
    struct Row {
        RxUIFolder* widget = nullptr;
        // The keys the row was inserted with.
        QString name;
        double size = 0;
        QString owner;
        int type = 0;
    };

    struct Folder;
    // Sets the row's name, uuid, ownership, icon, second column, selected mark and tooltip.
    void show(RxUIFolder& widget, const Folder& folder) const;
    // The layout position of `row`, looked for from the first row with its key in this order.
    int layoutIndexOf(const Row& row) const;

    QWidget& view_;
    QVBoxLayout& layout_;
    const QString userUuid_;
    const Hooks hooks_;
    const FSModel* model_ = nullptr;
    QMap<QString, Row> rows_;
    SortedKeys<QString> names_;
    SortedKeys<double> sizes_;
    SortedKeys<QString> owners_;
    SortedKeys<int> types_;
    int sortOrder_ = 0;
    QString selected_;
};

}  // namespace nimbora
