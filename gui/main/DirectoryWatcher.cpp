/*
 * Compares successive listings of the downloads folder and turns each new share-link file into a
 * question for the user. The timer drives scanDirectory, which stores the new listing first and
 * then emits deltaDownloadsPath for the new files; onDeltaDownloads runs inside that emit, reads
 * the file, checks its link and refuses it or asks. Both set asking_, which keeps timer ticks that
 * fire while a message is open from starting another scan.
 */
#include "gui/main/DirectoryWatcher.h"

#include <QDir>
#include <QFileInfo>
#include <QScopedValueRollback>
#include <QStandardPaths>

#include "gui/bridge/GuiLog.h"
#include "gui/main/ShareLinkFile.h"
#include "gui/shell/BackgroundCommands.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"

namespace nimbora {
namespace {

// Compared without the dot and case-sensitively: "Photos.nimbora" matches, "Photos.NIMBORA" does
// not.
constexpr char kShareLinkSuffix[] = "nimbora";
constexpr char kShareFolderIcon[] = ":reduxAssets/shareFolderIcon.png";

}  // namespace

DirectoryWatcher::DirectoryWatcher(const ShellContext& context, std::chrono::milliseconds scanInterval,
                                   QObject* parent)
    : DownloadsWatcher(parent), context_(context) {
    scanTimer_.setInterval(scanInterval);
    connect(&scanTimer_, &QTimer::timeout, this, &DirectoryWatcher::scanDirectory);
    // Direct, so that each emit returns only after its file was dealt with; a queued call would
    // run after scanDirectory had already reset asking_.
    connect(this, &DirectoryWatcher::deltaDownloadsPath, this, &DirectoryWatcher::onDeltaDownloads,
            Qt::DirectConnection);
}

void DirectoryWatcher::startWatching() {
    scanTimer_.start();
}

QString DirectoryWatcher::downloadsFolder() {
    const QString chosen = GuiSettings::readPath(QString::fromLatin1(NimboraConstants::kDownloadsPath));
    if (!chosen.isEmpty()) return chosen;
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

MessageRequest DirectoryWatcher::question(const QString& folderName) {
    MessageRequest question;
    question.iconPicture = QString::fromLatin1(kShareFolderIcon);
    question.text = tr("Would you like to add '%1' to Nimbora?").arg(folderName);
    question.buttons = QMessageBox::Yes | QMessageBox::No;
    return question;
}

MessageRequest DirectoryWatcher::refusal(const QString& fileName, const QString& host) {
    MessageRequest refusal;
    refusal.icon = QMessageBox::Warning;
    refusal.title = tr("Nimbora");
    refusal.text = tr("'%1' in your downloads folder is not a Nimbora share link, so no folder was added.")
                       .arg(fileName);
    refusal.informativeText =
        host.isEmpty() ? tr("Its link names no web site.") : tr("Its link points to '%1'.").arg(host);
    return refusal;
}

void DirectoryWatcher::scanDirectory() {
    // The open question's answer comes first; what this scan would find is new to the next one.
    if (asking_) return;
    // Returning here leaves listing_ as it was, so files that reach the same folder while the
    // setting is off are new to the first scan after it is on again.
    if (!GuiSettings::readsOne(QString::fromLatin1(NimboraConstants::kScanDownloads))) return;
    const QString folder = downloadsFolder();
    if (folder.isEmpty()) return;

    // Hidden files too: a link file whose name is only its suffix starts with a dot.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    QSet<QString> current;
    QStringList arrived;
    for (const QFileInfo& entry : entries) {
        const QString path = entry.absoluteFilePath();
        current.insert(path);
        if (entry.suffix() == QLatin1String(kShareLinkSuffix) && !listing_.contains(path))
            arrived.append(path);
    }
    // Before the first scan listedFolder_ holds no value, which compares unequal to any path, so
    // that scan counts as the first of its folder.
    const bool firstScanOfFolder = listedFolder_ != folder;
    listedFolder_ = folder;
    // Stored before any question, so a path counts as seen whatever becomes of it: with {a, b}
    // stored and {b, c} found, only c can be offered, and a is new again if it returns later.
    listing_ = std::move(current);
    if (firstScanOfFolder) return;

    const QScopedValueRollback<bool> asking(asking_, true);
    for (const QString& path : arrived) emit deltaDownloadsPath(path);
}

void DirectoryWatcher::onDeltaDownloads(const QString& path) {
    // Inside a scan this restores true, so the flag also holds between the questions of one batch;
    // on a direct call with nothing open it restores false.
    const QScopedValueRollback<bool> asking(asking_, true);
    const std::optional<QByteArray> content = readShareLinkFileHead(path);
    if (!content) {
        logInfo(LogCategory::Gui) << "DirectoryWatcher: skipping " << path
                                  << ": not a regular file, or unreadable";
        return;
    }
    const QString link = shareLinkOfContent(*content);
    const QFileInfo file(path);
    if (!isPortalShareLink(link)) {
        // The host only: the rest of the link may hold a key.
        const QString host = shareLinkHost(link);
        logWarning(LogCategory::Gui) << "DirectoryWatcher: refusing " << path
                                     << ": no share link of the portal (host \"" << host << "\")";
        context_.prompts.ask(refusal(file.fileName(), host));
        return;
    }
    // baseName() stops at the first dot, so "Photos.2024.nimbora" is asked about as "Photos".
    if (context_.prompts.ask(question(file.baseName())) != QMessageBox::Yes) return;
    logInfo(LogCategory::Gui) << "DirectoryWatcher: adding the shared folder of " << path;
    emit showUI(NimboraConstants::TabDownloads);
    startBackgroundCommand(context_.commands, QStringLiteral("-cloudifyThis"), {link});
}

std::unique_ptr<DownloadsWatcher> createDownloadsWatcher(const ShellContext& context) {
    return std::make_unique<DirectoryWatcher>(context);
}

}  // namespace nimbora
