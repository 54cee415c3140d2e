/*
 * Builds the command line that installs a package and starts it through a replaceable function.
 * start refuses a relative path, logs the command and reports only whether the process could be
 * launched, not how the installation ended.
 */
#include "gui/updater/AptInstaller.h"

#include <QDir>
#include <QProcess>

#include "gui/bridge/GuiLog.h"

namespace nimbora {

// An empty function is replaced here, so start can call startProcess_ without checking it.
AptInstaller::AptInstaller(StartDetachedProcess startProcess) : startProcess_(std::move(startProcess)) {
    if (!startProcess_) {
        startProcess_ = [](const QString& program, const QStringList& arguments) {
            return QProcess::startDetached(program, arguments, QDir::rootPath());
        };
    }
}

// "-y" answers apt's own questions, as the detached process has no one to type a reply.
QStringList AptInstaller::arguments(const QString& packageCopy) {
    return {QString::fromLatin1(kPackageManager), QStringLiteral("install"), QStringLiteral("-y"),
            packageCopy};
}

// Both failures write to `problem`, which must not be null; success leaves it alone.
bool AptInstaller::start(const QString& packageCopy, QString* problem) {
    // apt takes a word as a package name unless it holds a "/": the copy's path is absolute.
    if (!QDir::isAbsolutePath(packageCopy)) {
        *problem = QStringLiteral("The update package %1 has no absolute path.").arg(packageCopy);
        return false;
    }
    const QStringList args = arguments(packageCopy);
    logInfo(LogCategory::Gui) << "AptInstaller: starting " << kProgram << " " << args.join(QLatin1Char(' '));
    if (!startProcess_(QString::fromLatin1(kProgram), args)) {
        *problem =
            QStringLiteral("The installer (%1) could not be started.").arg(QString::fromLatin1(kProgram));
        logWarning(LogCategory::Gui) << "AptInstaller: " << *problem;
        return false;
    }
    return true;
}

}  // namespace nimbora
