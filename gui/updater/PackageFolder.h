// The updater's private folder for the downloaded package ("<cache folder>/nimbora/update"): made
// 0700 when absent, and used only while it is a real folder (no link) of this user that no one else
// may enter. The check runs at each use (lstat of the path, then the opened folder compared with
// it), and every file in it is reached through the opened folder, never through a path.
//
// Files in it: the package "NimboraUpdate.deb" (renamed into place from a download's temporary
// file), temporary downloads "download-*.part" and the installer's copies "install-*.deb"; the last
// two are left-overs once the program that made them ended, and go at the next start.
//
// Threads: any, one object per thread.
#pragma once

#include <sys/stat.h>

#include <QString>
#include <optional>

#include "gui/shell/NimboraConstants.h"
#include "gui/updater/UniqueFd.h"

namespace nimbora {

// A file made in the folder: new (O_EXCL), 0600, open for writing.
struct NewPackageFile {
    UniqueFd fd;
    QString name;  // its name in the folder
};

// The folder, opened after its check.
class OpenPackageFolder {
  public:
    OpenPackageFolder(QString path, UniqueFd folder, const struct stat& status);

    // Whether the path still names this folder and it is still private (lstat again).
    bool stillInPlace(QString* problem) const;

    // A new file "<prefix><random><suffix>".
    std::optional<NewPackageFile> createFile(const QString& prefix, const QString& suffix,
                                             QString* problem) const;
    // Renames the file `name` over the package.
    bool renameToPackage(const QString& name, QString* problem) const;
    // The package opened for reading without following a link; invalid (with `problem`) when
    // absent or not openable. `absent` tells the first apart.
    UniqueFd openPackage(QString* problem, bool* absent = nullptr) const;
    // Removes the file `name` of the folder (no error when absent).
    void remove(const QString& name) const;
    void removePackage() const;
    // Removes the temporary downloads and the installer's copies of earlier runs.
    void removeLeftovers() const;
    // The full path of the file `name`.
    QString pathOf(const QString& name) const;

  private:
    QString path_;
    UniqueFd folder_;
    dev_t device_;
    ino_t inode_;
};

class PackageFolder {
  public:
    static constexpr const char* kPackageName = NimboraConstants::kUpdatePackageFileName;
    static constexpr char kDownloadPrefix[] = "download-";
    static constexpr char kDownloadSuffix[] = ".part";
    static constexpr char kCopyPrefix[] = "install-";
    static constexpr char kCopySuffix[] = ".deb";

    // `path`: the folder's absolute path.
    explicit PackageFolder(QString path);

    // "<cache folder>/nimbora/update": $XDG_CACHE_HOME when absolute, else $HOME/.cache.
    static QString defaultPath();

    const QString& path() const { return path_; }
    // The package's full path.
    QString packagePath() const;

    // The checked folder; `create` makes it (0700) and its missing parents first when absent.
    // nullopt, with `problem`, when it is absent, a link, not a folder, another user's or open to
    // others.
    std::optional<OpenPackageFolder> open(bool create, QString* problem) const;

  private:
    QString path_;
};

// At the start of the program: removes the temporary downloads and installer's copies that
// earlier runs left in `packageFolder`; nothing when it is absent or not private.
void removePackageLeftovers(const QString& packageFolder);

// Writes all `length` bytes of `data` to `fd`, going on after interruptions; false on an error
// (errno tells which).
bool writeAll(int fd, const char* data, qint64 length);

}  // namespace nimbora
