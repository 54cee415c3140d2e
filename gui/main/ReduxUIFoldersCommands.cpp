// The folders page's commands on folders: activate, deactivate, remove, send, folder information,
// a new folder path, pause and cancel, new empty folders, adding an existing folder and refresh.
#include <QDir>
#include <QFileInfo>

#include "gui/bridge/GuiLog.h"
#include "gui/main/FolderRowTexts.h"
#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/shell/BackgroundCommands.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/ShellParts.h"

namespace nimbora {

namespace {

QString productName() {
    return QString::fromLatin1(NimboraConstants::kProductName);
}

// Whether `name` can be the last component of a folder path: not empty, not "." or "..", and
// without "/" or NUL.
bool isUsableFolderName(const QString& name) {
    // Only the exact names "." and ".." are refused, so "a..b" or "..." pass. A NUL is refused
    // because system calls would take the path as ending there.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

}  // namespace

void ReduxUIFoldersWidget::onActivateButtonClicked() {
    const QModelIndex index = selectedIndex();
    if (!index.isValid()) return;
    // The selection is reduced to a uuid here, so that onActivate() also serves callers that name
    // a folder without selecting it.
    onActivate(index.data(FSModel::UuidRole).toString());
}

void ReduxUIFoldersWidget::onActivate(const QString& uuid) {
    // The outcome arrives through the folder list.
    context_.core.mount(uuid);
    updateSelection(true);
}

void ReduxUIFoldersWidget::onDeactivate(const QString& uuid) {
    // Without a model, or with an unknown uuid, the index is invalid and its data reads as empty
    // text. The text for the question is taken before the core is called, and the index is not
    // used after that.
    const QModelIndex index = model_ != nullptr ? model_->indexOfUuid(uuid) : QModelIndex();
    QString shown = index.data(FSModel::MountPointRole).toString();
    // A folder never mounted here has no mount point: the question names the folder instead.
    if (shown.isEmpty()) shown = index.data(FSModel::NameRole).toString();
    // The gentle attempt comes first and ends the matter when it succeeds. The user is asked only
    // after it fails, and only OK leads to the forced attempt below; any other answer leaves the
    // folder as it is.
    if (context_.core.unmount(uuid, false)) {
        updateSelection(true);
        return;
    }
    MessageRequest question;
    question.parent = this;
    question.icon = QMessageBox::Question;
    question.title = productName();
    question.text = tr("%1 is busy. Force deactivate?").arg(shown);
    question.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    if (context_.prompts.ask(question) != QMessageBox::Ok) return;
    context_.core.unmount(uuid, true);
    updateSelection(true);
}

void ReduxUIFoldersWidget::onUncloudifyButtonClicked() {
    const QModelIndex index = selectedIndex();
    if (!index.isValid()) return;
    // The uuid is copied out because the question runs while the list may change, after which the
    // row index could be stale or point to another folder. The uuid still names the folder the
    // user was asked about.
    const QString uuid = index.data(FSModel::UuidRole).toString();
    MessageRequest question;
    question.parent = this;
    question.icon = QMessageBox::Question;
    question.title = productName();
    question.text =
        tr("Are you sure you want to remove '%1' folder?").arg(index.data(FSModel::NameRole).toString());
    question.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    if (context_.prompts.ask(question) != QMessageBox::Ok) return;

    // The folder may have left the list while the question was open.
    const QModelIndex current = model_->indexOfUuid(uuid);
    if (!current.isValid()) return;
    // The state is read from the fresh index, so it is the state after the question. Only a
    // mounted folder is unmounted: if the gentle attempt returns true, the body is skipped; if it
    // returns false, the forced one follows without a second question, because the user has
    // already agreed to the removal.
    if (qvariant_cast<FileSystemState>(current.data(FSModel::StateRole)) == FileSystemState_Mounted &&
        !context_.core.unmount(uuid, false)) {
        context_.core.unmount(uuid, true);
    }
    // Comes after the unmounting, so that a mounted folder is asked to unmount before it is
    // removed.
    context_.core.removeFilesystem(uuid);
    setToolbar(false, false, false);
    updateSelection(true);
}

void ReduxUIFoldersWidget::onShareButtonClicked() {
    const QModelIndex index = selectedIndex();
    if (!index.isValid()) return;
    const QString uuid = index.data(FSModel::UuidRole).toString();
    // An empty mount point stays empty through this call, which the test below relies on; a plain
    // QDir conversion would yield the working folder, and the first case would never be taken.
    const QString mountPoint = absoluteMountPoint(index.data(FSModel::MountPointRole).toString());
    QStringList arguments;
    if (mountPoint.isEmpty()) {
        // Never mounted here: the folder goes by its uuid, and its name stands for the path.
        arguments = {uuid, index.data(FSModel::NameRole).toString()};
    } else if (qvariant_cast<FileSystemState>(index.data(FSModel::StateRole)) == FileSystemState_NotMounted) {
        // Known path but not mounted: both the uuid and the path are passed, such as {uuid,
        // "/home/u/Photos"}. In any other state the path alone is passed, {"/home/u/Photos"}.
        arguments = {uuid, mountPoint};
    } else {
        arguments = {mountPoint};
    }
    startBackgroundCommand(context_.commands, QStringLiteral("-sendThis"), arguments);
    emit requestShareLinkSignal();
    emit changeWidget(NimboraConstants::TabShare);
}

void ReduxUIFoldersWidget::onFolderInfoRequested(const QString& uuid) {
    // Looks the folder up by the given uuid and not by the selection, so the information can be
    // for a row that is not selected.
    const QModelIndex index = model_ != nullptr ? model_->indexOfUuid(uuid) : QModelIndex();
    if (!index.isValid()) return;
    MessageRequest info;
    info.parent = this;
    info.icon = QMessageBox::Information;
    info.title = productName();
    info.text = index.data(FSModel::NameRole).toString();
    // Empty for a folder without a mount point, so the box then carries only the name.
    info.informativeText = absoluteMountPoint(index.data(FSModel::MountPointRole).toString());
    context_.prompts.ask(info);
}

void ReduxUIFoldersWidget::onMountPointChange() {
    const QModelIndex index = selectedIndex();
    if (!index.isValid()) return;
    // Both values are copied out before a dialog opens, so the steps after it do not depend on the
    // row index.
    const QString uuid = index.data(FSModel::UuidRole).toString();
    const QString name = index.data(FSModel::NameRole).toString();
    // Checked before the chooser opens, so the user is not asked for a location that could not be
    // used.
    if (!isUsableFolderName(name)) {
        // The name comes from the account's records; it must not climb out of the chosen folder.
        logWarning(LogCategory::Gui) << "ReduxUIFoldersWidget::onMountPointChange refused the folder name of "
                                     << uuid;
        MessageRequest refusal;
        refusal.parent = this;
        refusal.icon = QMessageBox::Warning;
        refusal.title = productName();
        refusal.text =
            tr("The folder's name \"%1\" cannot be used as a folder name on this computer.").arg(name);
        refusal.informativeText = tr("The folder keeps its location.");
        context_.prompts.ask(refusal);
        return;
    }
    FileRequest chooser;
    chooser.parent = this;
    chooser.mode = FileRequest::Mode::ExistingFolder;
    chooser.caption = tr("Choose a new location for this folder");
    chooser.folder = QDir::homePath();
    // DontResolveSymlinks keeps a folder chosen through a symbolic link under the link's path
    // instead of its target's.
    chooser.options = QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks;
    // value(0) gives an empty string for an empty list, where first() would need a check
    // beforehand.
    const QString chosen = context_.prompts.choosePaths(chooser).value(0);
    if (chosen.isEmpty()) return;
    // The user picks the parent, and the folder keeps its name below it: "/mnt/data" and "Photos"
    // give "/mnt/data/Photos". QDir::filePath() returns an absolute name unchanged, ignoring the
    // chosen folder, which is one reason a name containing "/" is refused above.
    context_.core.changeMountPoint(uuid, QDir(chosen).filePath(name));
}

void ReduxUIFoldersWidget::onCloudifyPause(const QString& uuid) {
    // Only passes the request on; nothing shown in the row is changed here.
    context_.core.pauseCloudification(uuid);
}

void ReduxUIFoldersWidget::onCloudifyCancel(const QString& uuid) {
    context_.core.cancelCloudification(uuid);
}

void ReduxUIFoldersWidget::onDoubleClicked(const QString& uuid) {
    emit folderDoubleClicked(uuid);
}

// Shared by the three commands for new folders, which differ in caption, background command and
// failure text. `failure` must end with an opening quote, because the folder name and the closing
// quote are appended to it.
void ReduxUIFoldersWidget::createEmptyFolder(const QString& caption, const QString& command,
                                             const QString& failure) {
    FileRequest chooser;
    chooser.parent = this;
    // A save dialog is used because the user has to type the name of something that does not exist
    // yet. Its overwrite question is switched off, since nothing is overwritten: mkdir() fails on
    // an existing path.
    chooser.mode = FileRequest::Mode::SaveFile;
    chooser.caption = caption;
    chooser.folder = QDir::homePath();
    chooser.options = QFileDialog::DontConfirmOverwrite;
    const QString path = context_.prompts.choosePaths(chooser).value(0);
    // Drops both an empty path and the bare root "/".
    if (path.size() <= 1) return;
    // mkdir() creates the last component only and fails when the parent is missing or the path
    // already exists. The command is therefore started only for a folder created by this call,
    // never for one that already holds files.
    if (QDir().mkdir(path)) {
        startBackgroundCommand(context_.commands, command, {path});
        return;
    }
    logWarning(LogCategory::Gui) << "ReduxUIFoldersWidget::createEmptyFolder could not create " << path;
    MessageRequest message;
    message.icon = QMessageBox::Critical;
    message.title = productName();
    // cleanPath() removes a trailing slash, without which fileName() would be empty:
    // "/home/u/Photos/" gives "Photos", and the text reads "Failed to create 'Photos'!".
    message.text = failure + QFileInfo(QDir::cleanPath(path)).fileName() + QStringLiteral("'!");
    message.informativeText = tr("Please use a different folder name");
    context_.prompts.ask(message);
}

void ReduxUIFoldersWidget::createEmptyZededuviFolder() {
    createEmptyFolder(tr("Create an Empty Zededuvi Folder"), QStringLiteral("-cloudifyThis"),
                      tr("Failed to create '"));
}

void ReduxUIFoldersWidget::createEmptySyncFolder() {
    createEmptyFolder(tr("Create an Empty Sync Folder"), QStringLiteral("-syncThis"),
                      tr("Failed to create folder '"));
}

void ReduxUIFoldersWidget::createEmptyBackupFolder() {
    createEmptyFolder(tr("Create an Empty Backup Folder"), QStringLiteral("-backupThis"),
                      tr("Failed to create folder '"));
}

void ReduxUIFoldersWidget::addExistingFolder() {
    FileRequest chooser;
    chooser.parent = this;
    chooser.mode = FileRequest::Mode::ExistingFolder;
    chooser.caption = QStringLiteral("Select a Folder to Add To Nimbora");
    chooser.folder = QDir::homePath();
    chooser.options = QFileDialog::ShowDirsOnly;
    const QString path = context_.prompts.choosePaths(chooser).value(0);
    // Unlike the commands for new folders, this starts no command: it emits folderDropped and
    // leaves the decision to the receiver. The length test drops an empty path and "/".
    if (path.size() > 1) emit folderDropped(path);
}

void ReduxUIFoldersWidget::onRefreshAction() {
    if (model_ == nullptr) return;
    // The model takes the core's current list before the page is cleared and updated, so the
    // refresh does not work from the old list.
    model_->setMountedFileSystems(context_.core.getMountedFileSystems());
    clearFolders();
    update();
}

}  // namespace nimbora
