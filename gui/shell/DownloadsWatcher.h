// The watcher of the downloads folder as the tray controller sees it: it finds share-link files
// that arrive there and asks for the main window. The program's comes from
// ShellParts::downloadsWatcher.
//
// Threads: the GUI thread only; the signal is emitted there.
#pragma once

#include <QObject>

namespace nimbora {

class DownloadsWatcher : public QObject {
    Q_OBJECT

  public:
    explicit DownloadsWatcher(QObject* parent = nullptr) : QObject(parent) {}
    ~DownloadsWatcher() override = default;

    virtual void startWatching() = 0;

  signals:
    // Show the main window at `tab` (a NimboraConstants::TabID).
    void showUI(int tab);
};

}  // namespace nimbora
