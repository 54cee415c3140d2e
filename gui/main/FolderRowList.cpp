#include "gui/main/FolderRowList.h"

#include <QLayoutItem>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "gui/bridge/TextHelpers.h"
#include "gui/main/FolderRowTexts.h"
#include "gui/main/RxUIFolder.h"
#include "gui/shell/FSModel.h"

namespace nimbora {

// What a row shows of one folder, read from the model.
struct FolderRowList::Folder {
    QString uuid;
    QString name;
    QString mountPoint;
    QString owner;
    quint64 size = 0;
    int type = 0;
    FileSystemState state = FileSystemState_NotMounted;

    static Folder read(const QModelIndex& index) {
        Folder folder;
        folder.uuid = index.data(FSModel::UuidRole).toString();
        folder.name = index.data(FSModel::NameRole).toString();
        folder.mountPoint = index.data(FSModel::MountPointRole).toString();
        folder.owner = index.data(FSModel::OwnerRole).toString();
        folder.size = index.data(FSModel::SizeRole).toULongLong();
        folder.type = index.data(FSModel::TypeRole).toInt();
        folder.state = qvariant_cast<FileSystemState>(index.data(FSModel::StateRole));
        return folder;
    }
    // Folders cloudified for a share link and removed ones have no row.
    bool hasRow() const {
        return state != FileSystemState_CloudifyingForShareLink && state != FileSystemState_Removed;
    }
};

FolderRowList::FolderRowList(QWidget& view, QVBoxLayout& layout, QString userUuid, Hooks hooks)
    : view_(view), layout_(layout), userUuid_(std::move(userUuid)), hooks_(std::move(hooks)) {}

FolderRowList::~FolderRowList() = default;

void FolderRowList::update() {
    if (model_ == nullptr) return;
    // The changed folders that have rows now, before removals and additions change the rows.
    QStringList changed;
    for (const QString& uuid : model_->changedKeys()) {
        if (rows_.contains(uuid)) changed.append(uuid);
    }
    QStringList removed;
    for (auto row = rows_.cbegin(); row != rows_.cend(); ++row) {
        if (!model_->indexOfUuid(row.key()).isValid()) removed.append(row.key());
    }
    // The model's rows stand in ascending uuid order.
    QStringList added;
    const int folders = model_->rowCount();
    for (int i = 0; i < folders; ++i) {
        const QString uuid = model_->index(i, 2).data(FSModel::UuidRole).toString();
        if (!rows_.contains(uuid)) added.append(uuid);
    }
    // Every row shown while the view is visible would lay out the whole list again at once; the
    // list is laid out once, when the events the update posted run.
    layout_.setEnabled(false);
    for (const QString& uuid : removed) removeFolderRow(uuid);
    for (const QString& uuid : added) addFolderRow(uuid);
    for (const QString& uuid : changed) refreshFolderRow(uuid);
    layout_.setEnabled(true);
    // The selected row keeps its mark even when its own look dropped it (a double click does).
    setRowSelected(selected_, true);
}

void FolderRowList::show(RxUIFolder& widget, const Folder& folder) const {
    const QString typeText = folderTypeText(folder.type);
    const QString sizeText = formatByteSize(folder.size);
    widget.setName(folder.name);
    widget.setUuid(folder.uuid);
    widget.setOwnFolder(isOwnFolder(folder.owner, userUuid_));
    widget.setShareState(folder.state, folder.type);
    widget.setDescription(secondColumnText(sortOrder_, sizeText, folder.owner, typeText));
    if (!selected_.isEmpty() && folder.uuid == selected_) widget.setSelectedStyle(true);
    widget.setToolTip(folderToolTip(folder.state, typeText, sizeText, folder.mountPoint));
}

void FolderRowList::addFolderRow(const QString& uuid) {
    if (model_ == nullptr || rows_.contains(uuid)) return;
    const QModelIndex index = model_->indexOfUuid(uuid);
    if (!index.isValid()) return;
    const Folder folder = Folder::read(index);
    if (!folder.hasRow()) return;

    // A child of the view from the start, so that it is styled once, not again when the layout
    // adopts it.
    auto* widget = new RxUIFolder(&view_);
    widget->setDescription(QString());
    if (hooks_.connectRow) hooks_.connectRow(*widget, uuid);

    Row row{widget, folder.name.toLower(), static_cast<double>(folder.size), folder.owner, folder.type};
    const int byName = names_.insert(row.name);
    const int bySize = sizes_.insert(row.size);
    const int byOwner = owners_.insert(row.owner);
    const int byType = types_.insert(row.type);
    const int place = sortOrder_ == SortByName         ? byName
                      : sortOrder_ == SortBySize       ? bySize
                      : sortOrder_ == SortByOwner      ? byOwner
                      : sortOrder_ == SortByFolderType ? byType
                                                       : 0;
    show(*widget, folder);
    layout_.insertWidget(place, widget);
    widget->show();
    rows_.insert(uuid, row);
}

void FolderRowList::refreshFolderRow(const QString& uuid) {
    if (model_ == nullptr) return;
    const QModelIndex index = model_->indexOfUuid(uuid);
    const auto row = rows_.constFind(uuid);
    if (!index.isValid() || row == rows_.cend()) return;
    const Folder folder = Folder::read(index);
    if (!folder.hasRow()) {
        removeFolderRow(uuid);
        return;
    }
    show(*row->widget, folder);
}

int FolderRowList::layoutIndexOf(const Row& row) const {
    int first = -1;
    switch (sortOrder_) {
        case SortByName:
            first = names_.indexOf(row.name);
            break;
        case SortBySize:
            first = sizes_.indexOf(row.size);
            break;
        case SortByOwner:
            first = owners_.indexOf(row.owner);
            break;
        case SortByFolderType:
            first = types_.indexOf(row.type);
            break;
        default:
            break;
    }
    for (int i = std::max(first, 0); i < layout_.count(); ++i) {
        if (layout_.itemAt(i)->widget() == row.widget) return i;
    }
    return layout_.indexOf(row.widget);
}

void FolderRowList::removeFolderRow(const QString& uuid) {
    if (!rows_.contains(uuid)) return;
    if (hooks_.beforeRemoval) hooks_.beforeRemoval();
    const auto found = rows_.constFind(uuid);
    if (found == rows_.cend()) return;
    const Row row = *found;
    QObject::disconnect(row.widget, nullptr, nullptr, nullptr);
    const int at = layoutIndexOf(row);
    names_.remove(row.name);
    sizes_.remove(row.size);
    owners_.remove(row.owner);
    types_.remove(row.type);
    rows_.remove(uuid);
    if (at >= 0) delete layout_.takeAt(at);
    row.widget->hide();
    row.widget->close();
    row.widget->deleteLater();
}

void FolderRowList::clearFolders() {
    // From the last item, so that no item or child list moves its entries at every step.
    for (int i = layout_.count() - 1; i >= 0; --i) {
        QLayoutItem* item = layout_.takeAt(i);
        if (QWidget* widget = item->widget()) {
            // Deleted later: a row may be clearing the list from inside one of its own signals
            // (a menu command that ends in a modal question while the tray refreshes).
            QObject::disconnect(widget, nullptr, nullptr, nullptr);
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    rows_.clear();
    names_.clear();
    sizes_.clear();
    owners_.clear();
    types_.clear();
}

void FolderRowList::setRowSelected(const QString& uuid, bool selected) {
    if (RxUIFolder* widget = row(uuid)) widget->setSelectedStyle(selected);
}

RxUIFolder* FolderRowList::row(const QString& uuid) const {
    if (uuid.isEmpty()) return nullptr;
    const auto found = rows_.constFind(uuid);
    return found == rows_.cend() ? nullptr : found->widget;
}

void FolderRowList::resizeNames() {
    for (const Row& row : rows_) row.widget->resizeName();
}

}  // namespace nimbora
