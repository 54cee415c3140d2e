// The last check of the update package before the installer gets it, and the hand-over itself.
// The check opens the package without following a link, checks on the open file that it is a
// regular file of this user with the signed size, hashes it and compares with the signed record,
// then copies it to a new file of the private folder, hashing what it writes. The installer gets
// that copy, which no one else can change. A package that fails (or whose installer does not
// start) is deleted; a folder that is not private is left as it is: nothing is written to it.
//
// Threads: the GUI thread only.
#pragma once

#include <QString>
#include <optional>

#include "gui/updater/PackageDigests.h"
#include "gui/updater/PackageFolder.h"

namespace nimbora {

class Installer;

// The signed record's facts about the package.
struct SignedPackage {
    qint64 size = 0;
    QString md5;
    QString sha256;
};

// The digests of the package in `folder`, opened without following a link and checked on the
// open file to be a regular file of this user; nullopt, with `problem`, when it is not (`absent`
// tells an absent package apart).
std::optional<PackageDigests> digestPackage(const OpenPackageFolder& folder, QString* problem,
                                            bool* absent = nullptr);

// Whether the offered `version` is still newer than the `running` program's version (the check
// before the core stops); `problem` says why not.
bool offerStillNewer(const QString& version, const QString& running, QString* problem);

class UpdateHandOver {
  public:
    explicit UpdateHandOver(PackageFolder folder);

    // Checks the package and makes the installer's copy (an earlier copy of this object goes);
    // false, with `problem` for the user, when it fails.
    bool check(const SignedPackage& package, QString* problem);
    // Hands the copy made by the last check to `installer`; when it does not start, the package
    // and the copy are deleted and `problem` says why.
    bool start(Installer& installer, QString* problem);

    // The copy of the last successful check; empty before one.
    const QString& copyPath() const { return copyPath_; }

  private:
    // Deletes the package and the copy when the folder is still private.
    void discard();

    PackageFolder folder_;
    QString copyName_;
    QString copyPath_;
};

}  // namespace nimbora
