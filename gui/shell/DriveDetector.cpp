#include "gui/shell/DriveDetector.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QModelIndex>
#include <QPair>
#include <QSet>
#include <QSocketNotifier>
#include <cerrno>
#include <optional>
#include <vector>

#include "gui/bridge/GuiLog.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/MountTable.h"
#include "platform/files/SystemError.h"

namespace nimbora {
namespace {

// File systems reached over a network: never a local drive.
bool isNetworkType(const QString& type) {
    static const char* const kNetworkTypes[] = {"nfs", "nfs4", "cifs", "smb3", "9p", "fuse.sshfs"};
    for (const char* network : kNetworkTypes) {
        if (type == QLatin1String(network)) return true;
    }
    return false;
}

// The program's own drives are FUSE mounts whose source is the name the file system kit gives
// every volume it mounts.
constexpr char kOwnDriveSource[] = "Nimbora";

bool isOwnFuseMount(const MountEntry& entry) {
    const bool fuse = entry.fileSystemType == QLatin1String("fuse") ||
                      entry.fileSystemType.startsWith(QLatin1String("fuse."));
    return fuse && entry.source == QLatin1String(kOwnDriveSource);
}

// The user's login name, from the user database, else from the environment.
QString currentUserName() {
    std::vector<char> buffer(16384);
    passwd record{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return QFile::decodeName(found->pw_name);
    }
    return qEnvironmentVariable("USER");
}

using MountKey = QPair<int, QString>;

MountKey keyOf(const MountEntry& entry) {
    return {entry.mountId, entry.mountPoint};
}

}  // namespace

struct DriveDetector::State {
    const FSModel& model;
    QStringList driveFolders;  // cleaned, without a trailing "/"
    QString mountTable;
    int watchFd = -1;                     // the table, open for its change signal
    QSocketNotifier* notifier = nullptr;  // child of the detector
    QSet<MountKey> known;                 // the mounts of the last reading

    State(const FSModel& folders, QStringList folderList, QString table)
        : model(folders), mountTable(std::move(table)) {
        for (const QString& folder : folderList) {
            const QString cleaned = QDir::cleanPath(folder);
            if (QDir::isAbsolutePath(cleaned) && cleaned != QLatin1String("/")) driveFolders.append(cleaned);
        }
    }
    ~State() {
        if (watchFd >= 0) ::close(watchFd);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The table now; nullopt (logged) when it cannot be read.
    std::optional<QVector<MountEntry>> read() const {
        QFile file(mountTable);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            logWarning(LogCategory::Gui)
                << "DriveDetector: cannot read " << mountTable << ": " << file.errorString();
            return std::nullopt;
        }
        int skipped = 0;
        QVector<MountEntry> entries = parseMountTable(file.readAll(), &skipped);
        if (skipped > 0)
            logWarning(LogCategory::Gui)
                << "DriveDetector: skipped " << skipped << " malformed line(s) of " << mountTable;
        return entries;
    }

    bool underDriveFolder(const QString& mountPoint) const {
        for (const QString& folder : driveFolders) {
            if (mountPoint.startsWith(folder + QLatin1Char('/')) && mountPoint.size() > folder.size() + 1)
                return true;
        }
        return false;
    }

    // A mount point where one of the account's folders is mounted or lives (column 0's display
    // text is a folder's local path).
    bool isModelFolder(const QString& mountPoint) const {
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row, 0);
            for (const int role : {int(FSModel::MountPointRole), int(Qt::DisplayRole)}) {
                const QString path = model.data(index, role).toString();
                if (!path.isEmpty() && QDir::cleanPath(path) == mountPoint) return true;
            }
        }
        return false;
    }

    bool isDrive(const MountEntry& entry) const {
        if (!underDriveFolder(entry.mountPoint)) return false;
        if (isNetworkType(entry.fileSystemType)) {
            logInfo(LogCategory::Gui) << "DriveDetector: network mount " << entry.mountPoint << " ("
                                      << entry.fileSystemType << ") is no drive";
            return false;
        }
        if (isOwnFuseMount(entry) || isModelFolder(entry.mountPoint)) {
            logInfo(LogCategory::Gui)
                << "DriveDetector: " << entry.mountPoint << " is one of the program's own folders";
            return false;
        }
        return true;
    }
};

QStringList DriveDetector::defaultDriveFolders() {
    const QString user = currentUserName();
    QStringList folders;
    if (!user.isEmpty() && !user.contains(QLatin1Char('/')) && user != QLatin1String("..") &&
        user != QLatin1String(".")) {
        folders << QStringLiteral("/media/") + user << QStringLiteral("/run/media/") + user;
    }
    folders << QStringLiteral("/mnt");
    return folders;
}

DriveDetector::DriveDetector(const FSModel& model, QStringList driveFolders, QString mountTable,
                             QObject* parent)
    : QObject(parent),
      state_(std::make_unique<State>(model, std::move(driveFolders), std::move(mountTable))) {
    // The watch is opened before the first reading, so that a mount between the two still
    // signals a change.
    state_->watchFd = ::open(QFile::encodeName(state_->mountTable).constData(), O_RDONLY | O_CLOEXEC);
    if (state_->watchFd < 0) {
        logWarning(LogCategory::Gui) << "DriveDetector: cannot watch " << state_->mountTable << ": "
                                     << systemErrorText(errno);
    } else {
        state_->notifier = new QSocketNotifier(state_->watchFd, QSocketNotifier::Exception, this);
        connect(state_->notifier, &QSocketNotifier::activated, this, &DriveDetector::rescan);
    }
    if (std::optional<QVector<MountEntry>> entries = state_->read()) {
        for (const MountEntry& entry : *entries) state_->known.insert(keyOf(entry));
    }
}

DriveDetector::~DriveDetector() {
    // The notifier goes before its descriptor is closed.
    delete state_->notifier;
    state_->notifier = nullptr;
}

void DriveDetector::rescan() {
    const std::optional<QVector<MountEntry>> entries = state_->read();
    if (!entries) return;
    QSet<MountKey> now;
    QStringList drives;
    for (const MountEntry& entry : *entries) {
        const MountKey key = keyOf(entry);
        now.insert(key);
        if (!state_->known.contains(key) && state_->isDrive(entry)) drives.append(entry.mountPoint);
    }
    // Removed mounts simply leave the set.
    state_->known = std::move(now);
    for (const QString& drive : drives) {
        logInfo(LogCategory::Gui) << "DriveDetector: new drive " << drive;
        emit windowDriveNotification(drive);
    }
}

}  // namespace nimbora
