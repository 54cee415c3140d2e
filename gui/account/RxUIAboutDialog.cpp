/*
 * Shows the program's version, copies the system information to the clipboard and starts an update
 * check on request. The update button goes from ready to "Checking..." on a click and comes back
 * through resetUpdateButton(), when no update is found or the box closes. A found update closes
 * the box. Without an updater the button stays disabled.
 */
#include "gui/account/RxUIAboutDialog.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>

#include "gui/account/SystemInformation.h"
#include "gui/bridge/GuiLog.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/UpdaterApi.h"
#include "ui_RxUIAboutDialog.h"

namespace nimbora {
namespace {

// An explicit check, then one every two hours as the tray controller asks.
constexpr int kUpdateCheckIntervalMs = 7200000;

}  // namespace

RxUIAboutDialog::RxUIAboutDialog(const ShellContext& context, UpdaterApi* updater, QWidget* parent)
    : QWidget(parent), context_(context), updater_(updater), ui_(std::make_unique<Ui::RxUIAboutDialog>()) {
    ui_->setupUi(this);
    setFixedSize(size());
    ui_->versionLabel->setText(aboutVersionText(context_.core));
    if (!updater_) ui_->updateButton->setToolTip(tr("This installation does not check for updates."));
    resetUpdateButton();

    connect(ui_->pushButton, &QPushButton::clicked, this, &RxUIAboutDialog::onCloseButton);
    connect(ui_->sysInfoButton, &QPushButton::clicked, this, &RxUIAboutDialog::onSysInfoButton);
    connect(ui_->updateButton, &QPushButton::clicked, this, &RxUIAboutDialog::onUpdateButton);
}

RxUIAboutDialog::~RxUIAboutDialog() = default;

void RxUIAboutDialog::onCloseButton() {
    close();
}

void RxUIAboutDialog::onSysInfoButton() {
    const QString text = systemInformation(context_.core);
    // One text serves both the clipboard and the message's details, so the user sees exactly what
    // was copied.
    QGuiApplication::clipboard()->setText(text);
    MessageRequest request;
    request.parent = this;
    request.icon = QMessageBox::Information;
    request.title = windowTitle();
    request.text = tr("System Information Copied to Clipboard!");
    request.detailedText = text;
    request.buttons = QMessageBox::Ok;
    context_.prompts.ask(request);
}

void RxUIAboutDialog::onUpdateButton() {
    if (!updater_) {
        logInfo(LogCategory::Gui) << "RxUIAboutDialog: no updater in this installation; no update check";
        return;
    }
    ui_->updateButton->setText(tr("Checking..."));
    ui_->updateButton->setEnabled(false);
    // Connected at the first click, so earlier results of the updater do not reach the box.
    // Further clicks add no second connection, which would run the slot twice per signal.
    connect(updater_, &UpdaterApi::updateAvailableSignal, this, &RxUIAboutDialog::onUpdateAvailable,
            Qt::UniqueConnection);
    connect(updater_, &UpdaterApi::updateUnavailableSignal, this, &RxUIAboutDialog::onUpdateUnavailable,
            Qt::UniqueConnection);
    updater_->startListeningForUpdates(true, kUpdateCheckIntervalMs);
}

void RxUIAboutDialog::onUpdateAvailable() {
    close();
}

void RxUIAboutDialog::onUpdateUnavailable() {
    resetUpdateButton();
}

void RxUIAboutDialog::closeEvent(QCloseEvent* event) {
    // A box closed during a check would otherwise still say "Checking..." when shown again.
    resetUpdateButton();
    event->accept();
}

void RxUIAboutDialog::keyPressEvent(QKeyEvent* event) {
    // Escape with a modifier such as Shift goes to the base class.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void RxUIAboutDialog::resetUpdateButton() {
    ui_->updateButton->setText(tr("Check for updates"));
    ui_->updateButton->setEnabled(updater_ != nullptr);
}

// The caller owns the box, which has no parent. It refers to `context` and `updater` without
// owning them, so both must outlive it.
std::unique_ptr<QWidget> createAboutBox(const ShellContext& context, UpdaterApi* updater) {
    return std::make_unique<RxUIAboutDialog>(context, updater);
}

}  // namespace nimbora
