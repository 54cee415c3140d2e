// The program's downloads watcher (ShellParts::downloadsWatcher): while the setting ScanDownloads
// is 1, it lists the downloads folder every two seconds and offers each share-link file
// (ShareLinkFile.h) that arrived since the previous scan. On Yes it asks for the main window
// (showUI with TabDownloads) and adds the link's folder through the "-cloudifyThis" background
// command.
//
// The first scan of a folder (at start, and after DownloadsPath names another folder) only
// records what is there; every later new link file is offered once. A link that is not a share
// link of the portal host is refused with a message; an unreadable file is skipped. While a
// question is open, scans are skipped, so that nothing is asked twice and no questions stack: the
// files they would have found are new to the first scan after it. Several link files found by one
// scan are asked one after another, in name order.
//
// Threads: the GUI thread only (the timer, the scans and the questions).
#pragma once

#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>

#include "gui/shell/DownloadsWatcher.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/UserPrompts.h"

namespace nimbora {

class DirectoryWatcher : public DownloadsWatcher {
    Q_OBJECT

  public:
    static constexpr std::chrono::milliseconds kScanInterval{2000};

    // `context` outlives this object.
    explicit DirectoryWatcher(const ShellContext& context,
                              std::chrono::milliseconds scanInterval = kScanInterval,
                              QObject* parent = nullptr);

    // Starts the repeating scan timer; the first scan comes one interval later.
    void startWatching() override;

    // DownloadsPath when it is set and not empty, else the desktop's download folder.
    static QString downloadsFolder();
    // The question for the shared folder `folderName` (the link file's base name).
    static MessageRequest question(const QString& folderName);
    // The message for the link file `fileName` whose link is no share link of the portal; `host`
    // is the link's host (may be empty).
    static MessageRequest refusal(const QString& fileName, const QString& host);

  signals:
    // A link file that is new since the previous scan, by its absolute path.
    void deltaDownloadsPath(const QString& path);

  public slots:
    // One scan: nothing while ScanDownloads is not 1 or a question of this watcher is open.
    void scanDirectory();
    // Offers the link file at `path`: refused, skipped, or asked and, on Yes, added.
    void onDeltaDownloads(const QString& path);

  private:
    const ShellContext& context_;
    QTimer scanTimer_;
    // The folder of the previous scan (none before the first) and its files' absolute paths then.
    std::optional<QString> listedFolder_;
    QSet<QString> listing_;
    bool asking_ = false;  // a question or message of this watcher is open
};

// ShellParts::downloadsWatcher of the program.
std::unique_ptr<DownloadsWatcher> createDownloadsWatcher(const ShellContext& context);

}  // namespace nimbora
