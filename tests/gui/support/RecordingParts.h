// ShellParts for the GUI's tests whose windows, watchers and updater record, in one log, every
// request the tray controller makes of them, and whose browser records the pages it is asked to
// open. Each entry can be emptied (parts.framework = nullptr) to stand for a build without it.
//
// Log lines: "login.create", "login.tryAutoLogin", "login.showPage(0)", "login.closeWindow",
// "framework.create", "framework.setStackedWidget(3)", "framework.focusSearch", ...,
// "aboutBox.create", "gettingStarted.create", "updater.create",
// "updater.startListeningForUpdates(false, 7200000)", "downloads.create", "downloads.startWatching".
//
// Threads: the GUI thread only.
#pragma once

#include <QList>
#include <QMenuBar>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <memory>

#include "gui/shell/ShellParts.h"

namespace nimbora::test {

class RecordingParts;

class RecordingLoginWindow : public LoginWindow {
    Q_OBJECT

  public:
    explicit RecordingLoginWindow(RecordingParts& parts) : parts_(parts) {}
    bool tryAutoLogin() override;
    void showPage(int page) override;
    void closeWindow() override;

    // The outcome of a sign-in, as the account window tells it.
    void succeed() { emit loginStatus(true); }
    void fail() {
        emit loginAttemptSignal(true);
        emit loginStatus(false);
    }
    void attempt() { emit loginAttemptSignal(false); }

  private:
    RecordingParts& parts_;
};

class RecordingFramework : public MainFramework {
    Q_OBJECT

  public:
    RecordingFramework(RecordingParts& parts, QMenuBar* menuBar);
    ~RecordingFramework() override;

    QWidget* window() override { return window_.get(); }
    void setStackedWidget(int tab) override;
    void switchTab(bool next) override;
    void focusSearch() override;
    void createEmptyZededuviFolder() override;
    void createEmptySyncFolder() override;
    void createEmptyBackupFolder() override;
    void addExistingFolder() override;
    void onPasteAction() override;
    bool refreshFolders() override;

    // The progress reports received, in order.
    const QList<NimboraConstants::ProgressInfo>& progress() const { return progress_; }
    QMenuBar* menuBar() const { return menuBar_; }

  public slots:
    void onProgressInfo(NimboraConstants::ProgressInfo info) override { progress_.append(info); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    RecordingParts& parts_;
    std::unique_ptr<QWidget> window_;
    QPointer<QMenuBar> menuBar_;
    QList<NimboraConstants::ProgressInfo> progress_;
};

class ScriptedUpdater : public UpdaterApi {
    Q_OBJECT

  public:
    explicit ScriptedUpdater(RecordingParts& parts) : parts_(parts) {}

    void startListeningForUpdates(bool explicitCheck, int intervalMs) override;
    QString offeredVersion() const override { return offered_; }
    bool checkPackage(QString* problem) override;
    bool startInstaller(QString* problem) override;

    // A release on offer: offeredVersion answers `version` and updateAvailableSignal follows.
    void offer(const QString& version) {
        offered_ = version;
        emit updateAvailableSignal();
    }
    void requestInstall() { emit installUpdateSignal(); }

    // What checkPackage and startInstaller answer; an empty problem: success.
    QString packageProblem;
    QString installerProblem;

  private:
    RecordingParts& parts_;
    QString offered_;
};

class RecordingDownloadsWatcher : public DownloadsWatcher {
    Q_OBJECT

  public:
    explicit RecordingDownloadsWatcher(RecordingParts& parts) : parts_(parts) {}
    void startWatching() override;
    void askForWindow(int tab) { emit showUI(tab); }

  private:
    RecordingParts& parts_;
};

class RecordingParts {
  public:
    // Fills every entry of `parts` except core, prompts and trayIcon, which the test sets.
    RecordingParts();
    RecordingParts(const RecordingParts&) = delete;
    RecordingParts& operator=(const RecordingParts&) = delete;

    ShellParts parts;

    // Every request, in order; cleared by takeLog.
    QStringList log;
    QStringList takeLog();
    // The pages opened in the browser, in order.
    QList<QUrl> openedUrls;

    // What tryAutoLogin answers (true: a sign-in starts, nothing is shown).
    bool autoLoginStarts = true;

    // The parts made so far; null until made, and again once the tray controller deleted them.
    QPointer<RecordingLoginWindow> loginWindow;
    QPointer<RecordingFramework> framework;
    QPointer<QWidget> aboutBox;
    QPointer<QWidget> gettingStarted;
    QPointer<ScriptedUpdater> updater;
    QPointer<RecordingDownloadsWatcher> downloadsWatcher;
};

}  // namespace nimbora::test
