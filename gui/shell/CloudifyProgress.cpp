/*
 * Turns the core's cloudify reports into progress signals, tray messages and a stored list of
 * uploads to take up again at the next login. onCloudifyStateChange wraps a report in an event,
 * and customEvent passes it to cloudifyEvent on this object's thread, where resume_ changes. A
 * finished upload goes on to completeCloudify, which mounts the folder and refreshes the model.
 * resumeCloudifies has to read the stored list before the first event is handled, since events
 * overwrite or remove the array according to resume_, which this code does not load from the
 * settings.
 */
#include "gui/shell/CloudifyProgress.h"

#include <QCoreApplication>
#include <QDir>
#include <QSystemTrayIcon>
#include <limits>

#include "gui/bridge/CoreApi.h"
#include "gui/bridge/GuiLog.h"
#include "gui/bridge/ThreadHandOver.h"
#include "gui/shell/CloudifyEvent.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/TrayIcon.h"

namespace nimbora {
namespace {

namespace Keys = NimboraConstants;
using ProgressInfo = NimboraConstants::ProgressInfo;

// 50 seconds, a hint that the desktop may not follow.
constexpr int kMessageMsecs = 50000;

QString progressKey(const char* name) {
    return QString::fromLatin1(name);
}

// The event kind of a core cloudify state; -1 for every other state.
qint32 eventKind(CoreApi::CoreState state) {
    switch (state) {
        case CoreApi::CloudifyStarting:
            return CloudifyEvent::Started;
        case CoreApi::CloudifyScanning:
            return CloudifyEvent::Scanning;
        case CoreApi::CloudifyProgress:
            return CloudifyEvent::Progress;
        case CoreApi::CloudifyPaused:
            return CloudifyEvent::Paused;
        case CoreApi::CloudifyDone:
            return CloudifyEvent::Done;
        case CoreApi::CloudifyCancelled:
            return CloudifyEvent::Cancelled;
        default:
            return -1;
    }
}

// The type letter of a folder type; none for a type without one.
QString typeLetter(int folderType) {
    // These letters are stored in the settings and read back by resumeCommand in a later run, so
    // both switches must agree, and a changed letter would orphan entries already stored.
    switch (folderType) {
        case Keys::FolderZededuvi:
            return QStringLiteral("i");
        case Keys::FolderSync:
            return QStringLiteral("s");
        case Keys::FolderBackup:
            return QStringLiteral("b");
        default:
            return QString();
    }
}

// The background command that starts a folder of a type letter again; empty for an unknown letter.
QString resumeCommand(QChar letter) {
    // The "This" forms go through the command channel first and come back as the plain command.
    switch (letter.unicode()) {
        case u'i':
            return QStringLiteral("-cloudifyThis");
        case u's':
            return QStringLiteral("-syncThis");
        case u'b':
            return QStringLiteral("-backupThis");
        default:
            return QString();
    }
}

// A count of a core message (bytes, files): an unsigned 64-bit decimal text, 0 when absent or no
// number.
quint64 messageCount(const CoreApi::CoreStateCallBackArguments& arguments, const char* name) {
    bool ok = false;
    const quint64 count = arguments.value(progressKey(name)).toULongLong(&ok);
    return ok ? count : 0;
}

// Byte counts beyond the signed range are held at its top, so that they never read as the -1 of a
// finished folder.
qint64 asInfoBytes(quint64 count) {
    // A count of 2^63 becomes 9223372036854775807; a plain cast would make it negative.
    constexpr quint64 top = static_cast<quint64>(std::numeric_limits<qint64>::max());
    return static_cast<qint64>(count < top ? count : top);
}

// The upload notifications: shown only when `DisableAllNotify` reads 0; `UploadStatusNotify`
// reads 0 when absent or no integer.
bool notificationsOn() {
    return GuiSettings::readsZero(progressKey(Keys::kDisableAllNotify));
}

int uploadStatusNotify() {
    // With the default of 0 both successes and failures are shown; 1 leaves only the failures, and
    // other values show neither.
    return GuiSettings::readInt(progressKey(Keys::kUploadStatusNotify)).value_or(0);
}

}  // namespace

// The model and the tray icon are used by reference and must outlive this object, as must the core
// in `commands`, which is used without a null check.
CloudifyProgress::CloudifyProgress(CommandContext commands, FSModel& model, TrayIcon& trayIcon,
                                   QObject* parent)
    : QObject(parent), commands_(std::move(commands)), model_(model), trayIcon_(trayIcon) {}

CloudifyProgress::~CloudifyProgress() = default;

void CloudifyProgress::onCloudifyStateChange(CoreApi::CoreState state,
                                             CoreApi::CoreStateCallBackArguments arguments) {
    // States that are not about cloudifying end here, before an event is made.
    const qint32 kind = eventKind(state);
    if (kind < 0) return;
    // The event queue owns the event and delivers it on this object's (the GUI) thread, in the
    // order of posting; its lock orders the event's making before its handling.
    auto* event = new CloudifyEvent(kind, std::move(arguments));
    // Must come before the posting: once posted, the event may already be handled and deleted on
    // the other thread, so nothing here may touch it afterwards.
    announceHandOver(event);
    QCoreApplication::postEvent(this, event);
}

void CloudifyProgress::customEvent(QEvent* event) {
    acceptHandOver(event);
    // The type is checked before the cast, as other custom events can reach this handler too.
    if (event->type() == CloudifyEvent::kType) {
        cloudifyEvent(*static_cast<CloudifyEvent*>(event));
        event->accept();
    }
    QObject::customEvent(event);
}

void CloudifyProgress::cloudifyEvent(const CloudifyEvent& event) {
    const CoreApi::CoreStateCallBackArguments& arguments = event.arguments();
    const QString startPath = event.startPath();
    const QString uuid = event.uuid();
    const QModelIndex row = model_.indexOfUuid(uuid);
    const auto state = qvariant_cast<CoreApi::FileSystemState>(model_.data(row, FSModel::StateRole));
    const int folderType = model_.data(row, FSModel::TypeRole).toInt();
    // The form in which uploads are remembered: a sync folder at "/home/a" gives "s/home/a". A
    // type without a letter leaves the bare path.
    const QString entry = typeLetter(folderType) + startPath;

    ProgressInfo info;
    info.uuid = uuid;
    info.path = startPath;
    switch (event.kind()) {
        case CloudifyEvent::Started:
            logInfo(LogCategory::Gui) << "NimboraUI::cloudifyEvent Starting " << startPath;
            emit cloudifyStarted();
            info.type = ProgressInfo::Started;
            info.message = tr("Cloudifying Started");
            emit cloudifyProgressInfo(info);
            break;
        case CloudifyEvent::Scanning:
            logInfo(LogCategory::Gui) << "NimboraUI::cloudifyEvent Scanning " << startPath;
            info.type = ProgressInfo::Running;
            info.message = tr("Cloudifying Scanning");
            emit cloudifyProgressInfo(info);
            break;
        case CloudifyEvent::Progress: {
            // A report can still arrive after its folder has left the model. Returning here emits
            // no signal and leaves the resume list and its stored copy untouched.
            if (!row.isValid()) {
                logInfo(LogCategory::Gui) << "NimboraUI::cloudifyEvent FS already cloudified! Aborting...";
                return;
            }
            // A report with fewer than three arguments is dropped, but still passes the clean-up
            // after the switch.
            if (arguments.size() < 3) break;
            // The folder is remembered at its first progress report, not at its start; later
            // reports find the entry and write no settings. An upload made for a share link is
            // left out, so the next login does not start it again.
            if (!resume_.contains(entry) && state != FileSystemState_CloudifyingForShareLink) {
                resume_.append(entry);
                saveResumeList();
            }
            const quint64 sent = messageCount(arguments, Keys::kProgressSentBytes);
            const quint64 total = messageCount(arguments, Keys::kProgressTotalBytes);
            info.type = ProgressInfo::Running;
            info.totalBytes = asInfoBytes(total);
            info.sentBytes = asInfoBytes(sent);
            // The text shows the counts as the core sent them, while the info's fields hold them
            // limited to the signed range.
            info.message = tr("processing...%1/%2").arg(QString::number(sent), QString::number(total));
            logInfo(LogCategory::Gui)
                << "NimboraUI::cloudifyEvent Updating " << startPath << " status = " << info.message;
            emit cloudifyProgressInfo(info);
            break;
        }
        case CloudifyEvent::Cancelled:
            logInfo(LogCategory::Gui) << "NimboraUI::cloudifyEvent Cancelled " << startPath;
            // All three letters are tried instead of using `entry`, so the path is forgotten even
            // when the model no longer knows the folder's type.
            for (const char* letter : {"i", "s", "b"}) resume_.removeAll(progressKey(letter) + startPath);
            saveResumeList();
            info.type = ProgressInfo::Cancelled;
            // -1 marks a folder that is no longer running, which a real count can never be
            // mistaken for.
            info.baseBytes = info.totalBytes = info.sentBytes = -1;
            info.message = tr("Cloudifying Cancelled");
            emit cloudifyProgressInfo(info);
            break;
        case CloudifyEvent::Paused: {
            if (arguments.size() < 3) break;
            logInfo(LogCategory::Gui) << "NimboraUI::cloudifyEvent Paused" << startPath;
            info.type = ProgressInfo::Paused;
            info.totalBytes = asInfoBytes(messageCount(arguments, Keys::kProgressTotalBytes));
            info.sentBytes = asInfoBytes(messageCount(arguments, Keys::kProgressSentBytes));
            info.message = tr("Cloudifying Paused");
            emit cloudifyProgressInfo(info);
            break;
        }
        case CloudifyEvent::Done:
            logInfo(LogCategory::Gui) << "NimboraUI::cloudifyEvent Completed " << startPath;
            // The entry goes before the mounting and the messages, so a finished folder is no
            // longer stored for resuming while those steps run.
            resume_.removeAll(entry);
            saveResumeList();
            info.type = ProgressInfo::Done;
            info.baseBytes = info.totalBytes = info.sentBytes = -1;
            info.message = tr("Cloudifying Done");
            emit cloudifyProgressInfo(info);
            completeCloudify(uuid, startPath, model_.data(row, FSModel::NameRole).toString(),
                             messageCount(arguments, Keys::kProgressFailedFiles));
            break;
        default:
            break;
    }
    // Also reached by events that leave the list alone: a Started event with an empty resume_
    // removes an array stored by an earlier run.
    if (resume_.isEmpty()) GuiSettings::removeArray(progressKey(Keys::kResumeArray));
}

void CloudifyProgress::completeCloudify(const QString& uuid, const QString& startPath, const QString& name,
                                        quint64 failedFiles) {
    logInfo(LogCategory::Gui) << "NimboraUI::cloudifyEvent Mounting " << startPath;
    // The folder is mounted even when some of its files failed; the count decides only which
    // message appears.
    commands_.core->mount(uuid);
    const int upload = uploadStatusNotify();
    if (failedFiles > 0) {
        // Shown as a failed upload is: the folder is not complete in the cloud.
        if (notificationsOn() && (upload == 0 || upload == 1) && trayIcon_.supportsMessages()) {
            const QString text =
                failedFiles == 1
                    ? tr("1 file could not be uploaded; see the program's log for its name.")
                    : tr("%1 files could not be uploaded; see the program's log for their names.")
                          .arg(QString::number(failedFiles));
            trayIcon_.showMessage(tr("Nimbora failed to upload\n  '%1'!").arg(QDir(startPath).dirName()),
                                  text, QSystemTrayIcon::Warning, kMessageMsecs);
        }
    } else if (notificationsOn() && upload == 0 && trayIcon_.supportsMessages()) {
        trayIcon_.showMessage(QStringLiteral("Success!"), tr("%1 has been uploaded!").arg(name),
                              QSystemTrayIcon::Information, kMessageMsecs);
    }
    // Asked for after the mount call, so that the model takes the core's list as it stands from
    // then on.
    model_.setMountedFileSystems(commands_.core->getMountedFileSystems());
}

// Codes up to 1 give no message. Codes 2 to 6 each choose a text below, shown under a title with
// the folder's last path component: "/home/a/Photos" is named "Photos".
void CloudifyProgress::handleCloudifyFail(const QString& path, int code) {
    // 8: the job ended with files left out; its done report notifies them.
    if (code <= 1 || code == CoreApi::kCloudifyFilesFailed) return;
    const QString name = QDir(path).dirName();
    QString text;
    switch (code) {
        case 2:
            text = name + tr(" has already been uploaded!");
            break;
        case 3:
            text = tr("You can't upload this folder due to security/stability reasons.");
            break;
        case 4:
            text = tr("This folder name contains characters not supported by Nimbora.");
            break;
        case 5:
            text = name + tr(" is not a folder!");
            break;
        case 6:
            text = tr("You are already uploading this folder!");
            break;
        default:
            break;
    }
    const int upload = uploadStatusNotify();
    // The same condition as for failed files in completeCloudify: a failure shows at settings 0
    // and 1, a success only at 0.
    if (notificationsOn() && (upload == 0 || upload == 1) && trayIcon_.supportsMessages()) {
        trayIcon_.showMessage(tr("Nimbora failed to upload\n  '%1'!").arg(name), text,
                              QSystemTrayIcon::Warning, kMessageMsecs);
    }
}

void CloudifyProgress::onMountFailed(const QString& uuid, const QString& message) {
    const QModelIndex row = model_.indexOfUuid(uuid);
    // A folder the model does not list has no name to show, so its failure raises no message.
    // UploadStatusNotify plays no part, as this is not about an upload.
    if (!row.isValid() || !notificationsOn() || !trayIcon_.supportsMessages()) return;
    const QString name = model_.data(row, FSModel::NameRole).toString();
    // The model's state from before the failure tells the two cases apart, so this has to run
    // before the model is refreshed: a row still Mounted was working and has stopped, any other
    // never became active.
    const bool wasMounted = qvariant_cast<CoreApi::FileSystemState>(model_.data(row, FSModel::StateRole)) ==
                            FileSystemState_Mounted;
    if (wasMounted) {
        trayIcon_.showMessage(tr("%1 stopped syncing!").arg(name), message, QSystemTrayIcon::Warning,
                              kMessageMsecs);
    } else {
        trayIcon_.showMessage(tr("%1 failed to activate!").arg(name), message, QSystemTrayIcon::Information,
                              kMessageMsecs);
    }
}

void CloudifyProgress::saveResumeList() {
    // Entries are stored as they are: a "/" turned into "?" could not be told from a "?" of a
    // folder's name. Entries stored in that older form are read back by resumeCloudifies.
    for (const QString& entry : std::as_const(resume_))
        logInfo(LogCategory::Gui) << "NimboraUI::saveResumeList Saving " << entry;
    // The whole list is written each time; an empty one removes the array instead of storing an
    // array without entries.
    if (resume_.isEmpty()) {
        GuiSettings::removeArray(progressKey(Keys::kResumeArray));
    } else {
        GuiSettings::writeArray(progressKey(Keys::kResumeArray), progressKey(Keys::kResumeEntry), resume_);
    }
}

void CloudifyProgress::resumeCloudifies() {
    const QStringList entries =
        GuiSettings::readPathArray(progressKey(Keys::kResumeArray), progressKey(Keys::kResumeEntry));
    for (const QString& entry : entries) {
        // An empty entry ends the list; the stored array stays for the next login.
        if (entry.isEmpty()) return;
        logInfo(LogCategory::Gui) << "NimboraUI::saveResumeList Resuming " << entry;
        // The first character is the type letter and the rest the path: "b/home/a" runs
        // "-backupThis" with "/home/a". An entry with an unknown letter is skipped.
        const QString command = resumeCommand(entry.front());
        if (command.isEmpty()) continue;
        startBackgroundCommand(commands_, command, {entry.mid(1)});
    }
    // The commands run on pool threads and resume_ is not filled here; a folder enters the list
    // again, and so the settings, when its first progress report is handled.
    GuiSettings::removeArray(progressKey(Keys::kResumeArray));
}

}  // namespace nimbora
