// The main window as the tray controller sees it (MainFramework): the page framework inside the
// main window, made by createMainFramework, the program's ShellParts::framework.
//
// Threads: the GUI thread only.
#pragma once

#include <QPointer>
#include <memory>

#include "gui/main/ReduxUIFramework.h"
#include "gui/shell/MainFramework.h"
#include "gui/shell/ShellParts.h"

class QMenuBar;

namespace nimbora {

class FSModel;
class ReduxUIMainWindow;

class MainWindowFramework : public MainFramework {
    Q_OBJECT

  public:
    // `context` and `model` outlive this object; the window takes over `menuBar`.
    MainWindowFramework(const ShellContext& context, FSModel& model, QMenuBar* menuBar);
    // Deletes the framework, then the window.
    ~MainWindowFramework() override;

    QWidget* window() override;
    void setStackedWidget(int tab) override;
    void switchTab(bool next) override;
    void focusSearch() override;
    void createEmptyZededuviFolder() override;
    void createEmptySyncFolder() override;
    void createEmptyBackupFolder() override;
    void addExistingFolder() override;
    void onPasteAction() override;
    bool refreshFolders() override;

    ReduxUIFramework* framework() const { return framework_; }

  public slots:
    void onProgressInfo(NimboraConstants::ProgressInfo info) override;

  private:
    QPointer<ReduxUIFramework> framework_;  // a child of the window
    std::unique_ptr<ReduxUIMainWindow> window_;
};

// ShellParts::framework of the program.
std::unique_ptr<MainFramework> createMainFramework(const ShellContext& context, FSModel& model,
                                                   QMenuBar* menuBar);

}  // namespace nimbora
