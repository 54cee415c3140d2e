// The system's package manager as the installer of a checked update package, asked for the
// administrator's consent: "/usr/bin/pkexec /usr/bin/apt-get install -y <copy>", started detached
// so that it outlives the program. apt installs the package as an upgrade or a new install, never
// as a downgrade; nothing of the package runs but through apt.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "gui/updater/Installer.h"

namespace nimbora {

// Starts `program` with `arguments` as a detached process; false when it could not start.
using StartDetachedProcess = std::function<bool(const QString& program, const QStringList& arguments)>;

class AptInstaller : public Installer {
  public:
    static constexpr char kProgram[] = "/usr/bin/pkexec";
    static constexpr char kPackageManager[] = "/usr/bin/apt-get";

    // `startProcess` empty: QProcess::startDetached in the root folder.
    explicit AptInstaller(StartDetachedProcess startProcess = {});

    bool start(const QString& packageCopy, QString* problem) override;

    // The arguments given to kProgram for `packageCopy`.
    static QStringList arguments(const QString& packageCopy);

  private:
    StartDetachedProcess startProcess_;
};

}  // namespace nimbora
