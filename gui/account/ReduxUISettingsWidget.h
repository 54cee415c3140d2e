// The main window's "Settings" page: the user settings as check boxes, two combo boxes and the
// downloads folder on the tabs "General" and "Advanced". Every change is stored at once; there is
// no OK button. Three controls are more than settings: the start-at-login box keeps the desktop's
// autostart entry (AutostartEntry) in step with itself, the remember box keeps or forgets the
// remembered login, and the cache slider sizes the core's block cache (through Apply, or
// automatically while "ManageCache" is on). Each showing reloads the controls from the store, with
// their signals blocked, so that a refresh never writes.
//
// Threads: the GUI thread only.
#pragma once

#include <QString>
#include <QVariant>
#include <QWidget>
#include <memory>

#include "gui/account/AutostartEntry.h"
#include "gui/account/DiskManager.h"
#include "gui/shell/StoredLogin.h"

class QAbstractButton;
class QShowEvent;

namespace Ui {
class ReduxUISettingsWidget;
}

namespace nimbora {

struct ShellContext;

class ReduxUISettingsWidget : public QWidget {
    Q_OBJECT

  public:
    // `context` outlives the page. The page measures the free space for the cache once, here.
    explicit ReduxUISettingsWidget(const ShellContext& context, QWidget* parent = nullptr);
    ~ReduxUISettingsWidget() override;

    // The cache size in GiB that the page shows or last loaded.
    double cacheSizeGB() const { return cacheSizeGB_; }
    // The autostart entry the start-at-login box keeps.
    const AutostartEntry& autostartEntry() const { return autostart_; }

  public slots:
    // Stores every control under its key.
    void writeToSettings();
    // Loads every key, and the autostart entry, into its control without writing anything but
    // the defaults of absent keys.
    void updateView();
    // Creates or removes the autostart entry after the box.
    void changeStartupSettings();
    // The dock icon exists on no platform of this program: nothing to do.
    void changeDockIconSettings();
    // Lets the user choose the downloads folder.
    void onBrowseDownloadsPathButton();
    // Moves and labels the cache-size bubble over the slider's position `pos`.
    void onCacheSliderMoved(int pos = -1);
    // Puts the slider back to the stored cache size.
    void onCancelButtonClicked();
    // Stores the chosen cache size and hands it to the core.
    void onApplyButtonClicked();
    // Asks, then empties the block cache.
    void onClearCacheButtonClicked();
    void onHelpButtonClicked();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // Loads `key` into its control (`control`, or the combo box or path field of the key), storing
    // `defaultValue` when the key is absent or its value is out of the control's range.
    void readSetting(const QString& key, QAbstractButton* control, const QVariant& defaultValue);
    // Stores `control`'s state under `key` (`value` for the combo boxes and the path field).
    void writeSetting(const QString& key, QAbstractButton* control, const QVariant& value);
    void loadComboIndex(const QString& key, int defaultIndex);
    void rememberLoginChanged(bool checked);
    void applyAutomaticCacheSize();
    // The stored cache size, else the automatic one, stored.
    double storedOrAutomaticCacheSize();
    void setSliderToCacheSize();
    // Switches the controls that "DisableAllNotify", "ScanDownloads", "ManageCache" and
    // "PromptFolderType" govern.
    void showNotifyControls(bool disabled);
    void showDownloadsControls(bool enabled);
    void showCacheControls(bool managed);
    void showFolderTypeControls(bool prompted);
    void connectControls();

    std::unique_ptr<Ui::ReduxUISettingsWidget> ui_;
    const ShellContext& context_;
    // The free space at the moment the page was built: the slider's range and the automatic size.
    DiskManager diskManager_;
    StoredLogin storedLogin_;
    AutostartEntry autostart_;
    double cacheSizeGB_ = 0.0;
};

}  // namespace nimbora
