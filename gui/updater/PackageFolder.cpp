/*
 * Keeps update packages in a folder that belongs to the user and is closed to others.
 * PackageFolder::open() checks the path, opens it and checks the opened folder again; the
 * OpenPackageFolder it returns then creates, renames, opens and removes files relative to that
 * descriptor, so a later change of the path cannot redirect them. stillInPlace() is for callers
 * that need the path itself to lead to the same folder. Failures come back as a text in `problem`,
 * while the removals just log theirs.
 */
#include "gui/updater/PackageFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>
#include <cerrno>
#include <cstdlib>

#include "gui/bridge/GuiLog.h"
#include "gui/updater/SystemErrorText.h"
#include "platform/files/SystemError.h"

namespace nimbora {

namespace {

// Whether `status` is a folder of this user that no one else may enter or change.
bool isPrivateFolder(const struct stat& status, const QString& path, QString* problem) {
    // A link shows up here only if the caller used lstat; fstat reports on what was opened. In the
    // mode test below, 0700 & 077 is 0 and passes, while 0750 & 077 leaves 050 and is refused.
    if (S_ISLNK(status.st_mode)) {
        *problem = QStringLiteral("The update folder %1 is a link.").arg(path);
    } else if (!S_ISDIR(status.st_mode)) {
        *problem = QStringLiteral("The update folder %1 is not a folder.").arg(path);
    } else if (status.st_uid != ::geteuid()) {
        *problem = QStringLiteral("The update folder %1 belongs to another user.").arg(path);
    } else if ((status.st_mode & 077) != 0) {
        *problem = QStringLiteral("The update folder %1 is open to other users.").arg(path);
    } else {
        return true;
    }
    return false;
}

QByteArray packageFolderName(const QString& name) {
    return QFile::encodeName(name);
}

}  // namespace

OpenPackageFolder::OpenPackageFolder(QString path, UniqueFd folder, const struct stat& status)
    : path_(std::move(path)), folder_(std::move(folder)), device_(status.st_dev), inode_(status.st_ino) {}

// The descriptor stays with the opened folder even when that is renamed or another takes its path.
// Device and inode together identify a folder, and the open descriptor keeps its inode from being
// reused, so an equal pair means the same folder.
bool OpenPackageFolder::stillInPlace(QString* problem) const {
    struct stat status {};
    if (::lstat(QFile::encodeName(path_).constData(), &status) != 0) {
        *problem = systemErrorText(QStringLiteral("The update folder %1 is gone").arg(path_), errno);
        return false;
    }
    if (!isPrivateFolder(status, path_, problem)) return false;
    if (status.st_dev != device_ || status.st_ino != inode_) {
        *problem = QStringLiteral("The update folder %1 was replaced.").arg(path_);
        return false;
    }
    return true;
}

std::optional<NewPackageFile> OpenPackageFolder::createFile(const QString& prefix, const QString& suffix,
                                                            QString* problem) const {
    // The name carries 64 random bits in base 36, at most 13 characters. O_EXCL makes the call
    // fail on a name that exists, links included, so a file is never reused; such a clash gets a
    // new name, up to 16 tries, and any other error ends the attempt at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString name = prefix + QString::number(QRandomGenerator::system()->generate64(), 36) + suffix;
        const int fd = ::openat(folder_.get(), packageFolderName(name).constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return NewPackageFile{UniqueFd(fd), name};
        if (errno != EEXIST) {
            *problem = systemErrorText(QStringLiteral("Cannot make a file in %1").arg(path_), errno);
            return std::nullopt;
        }
    }
    *problem = QStringLiteral("Cannot make a file of a new name in %1.").arg(path_);
    return std::nullopt;
}

bool OpenPackageFolder::renameToPackage(const QString& name, QString* problem) const {
    // Both names lie in the same folder, so the rename is atomic: it replaces an earlier package
    // in one step, and whoever opens the package finds the old file or the new one, never a part.
    if (::renameat(folder_.get(), packageFolderName(name).constData(), folder_.get(),
                   PackageFolder::kPackageName) != 0) {
        *problem = systemErrorText(QStringLiteral("Cannot put the package in place in %1").arg(path_), errno);
        return false;
    }
    return true;
}

UniqueFd OpenPackageFolder::openPackage(QString* problem, bool* absent) const {
    const int fd = ::openat(folder_.get(), PackageFolder::kPackageName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Must directly follow openat, before another call can change errno. A link under the
    // package's name fails with ELOOP because of O_NOFOLLOW, so it counts as a problem and not as
    // absent.
    if (absent) *absent = fd < 0 && errno == ENOENT;
    if (fd < 0) *problem = systemErrorText(QStringLiteral("Cannot open the update package"), errno);
    return UniqueFd(fd);
}

void OpenPackageFolder::remove(const QString& name) const {
    // A file that is already gone counts as removed. Flag 0 means that a directory is not removed,
    // and a link goes without its target.
    if (::unlinkat(folder_.get(), packageFolderName(name).constData(), 0) != 0 && errno != ENOENT) {
        logWarning(LogCategory::Gui) << "OpenPackageFolder: cannot remove " << pathOf(name) << ": "
                                     << systemErrorText(errno);
    }
}

void OpenPackageFolder::removePackage() const {
    remove(QString::fromLatin1(PackageFolder::kPackageName));
}

void OpenPackageFolder::removeLeftovers() const {
    // Listing needs a descriptor of its own: closedir() closes the one given to fdopendir(), and
    // folder_ has to stay open for the removals below.
    const int listed = ::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* folder = ::fdopendir(listed);
    // fdopendir() takes the descriptor over only on success, so here it is still ours to close.
    if (!folder) {
        ::close(listed);
        return;
    }
    // Names are gathered first and removed after the listing, as changing a folder while readdir()
    // walks it may affect which entries are returned.
    QStringList leftovers;
    while (const dirent* entry = ::readdir(folder)) {
        const QString name = QFile::decodeName(entry->d_name);
        // The match goes by name alone, prefix and suffix of one kind together. A file still in
        // use under such a name would go too, so this has to run before new ones are made.
        const bool download = name.startsWith(QLatin1String(PackageFolder::kDownloadPrefix)) &&
                              name.endsWith(QLatin1String(PackageFolder::kDownloadSuffix));
        const bool copy = name.startsWith(QLatin1String(PackageFolder::kCopyPrefix)) &&
                          name.endsWith(QLatin1String(PackageFolder::kCopySuffix));
        if (download || copy) leftovers << name;
    }
    ::closedir(folder);
    for (const QString& name : leftovers) {
        logInfo(LogCategory::Gui) << "OpenPackageFolder: removing the left-over " << pathOf(name);
        remove(name);
    }
}

QString OpenPackageFolder::pathOf(const QString& name) const {
    return path_ + QLatin1Char('/') + name;
}

PackageFolder::PackageFolder(QString path) : path_(std::move(path)) {}

QString PackageFolder::defaultPath() {
    QString cache = QFile::decodeName(qgetenv("XDG_CACHE_HOME"));
    // An unset or relative XDG_CACHE_HOME is ignored: with the value "cache" and HOME at /home/me
    // the result is /home/me/.cache/nimbora/update.
    if (!QDir::isAbsolutePath(cache)) cache = QFile::decodeName(qgetenv("HOME")) + QStringLiteral("/.cache");
    return QDir::cleanPath(cache + QStringLiteral("/nimbora/update"));
}

QString PackageFolder::packagePath() const {
    return path_ + QLatin1Char('/') + QLatin1String(kPackageName);
}

std::optional<OpenPackageFolder> PackageFolder::open(bool create, QString* problem) const {
    const QByteArray encoded = QFile::encodeName(path_);
    if (!QDir::isAbsolutePath(path_)) {
        *problem = QStringLiteral("The update folder %1 is not an absolute path.").arg(path_);
        return std::nullopt;
    }
    struct stat status {};
    if (::lstat(encoded.constData(), &status) != 0) {
        // Only a missing folder is made, and only on request; other errors, such as a parent that
        // may not be entered, are reported.
        if (errno != ENOENT || !create) {
            *problem = systemErrorText(QStringLiteral("Cannot reach the update folder %1").arg(path_), errno);
            return std::nullopt;
        }
        // The parents as the user's cache folders are made; the folder itself private.
        const QString parent = QFileInfo(path_).absolutePath();
        // EEXIST is accepted because another process may have made the folder since the lstat; the
        // checks below judge it like one found at the start. The umask can only take rights away
        // from 0700, so a new folder is never open to others.
        if (!QDir().mkpath(parent) || (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)) {
            *problem = systemErrorText(QStringLiteral("Cannot make the update folder %1").arg(path_), errno);
            return std::nullopt;
        }
        if (::lstat(encoded.constData(), &status) != 0) {
            *problem = systemErrorText(QStringLiteral("Cannot reach the update folder %1").arg(path_), errno);
            return std::nullopt;
        }
    }
    if (!isPrivateFolder(status, path_, problem)) return std::nullopt;
    UniqueFd folder(::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!folder.valid() || ::fstat(folder.get(), &opened) != 0) {
        *problem = systemErrorText(QStringLiteral("Cannot open the update folder %1").arg(path_), errno);
        return std::nullopt;
    }
    // The path could have been switched between lstat and open; equal device and inode show that
    // the folder checked is the one opened.
    if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
        *problem = QStringLiteral("The update folder %1 was replaced.").arg(path_);
        return std::nullopt;
    }
    // Owner and rights may have changed since the first check, so they are tested again on the
    // opened folder, which the path can no longer swap.
    if (!isPrivateFolder(opened, path_, problem)) return std::nullopt;
    return OpenPackageFolder(path_, std::move(folder), opened);
}

void removePackageLeftovers(const QString& packageFolder) {
    QString problem;
    // Opening without create means that cleaning up never makes the folder. A missing one passes
    // silently, one that fails the checks is logged and left as it is.
    const std::optional<OpenPackageFolder> folder = PackageFolder(packageFolder).open(false, &problem);
    if (folder) {
        folder->removeLeftovers();
    } else if (QFileInfo::exists(packageFolder)) {
        logWarning(LogCategory::Gui) << "PackageFolder: " << problem;
    }
}

bool writeAll(int fd, const char* data, qint64 length) {
    while (length > 0) {
        // write() may take fewer bytes than offered: if 4096 of 10240 are written, the next round
        // starts 4096 further on with 6144 left. On false, part of the data may already be in the
        // file. A length of 0 succeeds without a call.
        const ssize_t written = ::write(fd, data, size_t(length));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= written;
    }
    return true;
}

}  // namespace nimbora
