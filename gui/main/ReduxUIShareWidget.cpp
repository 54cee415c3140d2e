/*
 * Drives the sending of one folder from drop to link. A drop or a picked folder ends in
 * onShareFolderDropped, which starts a background command; from then on the page is moved by two
 * inputs, progress records in updateSharingProgress and the core's answer in onShareLink. Both
 * leave the sharing look by showing and hiding the same widgets, so a new widget needs its state
 * set in each path. The copy, mail and post buttons work on link_ and folderText_, which the
 * answer fills, while Cancel works on currentShareUuid_, which the progress records fill.
 */
#include "gui/main/ReduxUIShareWidget.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMovie>
#include <QShowEvent>
#include <QUrl>
#include <cmath>
#include <limits>

#include "gui/bridge/GuiLog.h"
#include "gui/bridge/TextHelpers.h"
#include "gui/main/RxUIDialogStack.h"
#include "gui/main/RxUIDropArea.h"
#include "gui/main/ShareUrls.h"
#include "gui/shell/BackgroundCommands.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/UserPrompts.h"
#include "ui_ReduxUIShareWidget.h"

namespace nimbora {
namespace {

// The drop area's pictures of a share.
constexpr int kShareArea = 2;

// Both names go into one arg call, which fills %1 and %2 in a single pass. The first rule is the
// resting look, the second overrides it while the button is held down.
QString buttonPictures(const char* normal, const char* pressed) {
    return QStringLiteral(
               "QPushButton {border-image: url(:/reduxAssets/%1) no-repeat;}"
               "QPushButton:pressed {border-image: url(:/reduxAssets/%2) no-repeat;}")
        .arg(QLatin1String(normal), QLatin1String(pressed));
}

// Translated anew at each call, because onDropWidgetUnhover compares the saved text with this
// result to recognise the hover text.
QString hoverInstruction() {
    return QCoreApplication::translate(NimboraConstants::kTranslationContext,
                                       NimboraConstants::kClickToOpenExplorer);
}

// Reuses the two-rule sheet with one picture for both states and turns the second selector from
// :pressed into :hover. The replacement touches the selector alone as long as no picture name
// contains ":pressed".
QString socialPicture(const char* picture) {
    return buttonPictures(picture, picture).replace(QLatin1String(":pressed"), QLatin1String(":hover"));
}

}  // namespace

ReduxUIShareWidget::ReduxUIShareWidget(const ShellContext& context, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::ReduxUIShareWidget>()),
      context_(context),
      spinner_(new QMovie(QStringLiteral(":/reduxAssets/loading4.gif"), QByteArray(), this)) {
    ui_->setupUi(this);
    ui_->dropWidget->setContext(context_);
    ui_->loadingLabel->setMovie(spinner_);
    ui_->loadingLabel->hide();
    ui_->spinnerArea->hide();
    ui_->dropWidget->setAreaType(kShareArea);
    ui_->progressBar->hide();
    ui_->progressInfoLabel->hide();
    ui_->shareLinkArea->hide();
    ui_->socialArea->hide();
    ui_->cancelShareButton->hide();
    ui_->clearLinkButton->hide();

    // Folder names and links are never read as markup; the viewer's anchor escapes its link.
    ui_->instructionLabel->setTextFormat(Qt::PlainText);
    ui_->progressInfoLabel->setTextFormat(Qt::PlainText);
    ui_->shareLinkViewer->setTextFormat(Qt::RichText);
    // With external opening off, a click on the anchor emits linkActivated instead of opening the
    // browser, so openLink can check the link first.
    ui_->shareLinkViewer->setOpenExternalLinks(false);
    ui_->shareLinkViewer->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    ui_->instructionLabel->setStyleSheet(QStringLiteral("color: rgb(111, 111, 111)"));
    showIdleInstruction();

    ui_->helpButton->setStyleSheet(buttonPictures("helpButton.png", "helpButton_Selected.png"));
    ui_->clearLinkButton->setStyleSheet(buttonPictures("clearLinkButton.png", "clearLinkButton_Pressed.png"));
    ui_->shareEmailButton->setStyleSheet(socialPicture("shareEmailIcon_Hover.png"));
    ui_->shareFacebookButton->setStyleSheet(socialPicture("shareFacebookIcon_Hover.png"));
    ui_->shareTwitterButton->setStyleSheet(socialPicture("shareTwitterIcon_Hover.png"));
    ui_->shareEmailButton->setToolTip(tr("Click here to email this link to your friends!"));
    ui_->shareFacebookButton->setToolTip(tr("Send a facebook message containing this link!"));
    ui_->shareTwitterButton->setToolTip(tr("Tweet this link for your twitter followers!"));

    RxUIDropArea* const area = ui_->dropWidget;
    connect(area, &RxUIDropArea::shareFolderDropped, this, &ReduxUIShareWidget::onShareFolderDropped);
    connect(ui_->copyButton, &QPushButton::clicked, this, &ReduxUIShareWidget::onCopyButton);
    connect(ui_->helpButton, &QPushButton::clicked, this, &ReduxUIShareWidget::onHelpButton);
    connect(ui_->cancelShareButton, &QPushButton::clicked, this, &ReduxUIShareWidget::onCancelShare);
    connect(ui_->shareEmailButton, &QPushButton::clicked, this, &ReduxUIShareWidget::onShareEmailButton);
    connect(ui_->shareFacebookButton, &QPushButton::clicked, this,
            &ReduxUIShareWidget::onShareFacebookButton);
    connect(ui_->shareTwitterButton, &QPushButton::clicked, this, &ReduxUIShareWidget::onShareTwitterButton);
    connect(area, &RxUIDropArea::hoverSignal, this, &ReduxUIShareWidget::onDropWidgetHover);
    connect(area, &RxUIDropArea::unhoverSignal, this, &ReduxUIShareWidget::onDropWidgetUnhover);
    connect(area, &RxUIDropArea::singleClickSignal, this, &ReduxUIShareWidget::onDropWidgetClicked);
    connect(ui_->clearLinkButton, &QPushButton::clicked, this, &ReduxUIShareWidget::onClearLinkButtonClicked);
    // The activated text is ignored on purpose: openLink reads link_, the link as the core gave
    // it, not the escaped copy in the anchor.
    connect(ui_->shareLinkViewer, &QLabel::linkActivated, this, [this] { openLink(); });
    // The core emits the link on the pool thread of the "-sendThis" command.
    connect(&context_.core, &CoreApi::shareLinkSignal, this, &ReduxUIShareWidget::onShareLink,
            Qt::QueuedConnection);
}

// Defined here, where the form's class is complete; unique_ptr could not delete it from the
// header's forward declaration.
ReduxUIShareWidget::~ReduxUIShareWidget() = default;

void ReduxUIShareWidget::showEvent(QShowEvent* event) {
    ui_->copyButton->setText(tr("Copy to Clipboard"));
    QWidget::showEvent(event);
}

// Hides just the surrounding area. The loading label inside keeps its own state, so after its
// first showing it reappears together with the area.
void ReduxUIShareWidget::hideSpinner() {
    ui_->spinnerArea->hide();
    // A hidden animation need not run.
    spinner_->stop();
}

void ReduxUIShareWidget::showIdleInstruction() {
    ui_->instructionLabel->setText(tr("Drag & Drop anything here to send it to your friends!"));
}

void ReduxUIShareWidget::onShareFolderDropped(const QString& path) {
    ui_->copyButton->setText(tr("Copy to Clipboard"));
    const QString absolute = QDir(path).absolutePath();
    logInfo(LogCategory::Gui) << "Hai you just share dropped " << absolute;
    startBackgroundCommand(context_.commands, QStringLiteral("-sendThis"), {absolute});
}

void ReduxUIShareWidget::onDropWidgetClicked() {
    FileRequest request;
    request.parent = this;
    request.mode = FileRequest::Mode::ExistingFolder;
    request.caption = tr("Select a Folder to Send");
    request.folder = QDir::homePath();
    request.options = QFileDialog::ShowDirsOnly;
    const QStringList chosen = context_.prompts.choosePaths(request);
    // A cancelled dialog gives no path. An empty one must not go on either, since QDir reads it as
    // the working directory, which would then be sent.
    if (!chosen.isEmpty() && !chosen.first().isEmpty()) onShareFolderDropped(chosen.first());
}

void ReduxUIShareWidget::showLinkRequested() {
    // Holds the hover text back while the request is pending; onShareLink clears it, for a link
    // and for a failure alike.
    linkRequested_ = true;
    ui_->progressBar->hide();
    ui_->progressInfoLabel->hide();
    ui_->instructionLabel->setText(tr("Creating a Share Link..."));
    ui_->socialArea->hide();
    ui_->shareLinkArea->hide();
    ui_->spinnerArea->show();
    spinner_->start();
    ui_->loadingLabel->show();
}

// Works in three steps: compute the percentage, switch the look by record type, then rebuild the
// progress text. The text is also set after Done or Cancelled, when its label is already hidden,
// and that does no harm.
void ReduxUIShareWidget::updateSharingProgress(NimboraConstants::ProgressInfo info) {
    using Info = NimboraConstants::ProgressInfo;
    // The counts are unsigned; a share of more than the total keeps the bar where it was.
    const auto sent = static_cast<quint64>(info.sentBytes);
    const auto total = static_cast<quint64>(info.totalBytes);
    const auto base = static_cast<quint64>(info.baseBytes);
    double percent = 0;
    if (total != 0) {
        // Truncated, not rounded, so the bar reaches 100 only when everything is sent: 199 of 200
        // bytes is 99.5 and shows 99. The zero test above keeps the division defined.
        percent = std::trunc(static_cast<double>(sent) / static_cast<double>(total) * 100.0);
        ui_->progressBar->setRange(0, 100);
    } else {
        ui_->progressBar->reset();
    }

    switch (info.type) {
        case Info::Started:
            // While a folder is being sent the drop area takes no second one; endSharing or a link
            // that arrives opens it again.
            ui_->dropWidget->setDropEnabled(false);
            ui_->dropWidget->setActive(true);
            ui_->shareLinkArea->hide();
            ui_->socialArea->hide();
            hideSpinner();
            progressClock_.start();
            // A first record also needs all that a running one does: the uuid, the Cancel button
            // and the bar.
            [[fallthrough]];
        case Info::Running:
            // A record without a uuid keeps the earlier one, so Cancel does not lose its target.
            if (!info.uuid.isEmpty()) currentShareUuid_ = info.uuid;
            ui_->cancelShareButton->show();
            ui_->progressBar->show();
            ui_->progressInfoLabel->show();
            ui_->instructionLabel->hide();
            // With 250 of 200 bytes the percentage is 125, and the bar is left alone.
            if (total != 0 && percent <= 100) ui_->progressBar->setValue(static_cast<int>(percent));
            break;
        case Info::Cancelled:
        case Info::Done:
            endSharing();
            currentShareUuid_.clear();
            break;
        default:
            break;
    }

    QString text = tr("Creating a Share Link...");
    if (total != 0) {
        // A running record may come without a started one before it; the clock is then invalid and
        // the elapsed time counts as 0. The next line caps the value, because the formatter is
        // given an int of milliseconds.
        const qint64 elapsed = progressClock_.isValid() ? progressClock_.elapsed() : 0;
        const int elapsedMs = static_cast<int>(std::min<qint64>(elapsed, std::numeric_limits<int>::max()));
        text += tr("\nTime Remaining: ") + formatTimeRemaining(static_cast<double>(sent),
                                                               static_cast<double>(base),
                                                               static_cast<double>(total), elapsedMs);
    }
    ui_->progressInfoLabel->setText(text);
}

// Leaves the instruction's text, the uuid and the spinner untouched; callers reset those they need
// to.
void ReduxUIShareWidget::endSharing() {
    ui_->progressBar->hide();
    ui_->progressInfoLabel->hide();
    ui_->cancelShareButton->hide();
    ui_->instructionLabel->show();
    ui_->dropWidget->setDropEnabled(true);
    ui_->dropWidget->setActive(false);
}

void ReduxUIShareWidget::onShareLink(const QString& path, const QString& link) {
    linkRequested_ = false;
    if (link.isEmpty()) {
        endSharing();
        currentShareUuid_.clear();
        hideSpinner();
        showIdleInstruction();
        ui_->clearLinkButton->hide();
        return;
    }
    // The path "/home/me/Photos" gives "Photos"; a bare name without a slash stays as it is.
    folderText_ = QFileInfo(path).fileName();
    link_ = link;
    // A link longer than the viewer is shown shortened in its middle; the tooltip holds all of it.
    QLabel* viewer = ui_->shareLinkViewer;
    // Applies the style sheet's font before measuring; without it a viewer not yet shown could be
    // measured with the wrong font and the link cut at the wrong place.
    viewer->ensurePolished();
    const QString shown =
        viewer->fontMetrics().elidedText(link, Qt::ElideMiddle, viewer->contentsRect().width());
    // The two-argument arg does not scan inserted text again. With chained calls, a "%20" inside
    // the link could be taken for a place marker. The link is escaped in the attribute as well as
    // in the shown text.
    viewer->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(link.toHtmlEscaped(), shown.toHtmlEscaped()));
    viewer->setToolTip(link);
    ui_->shareLinkArea->show();
    ui_->socialArea->show();
    ui_->instructionLabel->setText(folderText_);
    ui_->instructionLabel->show();
    ui_->progressInfoLabel->hide();
    ui_->progressBar->hide();
    ui_->cancelShareButton->hide();
    ui_->dropWidget->setDropEnabled(true);
    hideSpinner();
    ui_->clearLinkButton->show();
    ui_->copyButton->setText(tr("Copy to Clipboard"));
}

void ReduxUIShareWidget::openLink() {
    if (!isPortalLink(link_)) {
        // Logs the host alone, so that the full share link does not end up in the log.
        logInfo(LogCategory::Gui)
            << "ReduxUIShareWidget: a share link off the portal host is not opened (host \""
            << QUrl(link_).host() << "\")";
        return;
    }
    // Strict parsing makes a malformed link an invalid URL instead of having Qt repair it into
    // something other than what was checked.
    openIfSet(QUrl(link_, QUrl::StrictMode));
}

void ReduxUIShareWidget::openIfSet(const QUrl& url) {
    if (context_.openUrl) context_.openUrl(url);
}

void ReduxUIShareWidget::onCancelShare() {
    // Changes nothing on the page itself; the sharing look ends when the Cancelled record comes
    // in.
    context_.core.cancelCloudification(currentShareUuid_);
}

void ReduxUIShareWidget::onCopyButton() {
    QGuiApplication::clipboard()->setText(link_);
    ui_->copyButton->setText(tr("Link Copied!"));
}

// Resets the look only: link_ and folderText_ keep their values.
void ReduxUIShareWidget::onClearLinkButtonClicked() {
    showIdleInstruction();
    ui_->instructionLabel->show();
    ui_->shareLinkArea->hide();
    hideSpinner();
    ui_->socialArea->hide();
    ui_->clearLinkButton->hide();
    ui_->copyButton->setText(tr("Copy to Clipboard"));
}

void ReduxUIShareWidget::onShareEmailButton() {
    if (link_.isEmpty()) return;
    // Read at each click, so a changed setting takes effect without rebuilding the page.
    const QString sender = GuiSettings::readText(QString::fromLatin1(NimboraConstants::kCurrentDeviceID1));
    openIfSet(shareMailUrl(sender, folderText_, link_));
}

void ReduxUIShareWidget::onShareFacebookButton() {
    if (link_.isEmpty()) return;
    openIfSet(facebookShareUrl(folderText_, link_));
}

void ReduxUIShareWidget::onShareTwitterButton() {
    if (link_.isEmpty()) return;
    openIfSet(twitterShareUrl(folderText_, link_));
}

void ReduxUIShareWidget::onDropWidgetHover() {
    if (linkRequested_) return;
    // Saves whatever the label says, so that unhover can put it back, be it a folder name or the
    // idle text.
    folderText_ = ui_->instructionLabel->text();
    ui_->instructionLabel->setText(hoverInstruction());
}

void ReduxUIShareWidget::onDropWidgetUnhover() {
    // Two hovers without an unhover between them save the hover text itself; restoring that would
    // leave it standing, so the idle text is used instead.
    if (folderText_.isEmpty() || folderText_ == hoverInstruction()) {
        showIdleInstruction();
    } else {
        ui_->instructionLabel->setText(folderText_);
    }
}

// Toggles the help. Opening blocks drops and holds the button down, and onHelpClose undoes both,
// however the overlay is closed.
void ReduxUIShareWidget::onHelpButton() {
    if (helpShown_) {
        // Its close runs onHelpClose.
        if (helpOverlay_) helpOverlay_->close();
        helpShown_ = false;
        return;
    }
    helpOverlay_ = new RxUIDialogStack(this);
    // Centred across the page, 100 pixels from its top: a page 800 wide and an overlay 300 wide
    // give x = 400 - 150 = 250.
    helpOverlay_->move(width() / 2 - helpOverlay_->width() / 2, 100);
    helpOverlay_->setPage(1);
    helpOverlay_->show();
    connect(helpOverlay_, &RxUIDialogStack::closeSignal, this, &ReduxUIShareWidget::onHelpClose);
    helpShown_ = true;
    ui_->helpButton->setDown(true);
    ui_->dropWidget->setDropEnabled(false);
}

void ReduxUIShareWidget::onHelpClose() {
    if (helpOverlay_) {
        // Disconnected first, so a further close signal from the dying overlay cannot reach a
        // newer one's state.
        disconnect(helpOverlay_, &RxUIDialogStack::closeSignal, this, &ReduxUIShareWidget::onHelpClose);
        // The overlay is still closing.
        helpOverlay_->deleteLater();
        helpOverlay_ = nullptr;
    }
    helpShown_ = false;
    ui_->helpButton->setDown(false);
    ui_->dropWidget->setDropEnabled(true);
}

}  // namespace nimbora
