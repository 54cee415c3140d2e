/*
 * Mounts folders after login and remembers at quit which ones were unmounted, reading folder facts
 * from the model and mounting through the core. The two halves meet in a settings array: the save
 * writes uuids, the next activation reads them, skips those folders and removes the array. The
 * model must be filled before either runs, since both walk its rows.
 */
#include "gui/shell/FolderActivation.h"

#include "gui/bridge/CoreApi.h"
#include "gui/bridge/GuiLog.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"

namespace nimbora {
namespace {

namespace Keys = NimboraConstants;

QString activationKey(const char* name) {
    return QString::fromLatin1(name);
}

// Column 0 is arbitrary, as the model's own roles ignore the column.
CoreApi::FileSystemState rowState(const FSModel& model, int row) {
    return qvariant_cast<CoreApi::FileSystemState>(model.data(model.index(row, 0), FSModel::StateRole));
}

QString rowText(const FSModel& model, int row, int role) {
    return model.data(model.index(row, 0), role).toString();
}

}  // namespace

FolderActivation::FolderActivation(CoreApi& core, const FSModel& model) : core_(core), model_(model) {}

void FolderActivation::activateFoldersAfterLogin() {
    // An entry without a text value reads as empty and names no folder, so it is dropped.
    for (const QString& uuid : GuiSettings::readArray(activationKey(Keys::kDeactivatedArray),
                                                      activationKey(Keys::kDeactivatedEntry))) {
        if (!uuid.isEmpty()) deactivated_.append(uuid);
    }
    // This machine's id: a Sync folder made elsewhere is someone else's to mount, unless the
    // support account owns it. Without an id (no core) no folder counts as made here.
    const QString machine = core_.getCurrentUser();
    const QString supportOwner = Keys::supportAccountOwner();
    for (int row = 0; row < model_.rowCount(); ++row) {
        const QModelIndex index = model_.index(row, 0);
        const bool wasMounted = model_.data(index, FSModel::WasMountedRole).toBool();
        const int type = model_.data(index, FSModel::TypeRole).toInt();
        const QString owner = rowText(model_, row, FSModel::OwnerRole);
        const QString origin = rowText(model_, row, FSModel::OriginRole);
        logInfo(LogCategory::Gui) << "NimboraUI: Folder " << rowText(model_, row, FSModel::NameRole)
                                  << ": Comparing " << machine << " with " << origin;
        // Without the isEmpty test, a missing machine id would equal the empty origin of a record
        // that has none.
        const bool madeHere = !machine.isEmpty() && machine == origin;
        // Only Sync folders are restricted. On machine M1, a Sync folder with origin M2 passes
        // only if the support account owns it, while a Backup folder with the same origin passes
        // anyway.
        const bool mine =
            type != Keys::FolderSync || (!supportOwner.isEmpty() && owner == supportOwner) || madeHere;
        if (!wasMounted || rowState(model_, row) != FileSystemState_NotMounted || !mine) continue;
        const QString uuid = rowText(model_, row, FSModel::UuidRole);
        if (deactivated_.contains(uuid)) {
            logInfo(LogCategory::Gui) << "Found something that is contained in deactivated list";
            continue;
        }
        core_.mount(uuid);
    }
    deactivated_.clear();
    pending_ = false;
    GuiSettings::removeArray(activationKey(Keys::kDeactivatedArray));
}

void FolderActivation::saveDeactivatedList() {
    deactivated_.clear();
    for (int row = 0; row < model_.rowCount(); ++row) {
        if (rowState(model_, row) == FileSystemState_NotMounted)
            deactivated_.append(rowText(model_, row, FSModel::UuidRole));
    }
    // Removed even when the new list is empty, so that a list from an earlier quit cannot hold
    // folders back at the next login.
    GuiSettings::removeArray(activationKey(Keys::kDeactivatedArray));
    if (!deactivated_.isEmpty())
        GuiSettings::writeArray(activationKey(Keys::kDeactivatedArray),
                                activationKey(Keys::kDeactivatedEntry), deactivated_);
}

}  // namespace nimbora
