// The main window as the tray controller sees it: the window with its page framework (the folders,
// cloudify, share, settings and help pages) and the menu bar the tray controller hands it. The
// program's comes from ShellParts::framework; the GUI's tests hand out a recording one.
//
// Threads: the GUI thread only.
#pragma once

#include <QObject>

#include "gui/shell/NimboraConstants.h"

class QWidget;

namespace nimbora {

class MainFramework : public QObject {
    Q_OBJECT

  public:
    explicit MainFramework(QObject* parent = nullptr) : QObject(parent) {}
    ~MainFramework() override = default;

    // The top-level window (owned by this object); shown, raised, minimised and closed by the
    // tray controller.
    virtual QWidget* window() = 0;

    // Shows the page of `tab` (a NimboraConstants::TabID).
    virtual void setStackedWidget(int tab) = 0;
    // The next (true) or previous (false) page of the tab strip.
    virtual void switchTab(bool next) = 0;
    // The folders page's search field takes the keyboard focus.
    virtual void focusSearch() = 0;
    // The folders page's commands of the menu bar.
    virtual void createEmptyZededuviFolder() = 0;
    virtual void createEmptySyncFolder() = 0;
    virtual void createEmptyBackupFolder() = 0;
    virtual void addExistingFolder() = 0;
    virtual void onPasteAction() = 0;
    // The folders page refills the folder model from the core and rebuilds its rows; false,
    // doing nothing, when there is no folders page.
    virtual bool refreshFolders() = 0;

  public slots:
    // One folder's cloudify progress, for the page that shows it.
    virtual void onProgressInfo(NimboraConstants::ProgressInfo info) = 0;

  signals:
    // The window was shown (true) or hidden (false).
    void isVisible(bool visible);
};

}  // namespace nimbora
