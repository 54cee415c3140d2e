/*
 * Holds a snapshot of the core's folder records in three parallel members: the records, the uuid
 * of each row and a hash from uuid to row. A refill builds the new set beside the old one, works
 * out what differs and moves the persistent indexes, and only then swaps the members in. Lookups
 * go from uuid to row through the hash and read one record through data().
 */
#include "gui/shell/FSModel.h"

#include <QMetaType>

namespace nimbora {

namespace {

// Wraps the enum itself, not an int, so a reader must take it out as the same enum type.
QVariant stateValue(CoreApi::FileSystemState state) {
    return QVariant::fromValue(state);
}

}  // namespace

FSModel::FSModel(QObject* parent) : QAbstractTableModel(parent) {
    // Readers find the state's type under this name as well as under the bridge's own.
    qRegisterMetaType<CoreApi::FileSystemState>("CoreInterface::FileSystemState");
}

FSModel::~FSModel() = default;

void FSModel::setMountedFileSystems(const CoreApi::MountedFileSystems& folders) {
    emit layoutAboutToBeChanged();

    QVector<CoreApi::MountedFS> rows;
    QStringList rowKeys;
    QHash<QString, int> rowOfUuid;
    QStringList changed;
    rows.reserve(folders.size());
    rowKeys.reserve(folders.size());
    rowOfUuid.reserve(folders.size());
    // This compares with the previous fill, so the members must stay untouched until the loop
    // ends. With A and B stored, a refill of A unchanged, B with an unequal record and a new C
    // gives changed = B, C; a folder that went is not listed.
    for (auto folder = folders.cbegin(); folder != folders.cend(); ++folder) {
        const QString& uuid = folder.key();
        const auto before = rowOfUuid_.constFind(uuid);
        if (before == rowOfUuid_.cend() || !(rows_.at(*before) == folder.value())) changed.append(uuid);
        rowOfUuid.insert(uuid, static_cast<int>(rows.size()));
        rowKeys.append(uuid);
        rows.append(folder.value());
    }

    // Every index a view or reader keeps moves to its folder's new row; a folder that went takes
    // its indexes with it.
    const QModelIndexList kept = persistentIndexList();
    if (!kept.isEmpty()) {
        QModelIndexList moved;
        moved.reserve(kept.size());
        // rowKeys_ still holds the old order here and turns an old row into its uuid, so the swap
        // below must come later. A folder that moves from row 2 to row 1 keeps its column.
        for (const QModelIndex& index : kept) {
            const int row = rowOfUuid.value(rowKeys_.value(index.row()), -1);
            moved.append(row < 0 ? QModelIndex() : createIndex(row, index.column()));
        }
        changePersistentIndexList(kept, moved);
    }

    rows_ = std::move(rows);
    rowKeys_ = std::move(rowKeys);
    rowOfUuid_ = std::move(rowOfUuid);
    changed_ = std::move(changed);

    emit layoutChanged();
}

// An unknown uuid gives an invalid index, for which data() returns an invalid QVariant, so the two
// can be chained without a check.
QModelIndex FSModel::indexOfUuid(const QString& uuid) const {
    const auto row = rowOfUuid_.constFind(uuid);
    return row == rowOfUuid_.cend() ? QModelIndex() : index(*row, 2);
}

QSet<QString> FSModel::keySet() const {
    return QSet<QString>(rowKeys_.cbegin(), rowKeys_.cend());
}

QStringList FSModel::folderKeys() const {
    return keySet().values();
}

QStringList FSModel::changedKeys() const {
    return changed_;
}

int FSModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int FSModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

// Under Qt::DisplayRole the column picks the field; under the model's own roles the column is
// ignored, so columns 0 and 2 read the same value.
QVariant FSModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.model() != this || index.row() >= rows_.size() || index.column() < 0) {
        return {};
    }
    const CoreApi::MountedFS& folder = rows_.at(index.row());
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case 0:
                return folder.localPath;
            case 1:
                return folder.mountPoint;
            case 2:
                return folder.uuid;
            case 3:
                return QVariant::fromValue<quint64>(folder.size);
            case 4:
                return folder.ownerUUID;
            case 5:
                return static_cast<int>(folder.folderType);
            case 6:
                return stateValue(folder.state);
            case 7:
                return folder.wasMounted;
            case 8:
                return folder.originUUID;
            default:
                return folder.description;
        }
    }
    switch (role) {
        case NameRole:
            return folder.description;
        case MountPointRole:
            return folder.mountPoint;
        case UuidRole:
            return folder.uuid;
        case SizeRole:
            return QVariant::fromValue<quint64>(folder.size);
        case OwnerRole:
            return folder.ownerUUID;
        case TypeRole:
            return static_cast<int>(folder.folderType);
        case StateRole:
            return stateValue(folder.state);
        case WasMountedRole:
            return folder.wasMounted;
        case OriginRole:
            return folder.originUUID;
        default:
            return {};
    }
}

}  // namespace nimbora
