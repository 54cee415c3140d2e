/*
 * Turns drops, clicks and suggestion buttons into signals carrying a path or link, and shows the
 * overall progress of running uploads. Drops are relayed straight from the drop area, while chosen
 * and suggested folders pass through two helpers that end in the same folderDropped signal.
 * Progress messages maintain a map by folder uuid, and whether that map is empty decides if the
 * instruction or the progress bar is visible. The help button toggles an overlay whose close
 * signal restores the button and the drop area.
 */
#include "gui/main/ReduxUICloudifyWidget.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QShowEvent>
#include <QStandardPaths>
#include <cmath>

#include "gui/main/RxUIDialogStack.h"
#include "gui/main/RxUIDropArea.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/UserPrompts.h"
#include "ui_ReduxUICloudifyWidget.h"

namespace nimbora {
namespace {

// These two texts are also compared in onDropWidgetUnhover(), so the label must be set from the
// same constants.
const QString kIdleInstruction = QStringLiteral("Drag & Drop a folder to add to Nimbora!");
const QString kHoverInstruction = QStringLiteral("Click to open Explorer");

// The desktop's folder of `location`, or `fallbackName` under the home folder when the desktop
// names none or has turned it off (pointed it at the home folder itself): a suggestion never
// offers the whole home folder.
QString suggestedFolder(QStandardPaths::StandardLocation location, const QString& fallbackName) {
    const QString home = QDir::homePath();
    const QString folder = QStandardPaths::writableLocation(location);
    // Comparing as QDir objects makes "/home/u/" equal to "/home/u", which a plain string
    // comparison would miss. With the home folder "/home/u" and a music folder set to "/home/u/",
    // the result is "/home/u/Music". Whether that folder exists is left to cloudifySuggestion().
    if (folder.isEmpty() || QDir(folder) == QDir(home)) return home + QLatin1Char('/') + fallbackName;
    return folder;
}

// Where removable drives are mounted for this user, else the home folder.
QString externalDrivesFolder() {
    const QString user = qEnvironmentVariable("USER");
    // Without this test an unset USER would leave the bare root "/run/media/", which could then be
    // offered as if it were the user's own folder.
    if (!user.isEmpty()) {
        for (const QString& root : {QStringLiteral("/run/media/"), QStringLiteral("/media/")}) {
            // The first existing folder wins, so "/run/media/u" goes before "/media/u". Only the
            // folder itself is tested, not whether a drive is mounted in it.
            if (QFileInfo(root + user).isDir()) return root + user;
        }
    }
    return QDir::homePath();
}

}  // namespace

ReduxUICloudifyWidget::ReduxUICloudifyWidget(const ShellContext& context, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::ReduxUICloudifyWidget>()), context_(context) {
    // setupUi() creates the child widgets, so nothing may touch ui_'s members before it.
    ui_->setupUi(this);
    ui_->dropWidget->setContext(context);
    // Matches the empty progress map at the start; updateGlobalProgress() shows both once a folder
    // is counted.
    ui_->globalProgressBar->hide();
    ui_->globalProgressLabel->hide();
    ui_->dropWidget->setAreaType(0);

    ui_->instructionLabel->setText(kIdleInstruction);
    ui_->instructionLabel->setStyleSheet(QStringLiteral("color: rgb(111, 111, 111)"));
    ui_->helpButton->setStyleSheet(
        QStringLiteral("QPushButton {border-image: url(:/reduxAssets/helpButton.png) no-repeat;}"
                       "QPushButton:pressed {border-image: url(:/reduxAssets/helpButton_Selected.png) "
                       "no-repeat;}"));

    connect(ui_->helpButton, &QPushButton::clicked, this, &ReduxUICloudifyWidget::onHelpButton);
    RxUIDropArea* area = ui_->dropWidget;
    // The three drop signals are relayed unchanged, whereas hover, unhover and click are handled
    // by this page.
    connect(area, &RxUIDropArea::folderDropped, this, &ReduxUICloudifyWidget::folderDropped);
    connect(area, &RxUIDropArea::foldersDropped, this, &ReduxUICloudifyWidget::foldersDropped);
    connect(area, &RxUIDropArea::linkDropped, this, &ReduxUICloudifyWidget::linkDropped);
    connect(area, &RxUIDropArea::hoverSignal, this, &ReduxUICloudifyWidget::onDropWidgetHover);
    connect(area, &RxUIDropArea::unhoverSignal, this, &ReduxUICloudifyWidget::onDropWidgetUnhover);
    connect(area, &RxUIDropArea::singleClickSignal, this, &ReduxUICloudifyWidget::onDropWidgetClicked);
    connect(ui_->docsToolButton, &QToolButton::clicked, this, &ReduxUICloudifyWidget::cloudifyDocs);
    connect(ui_->musicToolButton, &QToolButton::clicked, this, &ReduxUICloudifyWidget::cloudifyMusic);
    connect(ui_->photosToolButton, &QToolButton::clicked, this, &ReduxUICloudifyWidget::cloudifyPhotos);
    connect(ui_->videosToolButton, &QToolButton::clicked, this, &ReduxUICloudifyWidget::cloudifyVideos);
    connect(ui_->externalToolButton, &QToolButton::clicked, this, &ReduxUICloudifyWidget::cloudifyExternal);

    ui_->externalLabel->hide();
    ui_->externalToolButton->hide();
}

ReduxUICloudifyWidget::~ReduxUICloudifyWidget() = default;

void ReduxUICloudifyWidget::dragEnterEvent(QDragEnterEvent* event) {
    event->accept();
}

void ReduxUICloudifyWidget::showEvent(QShowEvent* event) {
    // Read anew each time, so a setting changed while the page is visible takes effect when the
    // page is next shown.
    const bool hide = GuiSettings::readsOne(QString::fromLatin1(NimboraConstants::kHideSuggestions));
    ui_->suggestionsArea->setVisible(!hide);
    ui_->dragWidget->setVisible(!hide);
    QWidget::showEvent(event);
}

// A message of another type leaves the map alone but still refreshes what is visible from it.
void ReduxUICloudifyWidget::updateGlobalProgress(NimboraConstants::ProgressInfo info) {
    switch (info.type) {
        case NimboraConstants::ProgressInfo::Started:
        case NimboraConstants::ProgressInfo::Running:
        case NimboraConstants::ProgressInfo::Paused:
            // Assignment by uuid replaces the folder's earlier counts, so repeated messages do not
            // add up: 10 and then 30 bytes sent count as 30. The counts are kept as doubles so
            // that neither the sum over folders nor the multiplication by 100 in update() can
            // overflow an integer.
            progress_[info.uuid] =
                FolderBytes{static_cast<double>(info.sentBytes), static_cast<double>(info.totalBytes)};
            break;
        case NimboraConstants::ProgressInfo::Cancelled:
        case NimboraConstants::ProgressInfo::Done:
            // Erasing a uuid that is not in the map does nothing, so a second final message for a
            // folder is harmless.
            progress_.erase(info.uuid);
            break;
        default:
            break;
    }

    const bool uploading = !progress_.empty();
    ui_->globalProgressBar->setVisible(uploading);
    ui_->globalProgressLabel->setVisible(uploading);
    ui_->instructionLabel->setVisible(!uploading);
    ui_->dropWidget->setActive(uploading);
    if (uploading) update();
}

// This hides QWidget::update(): calling update() on this class recomputes the progress and does
// not schedule a repaint of the page.
void ReduxUICloudifyWidget::update() {
    // The sums are members, so they must restart at 0 or each call would add to the last one.
    summedTotal_ = 0;
    summedSent_ = 0;
    for (const auto& [uuid, bytes] : progress_) {
        summedTotal_ += bytes.total;
        summedSent_ += bytes.sent;
    }
    // A total of 0, or more sent than the total, keeps the bar where it was.
    if (summedTotal_ > 0) {
        // Folders weigh by their bytes, not equally: 50 of 200 and 100 of 100 give 150 of 300, so
        // 50, where the mean of the two percentages would be 62. Truncating keeps 100 back until
        // everything is sent: 999 of 1000 gives 99.
        const double percent = std::trunc(100.0 * summedSent_ / summedTotal_);
        if (percent >= 0 && percent <= 100) ui_->globalProgressBar->setValue(static_cast<int>(percent));
    }
    // Paused folders are included, since they stay in the map.
    ui_->globalProgressLabel->setText(QStringLiteral("Uploading %1 folders.").arg(progress_.size()));
}

// Works as a toggle on helpOpen_: one click opens the overlay and the next closes it.
void ReduxUICloudifyWidget::onHelpButton() {
    if (!helpOpen_) {
        helpOverlay_ = new RxUIDialogStack(this);
        // Centres the overlay horizontally, 100 pixels below the top edge: a page 800 wide and an
        // overlay 600 wide give x = 400 - 300 = 100. The place is computed once, at opening.
        helpOverlay_->move(width() / 2 - helpOverlay_->width() / 2, 100);
        helpOverlay_->show();
        connect(helpOverlay_, &RxUIDialogStack::closeSignal, this, &ReduxUICloudifyWidget::onHelpClose);
        helpOpen_ = true;
        // Keeps the button drawn as pressed while the help is open; onHelpClose() releases it.
        ui_->helpButton->setDown(true);
        ui_->dropWidget->setDropEnabled(false);
        return;
    }
    // The overlay's closeSignal leads to onHelpClose(), which clears helpOverlay_. The pointer is
    // guarded, so an overlay already destroyed reads as null here.
    if (helpOverlay_) helpOverlay_->close();
    helpOpen_ = false;
}

void ReduxUICloudifyWidget::onHelpClose() {
    if (helpOverlay_) {
        // Disconnecting first keeps a repeated closeSignal from running this again. This slot can
        // be running inside the overlay's own signal, so deleting it at once would destroy the
        // sender in the middle of its call. Clearing the pointer lets the next help click build a
        // new overlay.
        disconnect(helpOverlay_, &RxUIDialogStack::closeSignal, this, &ReduxUICloudifyWidget::onHelpClose);
        // The overlay is still closing.
        helpOverlay_->deleteLater();
        helpOverlay_ = nullptr;
    }
    helpOpen_ = false;
    ui_->helpButton->setDown(false);
    ui_->dropWidget->setDropEnabled(true);
}

void ReduxUICloudifyWidget::onDropWidgetHover() {
    savedInstruction_ = ui_->instructionLabel->text();
    ui_->instructionLabel->setText(kHoverInstruction);
}

void ReduxUICloudifyWidget::onDropWidgetUnhover() {
    // Two hover signals in a row save the hover text itself, and restoring that would leave it on
    // the label for good. That case, and an unhover without any earlier hover, go back to the idle
    // text.
    if (savedInstruction_ == kHoverInstruction || savedInstruction_.isEmpty()) {
        ui_->instructionLabel->setText(kIdleInstruction);
    } else {
        ui_->instructionLabel->setText(savedInstruction_);
    }
}

void ReduxUICloudifyWidget::onDropWidgetClicked() {
    // A folder picked here leaves through folderDropped, just like one dropped on the area.
    chooseFolder(QStringLiteral("Select a Folder to make zededuvi"), QDir::homePath());
}

void ReduxUICloudifyWidget::cloudifyDocs() {
    cloudifySuggestion(suggestedFolder(QStandardPaths::DocumentsLocation, QStringLiteral("Documents")));
}

void ReduxUICloudifyWidget::cloudifyMusic() {
    cloudifySuggestion(suggestedFolder(QStandardPaths::MusicLocation, QStringLiteral("Music")));
}

void ReduxUICloudifyWidget::cloudifyPhotos() {
    cloudifySuggestion(suggestedFolder(QStandardPaths::PicturesLocation, QStringLiteral("Pictures")));
}

void ReduxUICloudifyWidget::cloudifyVideos() {
    cloudifySuggestion(suggestedFolder(QStandardPaths::MoviesLocation, QStringLiteral("Videos")));
}

void ReduxUICloudifyWidget::cloudifyExternal() {
    chooseFolder(QStringLiteral("Select a Folder"), externalDrivesFolder());
}

void ReduxUICloudifyWidget::cloudifySuggestion(const QString& path) {
    // Needed because suggestedFolder() may return a path nobody has created. The signal therefore
    // goes out only for a directory that exists at the time of the click.
    if (QFileInfo(path).isDir()) {
        emit folderDropped(path);
        return;
    }
    MessageRequest request;
    request.icon = QMessageBox::Information;
    request.text = QStringLiteral("Directory Not Found!");
    request.informativeText = QStringLiteral("Nimbora couldn't find '") + path + QStringLiteral("'!");
    request.buttons = QMessageBox::Ok;
    request.defaultButton = QMessageBox::Ok;
    context_.prompts.ask(request);
}

void ReduxUICloudifyWidget::chooseFolder(const QString& caption, const QString& start) {
    FileRequest request;
    request.parent = this;
    request.mode = FileRequest::Mode::ExistingFolder;
    request.caption = caption;
    request.folder = start;
    request.options = QFileDialog::ShowDirsOnly;
    const QStringList chosen = context_.prompts.choosePaths(request);
    // An empty list or an empty first entry emits nothing, so receivers get no empty path from a
    // chooser. Entries after the first are ignored.
    if (!chosen.isEmpty() && !chosen.first().isEmpty()) emit folderDropped(chosen.first());
}

}  // namespace nimbora
