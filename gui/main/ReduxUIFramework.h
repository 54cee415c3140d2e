// The main window's page framework: the tab strip beside a stack of the five pages (Add, Send,
// Folders, Settings, Help). It switches pages by tab id and cycles through them for the next- and
// previous-tab commands; turns folder and link drops of the pages into background commands, asking
// for the folder type first when the settings say so; opens or mounts a folder on a double click
// in the folder list; counts the folders in progress for the strip's bubble; and passes progress
// records on to the pages.
//
// Threads: the GUI thread only (the core's share-link signals arrive queued).
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>

#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"

class QStackedWidget;

namespace Ui {
class ReduxUIFramework;
}

namespace nimbora {

class FSModel;
class ReduxUICloudifyWidget;
class ReduxUIFoldersWidget;
class ReduxUIGetHelpWidget;
class ReduxUISettingsWidget;
class ReduxUIShareWidget;
class ReduxUITabHandler;

class ReduxUIFramework : public QWidget {
    Q_OBJECT

  public:
    // Stack indexes of the pages.
    enum Page : int { CloudifyPage = 0, SharePage = 1, FoldersPage = 2, SettingsPage = 3, HelpPage = 4 };

    // `context` outlives the framework. The folders page is current after construction.
    explicit ReduxUIFramework(const ShellContext& context, QWidget* parent = nullptr);
    ~ReduxUIFramework() override;

    // Wires the folder model (not owned; it outlives the framework) and the progress records to
    // the pages. A null model, or any call after the first model, does nothing.
    void setModel(FSModel* model);

    // The next (true) or previous (false) page in the strip's order, wrapping; nothing while a
    // tab id without a place in the cycle is current (1, 9, ...).
    void switchTab(bool forward);

    // The folders page's menu commands.
    void createEmptyZededuviFolder();
    void createEmptySyncFolder();
    void createEmptyBackupFolder();
    void addExistingFolder();
    void onPasteAction();
    void onRefreshAction();
    // The folders page's search field takes the keyboard focus.
    void focusSearch();

    // The tab id last shown.
    int currentTab() const { return currentTab_; }
    // The uuids of the folders whose latest record was started, running or paused, oldest first.
    const QStringList& activeFolders() const { return activeFolders_; }

    ReduxUITabHandler* tabHandler() const;
    QStackedWidget* stackedWidget() const;
    ReduxUICloudifyWidget* cloudifyPage() const { return cloudifyPage_; }
    ReduxUIShareWidget* sharePage() const { return sharePage_; }
    ReduxUIFoldersWidget* foldersPage() const { return foldersPage_; }
    ReduxUISettingsWidget* settingsPage() const { return settingsPage_; }
    ReduxUIGetHelpWidget* helpPage() const { return helpPage_; }

  signals:
    // A progress record of a folder that is not being sent.
    void progressInfo(NimboraConstants::ProgressInfo info);
    // A progress record of a folder that is being sent (state 2).
    void shareProgressInfo(NimboraConstants::ProgressInfo info);
    // The framework was shown (true), or hidden or closed (false).
    void isVisible(bool visible);

  public slots:
    void onProgressInfo(NimboraConstants::ProgressInfo info);
    // Shows the page of the tab id (a NimboraConstants::TabID) and marks its tab.
    void setStackedWidget(int tab);
    // A share link is being made: the share page.
    void onShareLinkSignal();
    // Opens the folder's mount point, or mounts a folder that is not mounted.
    void onFolderDoubleClicked(const QString& uuid);
    // Dropped folders become cloud folders of the type the settings give or the user chooses.
    void onFolderDropped(const QString& path);
    void onFoldersDropped(const QList<QString>& paths);
    // A dropped web link adds the shared folder behind it.
    void onLinkDropped(const QString& link);
    // One folder of the type (a NimboraConstants::FolderTypes value); an empty path starts
    // nothing. Shows the folders page.
    void onResponse(const QString& path, int type);
    void onShareLinkRequested();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void createPages();
    void connectPages();
    void showFoldersPage();
    // Starts one background command per path, for the folder type.
    void startFolders(const QStringList& paths, int type);

    const ShellContext& context_;
    std::unique_ptr<Ui::ReduxUIFramework> ui_;
    // The pages, children of the stack; deleted by the destructor.
    ReduxUICloudifyWidget* cloudifyPage_ = nullptr;
    ReduxUIShareWidget* sharePage_ = nullptr;
    ReduxUIFoldersWidget* foldersPage_ = nullptr;
    ReduxUISettingsWidget* settingsPage_ = nullptr;
    ReduxUIGetHelpWidget* helpPage_ = nullptr;
    QStringList activeFolders_;
    int currentTab_ = 0;
    FSModel* model_ = nullptr;  // not owned
};

}  // namespace nimbora
