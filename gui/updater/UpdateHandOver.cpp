/*
 * Guards the step from a downloaded package to the installer. check() hashes the package through
 * one open descriptor, copies from that same descriptor while hashing again, and remembers the
 * copy's name and path only when both results match the signed record. start() needs that
 * remembered path, so it must follow a successful check(); when the installer does not start,
 * discard() deletes the package and the copy. digestPackage() and offerStillNewer() stand apart
 * and use none of the object's state.
 */
#include "gui/updater/UpdateHandOver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <cerrno>
#include <cstring>
#include <optional>

#include "gui/bridge/GuiLog.h"
#include "gui/updater/Installer.h"
#include "gui/updater/PackageDigests.h"
#include "gui/updater/SystemErrorText.h"
#include "gui/updater/VersionControl.h"

namespace nimbora {

namespace {

constexpr qint64 kHandOverBlock = 65536;

// Copies `from` (from its start) to `to`; the digests of what was written.
std::optional<PackageDigests> copyHashing(int from, int to, QString* problem) {
    // The descriptor may have been read before, and its offset stays where that left it; the copy
    // must begin at byte 0.
    if (::lseek(from, 0, SEEK_SET) != 0) {
        *problem = systemErrorText(QStringLiteral("Cannot read the update package"), errno);
        return std::nullopt;
    }
    QByteArray block(int(kHandOverBlock), Qt::Uninitialized);
    PackageHasher hasher;
    for (;;) {
        const ssize_t got = ::read(from, block.data(), size_t(kHandOverBlock));
        if (got == 0) break;
        if (got < 0) {
            // A signal came before any byte was read, so nothing is lost by reading again.
            if (errno == EINTR) continue;
            *problem = systemErrorText(QStringLiteral("Cannot read the update package"), errno);
            return std::nullopt;
        }
        if (!writeAll(to, block.constData(), got)) {
            *problem = systemErrorText(QStringLiteral("Cannot copy the update package"), errno);
            return std::nullopt;
        }
        // Hashed from the block just written, so the digests cover the bytes handed to the copy
        // and not another reading of the source.
        hasher.add(block.constData(), got);
    }
    // Brings delayed write errors to light now, before the digests are returned as a success.
    if (::fsync(to) != 0) {
        *problem = systemErrorText(QStringLiteral("Cannot copy the update package"), errno);
        return std::nullopt;
    }
    return hasher.finish();
}

// The digests of the open package, when it is a regular file of this user (of `size` bytes when
// that is not negative).
std::optional<PackageDigests> digestOpenPackage(int fd, qint64 size, QString* problem) {
    // Asked of the descriptor, not of a path, so the answers hold for the very file that is hashed
    // next.
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        *problem = systemErrorText(QStringLiteral("Cannot check the update package"), errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        *problem = QStringLiteral("The update package is not a regular file.");
        return std::nullopt;
    }
    if (status.st_uid != ::geteuid()) {
        *problem = QStringLiteral("The update package belongs to another user.");
        return std::nullopt;
    }
    // A cheap test before the whole file is read; digestPackage passes -1, as it has no signed
    // size to compare.
    if (size >= 0 && qint64(status.st_size) != size) {
        *problem =
            QStringLiteral("The update package has %1 bytes, not %2.").arg(qint64(status.st_size)).arg(size);
        return std::nullopt;
    }
    return digestDescriptor(fd, problem);
}

}  // namespace

std::optional<PackageDigests> digestPackage(const OpenPackageFolder& folder, QString* problem, bool* absent) {
    const UniqueFd fd = folder.openPackage(problem, absent);
    if (!fd.valid()) return std::nullopt;
    return digestOpenPackage(fd.get(), -1, problem);
}

// A version the user chose to ignore is refused too, since isNewerVersion decides.
bool offerStillNewer(const QString& version, const QString& running, QString* problem) {
    if (VersionControl::isNewerVersion(version, running)) return true;
    *problem = QStringLiteral("The update on offer (version %1) is not newer than the running version %2.")
                   .arg(version, running);
    return false;
}

UpdateHandOver::UpdateHandOver(PackageFolder folder) : folder_(std::move(folder)) {}

bool UpdateHandOver::check(const SignedPackage& package, QString* problem) {
    const std::optional<OpenPackageFolder> folder = folder_.open(false, problem);
    if (!folder) return false;
    // The earlier copy goes before the package is looked at, so a failure from here on leaves
    // copyPath_ empty and start() refuses.
    if (!copyName_.isEmpty()) folder->remove(copyName_);
    copyName_.clear();
    copyPath_.clear();

    // Also used when only the copying failed: the package is deleted then as well.
    const auto refuse = [&](const QString& why) {
        *problem = why;
        logWarning(LogCategory::Gui) << "UpdateHandOver: " << why << " Deleting the update package.";
        folder->removePackage();
        return false;
    };
    // Stays open until the end, so hashing and copying read the same file even if its name is
    // given to another meanwhile.
    const UniqueFd source = folder->openPackage(problem);
    if (!source.valid()) return refuse(*problem);
    const std::optional<PackageDigests> read = digestOpenPackage(source.get(), package.size, problem);
    if (!read) return refuse(*problem);
    if (!matchesSigned(*read, package.size, package.md5, package.sha256, problem)) return refuse(*problem);

    std::optional<NewPackageFile> copy = folder->createFile(
        QLatin1String(PackageFolder::kCopyPrefix), QLatin1String(PackageFolder::kCopySuffix), problem);
    if (!copy) return refuse(*problem);
    // The source's content could change between the two readings, so the bytes that were copied
    // must match the signed record as well.
    const std::optional<PackageDigests> written = copyHashing(source.get(), copy->fd.get(), problem);
    // Closed by hand because close can still report a failed write, a result the destructor would
    // drop.
    const bool closed = copy->fd.reset();
    QString copyProblem = *problem;
    if (!written || !closed ||
        !matchesSigned(*written, package.size, package.md5, package.sha256, &copyProblem)) {
        folder->remove(copy->name);
        return refuse(written && !closed
                          ? systemErrorText(QStringLiteral("Cannot copy the update package"), errno)
                          : copyProblem);
    }
    // The work so far went through the opened folder, but the installer gets a path, so that path
    // must still lead here. If it does not, only the copy is removed and the package stays.
    if (!folder->stillInPlace(problem)) {
        folder->remove(copy->name);
        return false;
    }
    copyName_ = copy->name;
    copyPath_ = folder->pathOf(copy->name);
    logInfo(LogCategory::Gui) << "UpdateHandOver: the update package passed its check; the installer gets "
                              << copyPath_;
    return true;
}

bool UpdateHandOver::start(Installer& installer, QString* problem) {
    if (copyPath_.isEmpty()) {
        *problem = QStringLiteral("The update package was not checked.");
        return false;
    }
    if (installer.start(copyPath_, problem)) return true;
    logWarning(LogCategory::Gui) << "UpdateHandOver: the installer did not start: " << *problem
                                 << " Deleting the update package.";
    discard();
    return false;
}

// Opens and checks the folder anew, because an earlier check only spoke for its own moment.
void UpdateHandOver::discard() {
    QString problem;
    const std::optional<OpenPackageFolder> folder = folder_.open(false, &problem);
    if (!folder) {
        logWarning(LogCategory::Gui) << "UpdateHandOver: " << problem;
        return;
    }
    if (!copyName_.isEmpty()) folder->remove(copyName_);
    folder->removePackage();
    copyName_.clear();
    copyPath_.clear();
}

}  // namespace nimbora
