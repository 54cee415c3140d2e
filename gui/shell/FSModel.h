// The GUI's table of the account's cloud folders: one row per folder record the core reports
// (CoreApi::MountedFS), rows in ascending uuid order. Every GUI part that needs a fact about
// a folder looks its row up by uuid (indexOfUuid) and reads a role with data(). No item view shows
// the model; the tray controller, the main window and its folders page read it.
//
// A refill (setMountedFileSystems) replaces every row between layoutAboutToBeChanged and
// layoutChanged, also when nothing changed; persistent indexes follow their folder's uuid (a
// folder that went becomes invalid). changedKeys() then names the folders the refill added or
// changed, so that readers refresh only those.
//
// Threads: the GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QVector>

#include "gui/bridge/CoreApi.h"

namespace nimbora {

class FSModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Roles : int {
        NameRole = Qt::UserRole + 1,
        MountPointRole,
        UuidRole,
        SizeRole,
        OwnerRole,
        TypeRole,
        StateRole,
        WasMountedRole,
        OriginRole,
    };

    // Display-role columns: localPath, mountPoint, uuid, size, ownerUUID, folderType, state,
    // wasMounted, originUUID; any further column gives the name.
    static constexpr int kColumnCount = 9;

    explicit FSModel(QObject* parent = nullptr);
    ~FSModel() override;

    // Replaces every row with the folders of `folders`, in the map's (ascending uuid) order.
    void setMountedFileSystems(const CoreApi::MountedFileSystems& folders);

    // Column 2 of the row whose uuid equals `uuid` exactly (case counts); invalid when no row has
    // it. A row's uuid is its key in the map it came from: the core keys its records by uuid.
    QModelIndex indexOfUuid(const QString& uuid) const;

    // The uuids of the rows, and the same as a list in the set's own order.
    QSet<QString> keySet() const;
    QStringList folderKeys() const;

    // The uuids that the last refill added or whose record it changed, in row order.
    QStringList changedKeys() const;

    // Rows under the root; 0 under a valid parent (a table has no children).
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // kColumnCount under the root; 0 under a valid parent.
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    // The tables of the class comment; an invalid value for an index outside the rows.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  private:
    QVector<CoreApi::MountedFS> rows_;
    QStringList rowKeys_;            // the uuid of each row, in row order
    QHash<QString, int> rowOfUuid_;  // uuid to row, so that a lookup does not scan the rows
    QStringList changed_;
};

}  // namespace nimbora
