/*
 * Loads the user settings into the page's controls and stores them again whenever one changes.
 * updateView() reads each key through readSetting() with the controls' signals blocked; a change
 * by the user runs writeToSettings(), which stores the whole page through writeSetting(). Both
 * switch the dependent controls on or off as they pass the governing keys. The cache size goes its
 * own way: the slider changes cacheSizeGB_, and Apply or the automatic sizing stores it and hands
 * it to the core. Each showing reloads everything and drops a slider move that was not applied.
 */
#include "gui/account/ReduxUISettingsWidget.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <vector>

#include "gui/account/RememberedLogin.h"
#include "gui/bridge/GuiLog.h"
#include "gui/shell/CacheSize.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "ui_ReduxUISettingsWidget.h"

namespace nimbora {
namespace {

namespace Keys = NimboraConstants;

using GuiSettings::key;

// The page's texts translate in the context of its form.
constexpr char kContext[] = "ReduxUISettingsWidget";
// The two pictures behind the cache size text: the light one while the user sets the size, the
// inactive one while it is managed automatically.
const QString kBubbleLight = QStringLiteral(":/images/cacheValueTooltipLight.png");
const QString kBubbleInactive = QStringLiteral(":/images/cacheValueTooltipInactive.png");

// The desktop's downloads folder (XDG_DOWNLOAD_DIR, named in the user's language), which the
// downloads watcher uses while the user has chosen none.
QString defaultDownloadsPath() {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

// A cache size in GiB as a slider position: truncated, within what an int holds.
int sliderPositionOf(double gib) {
    // NaN and infinity also become 1, because converting them to int is undefined. So 0.4 gives 1
    // and 37.9 gives 37.
    if (!std::isfinite(gib) || gib < 1.0) return 1;
    return static_cast<int>(std::min(gib, static_cast<double>(INT_MAX)));
}

}  // namespace

ReduxUISettingsWidget::ReduxUISettingsWidget(const ShellContext& context, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::ReduxUISettingsWidget>()),
      context_(context),
      diskManager_(context.core) {
    ui_->setupUi(this);
    ui_->tabWidget->setTabText(0, QStringLiteral("General"));
    ui_->tabWidget->setTabText(1, QStringLiteral("Advanced"));
    connect(ui_->helpButton, &QPushButton::clicked, this, &ReduxUISettingsWidget::onHelpButtonClicked);

    // The controls are filled before they are connected, and updateView() blocks their signals
    // besides, so building the page stores no more than the defaults of absent keys.
    updateView();
    connectControls();
    // These two boxes are hidden but still loaded and stored with the rest of the page.
    ui_->check_VideoOnStartup->hide();
    ui_->check_HideDockIcon->hide();
    ui_->miscellaneousGroupBox->setFixedHeight(170);

    // With tracking on, valueChanged comes during a drag too, so the bubble follows the handle and
    // not just its release.
    ui_->cacheSlider->setTracking(true);
    connect(ui_->cacheSlider, &QSlider::valueChanged, this, &ReduxUISettingsWidget::onCacheSliderMoved);
    connect(ui_->clearCacheButton, &QPushButton::clicked, this,
            &ReduxUISettingsWidget::onClearCacheButtonClicked);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &ReduxUISettingsWidget::onCancelButtonClicked);
    connect(ui_->applyButton, &QPushButton::clicked, this, &ReduxUISettingsWidget::onApplyButtonClicked);

    // The slider runs up to half of what the cache may take: the free space and what it holds now.
    const double usedGiB = static_cast<double>(context_.core.getDiskCacheSize()) / kBytesPerGiB;
    // With 100 GiB free and 20 GiB in the cache this is 60, so the slider runs from 1 to 60.
    // Counting the used part keeps a filled cache from shrinking its own range.
    const double upper = (diskManager_.getFreeSpaceGB() + usedGiB) * 0.5;
    ui_->cacheSlider->setRange(1, sliderPositionOf(upper));
    ui_->maxSizeLabel->setText(QString::asprintf("%.0f", upper) + QStringLiteral(" GB"));

    // This has to follow setRange(), which may move the slider into the new range and so let
    // onCacheSliderMoved() overwrite cacheSizeGB_.
    cacheSizeGB_ = storedOrAutomaticCacheSize();
    const int position = sliderPositionOf(cacheSizeGB_);
    ui_->cacheSlider->setValue(position);
    // setValue() emits nothing when the slider already stands at the position, so the bubble is
    // placed and labelled by a direct call. It also leaves cacheSizeGB_ in whole GiB: a stored
    // 37.9 becomes 37.
    onCacheSliderMoved(position);
}

ReduxUISettingsWidget::~ReduxUISettingsWidget() = default;

void ReduxUISettingsWidget::connectControls() {
    Ui::ReduxUISettingsWidget& ui = *ui_;
    // check_RunOnStartup is left out because its state lives in the autostart entry and not in the
    // settings; it has its own slot below. The signals' arguments are dropped, as
    // writeToSettings() reads the controls itself.
    for (QCheckBox* box : {ui.check_RememberLogin, ui.check_VideoOnStartup, ui.check_DontShowGettingStarted,
                           ui.check_DisableAllNotify, ui.check_DisableExitNotify, ui.check_HideSuggestions,
                           ui.check_DetectExternal, ui.check_ScanDownloads, ui.check_HideDockIcon,
                           ui.check_DisableIconAnimation, ui.check_ManageCache, ui.check_PromptFolderType,
                           ui.check_FolderActivation}) {
        connect(box, &QCheckBox::stateChanged, this, &ReduxUISettingsWidget::writeToSettings);
    }
    connect(ui.check_HideDockIcon, &QCheckBox::stateChanged, this,
            &ReduxUISettingsWidget::changeDockIconSettings);
    connect(ui.check_RunOnStartup, &QCheckBox::stateChanged, this,
            &ReduxUISettingsWidget::changeStartupSettings);
    connect(ui.check_UploadStatusNotify, &QComboBox::currentIndexChanged, this,
            &ReduxUISettingsWidget::writeToSettings);
    connect(ui.check_FolderType, &QComboBox::currentIndexChanged, this,
            &ReduxUISettingsWidget::writeToSettings);
    // textChanged also comes for setText(), which is how a folder picked with the browse button
    // gets stored.
    connect(ui.downloadsPathInput, &QLineEdit::textChanged, this, &ReduxUISettingsWidget::writeToSettings);
    connect(ui.browseDownloadsPathButton, &QPushButton::clicked, this,
            &ReduxUISettingsWidget::onBrowseDownloadsPathButton);
}

void ReduxUISettingsWidget::updateView() {
    Ui::ReduxUISettingsWidget& ui = *ui_;
    // Loading a value into a control must not store the page again: another window may have
    // changed a setting since the last write.
    std::vector<QSignalBlocker> blockers;
    // Each control that the calls below may change has to be in this list; one left out would run
    // writeToSettings() in the middle of loading, while later controls still show old values.
    for (QWidget* control : std::initializer_list<QWidget*>{
             ui.check_RememberLogin, ui.check_RunOnStartup, ui.check_VideoOnStartup,
             ui.check_DontShowGettingStarted, ui.check_DisableAllNotify, ui.check_UploadStatusNotify,
             ui.check_DisableExitNotify, ui.check_HideSuggestions, ui.check_DetectExternal,
             ui.check_ScanDownloads, ui.downloadsPathInput, ui.check_HideDockIcon,
             ui.check_DisableIconAnimation, ui.check_ManageCache, ui.check_PromptFolderType,
             ui.check_FolderType, ui.check_FolderActivation}) {
        // Growing the vector moves the blockers, and a moved-from blocker no longer unblocks
        // anything. The signals come back when the vector goes out of scope at the end of the
        // method.
        blockers.emplace_back(control);
    }
    // No default is given because the branch for this key ignores it and stores nothing when the
    // key is absent.
    readSetting(key(Keys::kRememberLogin), ui.check_RememberLogin, {});
    readSetting(key(Keys::kVideoOnStartup), ui.check_VideoOnStartup, 0);
    readSetting(key(Keys::kDisableAllNotify), ui.check_DisableAllNotify, 0);
    // The combo boxes and the path field pass no button; readSetting() finds their control from
    // the key.
    readSetting(key(Keys::kUploadStatusNotify), nullptr, 0);
    readSetting(key(Keys::kDisableExitNotify), ui.check_DisableExitNotify, 0);
    readSetting(key(Keys::kHideSuggestions), ui.check_HideSuggestions, 0);
    readSetting(key(Keys::kDetectExternal), ui.check_DetectExternal, 1);
    readSetting(key(Keys::kScanDownloads), ui.check_ScanDownloads, 1);
    readSetting(key(Keys::kManageCache), ui.check_ManageCache, 1);
    readSetting(key(Keys::kHideDockIcon), ui.check_HideDockIcon, 0);
    readSetting(key(Keys::kPromptFolderType), ui.check_PromptFolderType, 1);
    readSetting(key(Keys::kFolderType), nullptr, 0);
    readSetting(key(Keys::kFolderActivation), ui.check_FolderActivation, 1);
    readSetting(key(Keys::kDisableIconAnim), ui.check_DisableIconAnimation, 0);
    readSetting(key(Keys::kDontShowGettingStarted), ui.check_DontShowGettingStarted, 1);
    readSetting(key(Keys::kDownloadsPath), nullptr, defaultDownloadsPath());
    // The box shows whether the autostart entry exists now, so an entry removed outside the
    // program unticks it at the next load.
    ui.check_RunOnStartup->setChecked(autostart_.isPresent());
}

void ReduxUISettingsWidget::readSetting(const QString& name, QAbstractButton* control,
                                        const QVariant& defaultValue) {
    // The keys with special handling return early. The path and combo keys must do so, since their
    // `control` is null and the general part below uses it.
    if (name == QLatin1String(Keys::kDownloadsPath)) {
        // Only a folder the user chose is stored; the default stays the desktop's.
        ui_->downloadsPathInput->setText(GuiSettings::contains(name) ? GuiSettings::readPath(name)
                                                                     : defaultValue.toString());
        return;
    }
    if (name == QLatin1String(Keys::kUploadStatusNotify) || name == QLatin1String(Keys::kFolderType)) {
        loadComboIndex(name, defaultValue.toInt());
        return;
    }
    if (name == QLatin1String(Keys::kRememberLogin)) {
        // The label depends on the kind of login, so it is set anew at each load and follows a
        // change of user.
        control->setText(context_.core.isSocialUser()
                             ? QCoreApplication::translate(kContext, "Remember Social Login Info")
                             : QCoreApplication::translate(kContext, "Remember Login Info"));
        control->setChecked(GuiSettings::readsOne(name));
        return;
    }
    // Once the default is stored, the reads below find a value. An absent ManageCache, for
    // instance, is written as 1, the box is ticked and the manual cache controls are switched off.
    if (!GuiSettings::contains(name)) GuiSettings::writeInt(name, defaultValue.toInt());
    control->setChecked(GuiSettings::readsOne(name));
    // The signals are blocked during loading, so ticking a box does not reach the dependent
    // controls; they are switched here directly.
    if (name == QLatin1String(Keys::kDisableAllNotify)) {
        showNotifyControls(GuiSettings::readsOne(name));
    } else if (name == QLatin1String(Keys::kScanDownloads)) {
        showDownloadsControls(!GuiSettings::readsZero(name));
    } else if (name == QLatin1String(Keys::kManageCache)) {
        const bool managed = GuiSettings::readsOne(name);
        showCacheControls(managed);
        // showCacheControls() does not touch the Apply button, so it is set separately.
        ui_->applyButton->setEnabled(!managed);
    } else if (name == QLatin1String(Keys::kPromptFolderType)) {
        showFolderTypeControls(GuiSettings::readsOne(name));
    }
}

void ReduxUISettingsWidget::loadComboIndex(const QString& name, int defaultIndex) {
    QComboBox* const combo =
        name == QLatin1String(Keys::kFolderType) ? ui_->check_FolderType : ui_->check_UploadStatusNotify;
    const std::optional<int> stored = GuiSettings::readInt(name);
    // Valid indexes run from 0 to count() - 1: with three items a stored 2 is selected, while 3 or
    // -1 gives way to the default, which then replaces it in the settings.
    if (stored && *stored >= 0 && *stored < combo->count()) {
        combo->setCurrentIndex(*stored);
        return;
    }
    // An index no item has reads as absent.
    combo->setCurrentIndex(defaultIndex);
    GuiSettings::writeInt(name, defaultIndex);
}

// Runs for a change of any connected control and goes through all keys, so whatever writeSetting()
// does besides storing must bear being repeated when its own control has not changed.
void ReduxUISettingsWidget::writeToSettings() {
    Ui::ReduxUISettingsWidget& ui = *ui_;
    writeSetting(key(Keys::kRememberLogin), ui.check_RememberLogin, {});
    writeSetting(key(Keys::kVideoOnStartup), ui.check_VideoOnStartup, {});
    writeSetting(key(Keys::kDisableAllNotify), ui.check_DisableAllNotify, {});
    writeSetting(key(Keys::kUploadStatusNotify), nullptr, ui.check_UploadStatusNotify->currentIndex());
    writeSetting(key(Keys::kDisableExitNotify), ui.check_DisableExitNotify, {});
    writeSetting(key(Keys::kHideSuggestions), ui.check_HideSuggestions, {});
    writeSetting(key(Keys::kDetectExternal), ui.check_DetectExternal, {});
    writeSetting(key(Keys::kScanDownloads), ui.check_ScanDownloads, {});
    writeSetting(key(Keys::kManageCache), ui.check_ManageCache, {});
    writeSetting(key(Keys::kHideDockIcon), ui.check_HideDockIcon, {});
    writeSetting(key(Keys::kPromptFolderType), ui.check_PromptFolderType, {});
    writeSetting(key(Keys::kFolderType), nullptr, ui.check_FolderType->currentIndex());
    writeSetting(key(Keys::kFolderActivation), ui.check_FolderActivation, {});
    writeSetting(key(Keys::kDisableIconAnim), ui.check_DisableIconAnimation, {});
    writeSetting(key(Keys::kDontShowGettingStarted), ui.check_DontShowGettingStarted, {});
    writeSetting(key(Keys::kDownloadsPath), nullptr, ui.downloadsPathInput->text());
}

void ReduxUISettingsWidget::writeSetting(const QString& name, QAbstractButton* control,
                                         const QVariant& value) {
    if (name == QLatin1String(Keys::kDownloadsPath)) {
        // While no folder is stored and the field shows the desktop's, nothing is written, so the
        // page goes on following the desktop's folder. Once the key exists each text is stored,
        // the default's too.
        if (GuiSettings::contains(name) || value.toString() != defaultDownloadsPath())
            GuiSettings::writePath(name, value.toString());
        return;
    }
    if (name == QLatin1String(Keys::kUploadStatusNotify) || name == QLatin1String(Keys::kFolderType)) {
        GuiSettings::writeInt(name, value.toInt());
        return;
    }
    // From here on `control` must not be null; the keys that pass none have returned above.
    const bool checked = control->isChecked();
    // This key leaves before the general write because rememberLoginChanged() has to compare the
    // old value with the new one and stores it itself.
    if (name == QLatin1String(Keys::kRememberLogin)) {
        rememberLoginChanged(checked);
        return;
    }
    GuiSettings::writeInt(name, checked ? 1 : 0);
    if (name == QLatin1String(Keys::kDisableAllNotify)) {
        showNotifyControls(checked);
    } else if (name == QLatin1String(Keys::kScanDownloads)) {
        showDownloadsControls(checked);
    } else if (name == QLatin1String(Keys::kManageCache)) {
        showCacheControls(checked);
        // This runs at each store of the page while the box is ticked, not just when it becomes
        // ticked.
        if (checked) applyAutomaticCacheSize();
    } else if (name == QLatin1String(Keys::kPromptFolderType)) {
        showFolderTypeControls(checked);
    }
}

void ReduxUISettingsWidget::rememberLoginChanged(bool checked) {
    const QString name = key(Keys::kRememberLogin);
    // The old value must be read before the write below, or no change could be seen.
    const bool remembering = GuiSettings::readsOne(name);
    // The write has to come before keep(), which reads the setting again and removes the login
    // unless it is 1.
    GuiSettings::writeInt(name, checked ? 1 : 0);
    // Only a change of the box keeps or forgets the login, not every other setting stored with it.
    if (checked && !remembering) {
        if (!RememberedLogin::keep(storedLogin_, context_.core.getLoginInfo())) {
            logWarning(LogCategory::Gui) << "ReduxUISettingsWidget: this run's login could not be remembered";
        }
    } else if (!checked && remembering) {
        if (!RememberedLogin::forget(storedLogin_)) {
            logWarning(LogCategory::Gui)
                << "ReduxUISettingsWidget: the keyring did not answer; a login it holds may remain";
        }
    }
}

void ReduxUISettingsWidget::applyAutomaticCacheSize() {
    cacheSizeGB_ = automaticCacheSizeGiB(diskManager_.freeBytesAvailable());
    // The core and the settings get the exact size before the slider moves. Moving it runs
    // onCacheSliderMoved(), which cuts cacheSizeGB_ to the whole position: 37.6 is stored and
    // sent, then 37 stays in the member.
    context_.core.setDiskCacheSize(cacheSizeBytes(cacheSizeGB_));
    GuiSettings::writeDouble(key(Keys::kCacheSize), cacheSizeGB_);
    ui_->cacheSlider->setValue(sliderPositionOf(cacheSizeGB_));
    ui_->currentCacheBGLabel->setPixmap(QPixmap(kBubbleInactive));
}

// The core is not told of the size here; the result is for the page, and an automatic size is
// stored so that the next call finds it.
double ReduxUISettingsWidget::storedOrAutomaticCacheSize() {
    if (const std::optional<double> stored = readStoredCacheSizeGiB()) return *stored;
    const double gib = automaticCacheSizeGiB(diskManager_.freeBytesAvailable());
    GuiSettings::writeDouble(key(Keys::kCacheSize), gib);
    return gib;
}

// The argument is the state of the "disable" box, hence the negation. The controls are greyed out
// but keep their values, which are still stored.
void ReduxUISettingsWidget::showNotifyControls(bool disabled) {
    ui_->check_UploadStatusNotify->setEnabled(!disabled);
    ui_->notifyMeLabel->setEnabled(!disabled);
    ui_->check_DisableExitNotify->setEnabled(!disabled);
}

void ReduxUISettingsWidget::showDownloadsControls(bool enabled) {
    ui_->downloadsPathLabel->setEnabled(enabled);
    ui_->downloadsPathInput->setEnabled(enabled);
    ui_->browseDownloadsPathButton->setEnabled(enabled);
}

void ReduxUISettingsWidget::showCacheControls(bool managed) {
    // The Apply button is not in this list: readSetting() and the cache slots decide about it.
    for (QWidget* control :
         std::initializer_list<QWidget*>{ui_->cancelButton, ui_->clearCacheButton, ui_->cacheSlider,
                                         ui_->setCacheSizeLabel, ui_->minSizeLabel, ui_->maxSizeLabel}) {
        control->setEnabled(!managed);
    }
    ui_->currentCacheBGLabel->setPixmap(QPixmap(managed ? kBubbleInactive : kBubbleLight));
}

void ReduxUISettingsWidget::showFolderTypeControls(bool prompted) {
    // The folder type can be chosen here while the prompt is off; with the prompt on, the choice
    // is kept but greyed out.
    ui_->folderTypeLabel->setEnabled(!prompted);
    ui_->check_FolderType->setEnabled(!prompted);
}

void ReduxUISettingsWidget::changeStartupSettings() {
    QCheckBox* const box = ui_->check_RunOnStartup;
    // When the entry could not be created or removed, the box goes back to the real state. Without
    // the blocker that setChecked() would call this slot again.
    if (!autostart_.setPresent(box->isChecked())) {
        // The box shows what the desktop will do.
        const QSignalBlocker blocker(box);
        box->setChecked(autostart_.isPresent());
    }
}

void ReduxUISettingsWidget::changeDockIconSettings() {}

void ReduxUISettingsWidget::onBrowseDownloadsPathButton() {
    FileRequest request;
    request.parent = this;
    request.mode = FileRequest::Mode::ExistingFolder;
    request.caption = QCoreApplication::translate(kContext, "Select a New Downloads Folder");
    // The dialog starts at the desktop's folder even when the field names another one.
    request.folder = defaultDownloadsPath();
    request.options = QFileDialog::ShowDirsOnly;
    const QStringList chosen = context_.prompts.choosePaths(request);
    // A dismissed dialog leaves the field, and so the stored folder, as it was.
    if (chosen.isEmpty() || chosen.first().isEmpty()) return;
    // The field's change stores the page.
    ui_->downloadsPathInput->setText(chosen.first());
}

void ReduxUISettingsWidget::onCacheSliderMoved(int pos) {
    // A negative position, the default argument, stands for the slider's present value.
    if (pos < 0) pos = ui_->cacheSlider->value();
    const double sliderWidth = ui_->cacheSlider->width();
    const double bubbleWidth = ui_->currentCacheBGLabel->width();
    const double half = diskManager_.getFreeSpaceGB() * 0.5;
    // Without free space the bubble stands at the slider's start.
    const double fraction = half > 0.0 ? pos / half : 0.0;
    // For example, 100 GiB free gives a half of 50, and position 25 a fraction of 0.5. With a
    // slider 400 wide and a bubble 60 wide, x is (200 + 32 - 30) * 0.9368 + 10, about 199.
    double x = (fraction * sliderWidth + 32 - bubbleWidth * 0.5) * 0.9368421052631579 + 10;
    // Where the bubble would leave its box altogether, it stays at the box's edge.
    x = std::clamp(x, -bubbleWidth, static_cast<double>(ui_->cacheGroupBox->width()));
    const int left = static_cast<int>(x);
    ui_->currentCacheBGLabel->move(left, 86);
    ui_->currentCacheTextLabel->move(left, 85);
    ui_->currentCacheTextLabel->setText(QString::number(pos) + QStringLiteral(" GB"));
    // The new size is just a proposal until Apply stores it; Cancel or the next showing replaces
    // it with the stored one.
    cacheSizeGB_ = pos;
    // Moves made by the code light the button as well, so a caller that wants it off must switch
    // it off after setValue().
    ui_->applyButton->setEnabled(!ui_->check_ManageCache->isChecked());
}

void ReduxUISettingsWidget::onCancelButtonClicked() {
    cacheSizeGB_ = storedOrAutomaticCacheSize();
    ui_->cacheSlider->setValue(sliderPositionOf(cacheSizeGB_));
    // This must stay last, because the setValue() above may have enabled the button through
    // onCacheSliderMoved().
    ui_->applyButton->setEnabled(false);
}

void ReduxUISettingsWidget::onApplyButtonClicked() {
    GuiSettings::writeDouble(key(Keys::kCacheSize), cacheSizeGB_);
    context_.core.setDiskCacheSize(cacheSizeBytes(cacheSizeGB_));
    // The size shown is now the stored one, so there is nothing to apply until the slider moves
    // again.
    ui_->applyButton->setEnabled(false);
}

void ReduxUISettingsWidget::onClearCacheButtonClicked() {
    MessageRequest request;
    request.icon = QMessageBox::Warning;
    request.title = QString::fromLatin1(Keys::kProductName);
    request.text =
        QCoreApplication::translate(kContext, "You are about to clear the cache used by Nimbora! Continue?");
    request.buttons = QMessageBox::Yes | QMessageBox::Cancel;
    // Cancel is the default so that a hasty Enter does not empty the cache; any answer but Yes
    // leaves it alone.
    request.defaultButton = QMessageBox::Cancel;
    if (context_.prompts.ask(request) == QMessageBox::Yes) context_.core.clearDiskCache();
}

void ReduxUISettingsWidget::onHelpButtonClicked() {
    MessageRequest request;
    request.icon = QMessageBox::Question;
    request.title = QString::fromLatin1(Keys::kProductName);
    request.text = QCoreApplication::translate(kContext, "Hover over each option to see its explanation!");
    // The address is appended outside the translated sentence, so a translation cannot change it.
    request.informativeText =
        QCoreApplication::translate(kContext, "If you still have questions, please refer to ") +
        Keys::webAddress(Keys::kSupportSite).toString();
    request.buttons = QMessageBox::Ok;
    request.defaultButton = QMessageBox::Ok;
    context_.prompts.ask(request);
}

void ReduxUISettingsWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateView();
    // Follows updateView(), which enables Apply when the cache is not managed; this switches it
    // off again and puts the slider back to the stored size.
    onCancelButtonClicked();
}

}  // namespace nimbora
