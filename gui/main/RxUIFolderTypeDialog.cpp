/*
 * Lets the user choose what kind of folder a path becomes and reports it through response. Each
 * choice button sets the description and enables or disables Done, then emits buttonClicked, which
 * the dialog also receives itself: onButtonClicked records the type and marks the button. Done
 * sends the path with the recorded type and closes; Cancel closes without an answer. A path for
 * which the core returns a library name can only become a Zededuvi folder.
 */
#include "gui/main/RxUIFolderTypeDialog.h"

#include <QDir>

#include "gui/bridge/CoreApi.h"
#include "ui_RxUIFolderTypeDialog.h"

namespace nimbora {
namespace {

constexpr char kChoiceStyle[] = "color: rgb(90,90,90);";
constexpr char kWaitingStyle[] = "color: rgb(160,160,160);";

}  // namespace

RxUIFolderTypeDialog::RxUIFolderTypeDialog(CoreApi& core, const QString& path, int count, QWidget* parent)
    : QWidget(parent), ui_(new Ui::RxUIFolderTypeDialog), path_(path) {
    // Asked once: the answer decides the header and whether Sync and Backup are allowed.
    if (!path_.isEmpty()) libraryName_ = core.libraryDisplayName(path_);
    ui_->setupUi(this);
    // Any close frees the dialog, so it must be created with new, and its creator must not rely on
    // the pointer afterwards.
    setAttribute(Qt::WA_DeleteOnClose);

    ui_->doneButton->hide();
    // Any count but 1 takes the plural text: 3 gives "Make 3 folders...", without a folder name.
    if (count == 1) {
        setWindowTitle(tr("Add a folder to Nimbora!"));
        ui_->headerLabel->setText(tr("Make '") + folderName() + QStringLiteral("'..."));
    } else {
        setWindowTitle(tr("Add folders to Nimbora!"));
        ui_->headerLabel->setText(tr("Make ") + QString::number(count) + tr(" folders..."));
    }

    connect(ui_->cancelButton, &QPushButton::clicked, this, &RxUIFolderTypeDialog::onCancelButton);
    connect(ui_->zededuviToolButton, &QToolButton::clicked, this,
            &RxUIFolderTypeDialog::onZededuviToolButton);
    connect(ui_->syncToolButton, &QToolButton::clicked, this, &RxUIFolderTypeDialog::onSyncToolButton);
    connect(ui_->backupToolButton, &QToolButton::clicked, this, &RxUIFolderTypeDialog::onBackupButton);
    connect(ui_->doneButton, &QPushButton::clicked, this, &RxUIFolderTypeDialog::onDoneButton);
    connect(this, &RxUIFolderTypeDialog::buttonClicked, this, &RxUIFolderTypeDialog::onButtonClicked);

    ui_->descriptionLabel->setStyleSheet(QString::fromLatin1(kWaitingStyle));
    ui_->descriptionLabel->setText(tr("Select an option to see its description!"));
    setFixedSize(size());

    // Preselects Zededuvi, which also shows Done. It has to follow the connections: before them,
    // buttonClicked would not reach onButtonClicked, and no type would be recorded.
    onZededuviToolButton();
}

RxUIFolderTypeDialog::~RxUIFolderTypeDialog() {
    delete ui_;
}

QString RxUIFolderTypeDialog::folderName() const {
    if (!libraryName_.isEmpty()) return libraryName_;
    const QDir folder(path_);
    const QString name = folder.dirName();
    // A root directory has no last component, so dirName() is empty and the header shows the
    // absolute path.
    return name.isEmpty() ? folder.absolutePath() : name;
}

void RxUIFolderTypeDialog::describeChoice(bool allowed, const QString& description, const QString& refusal) {
    ui_->descriptionLabel->setText(allowed ? description : refusal);
    // A refused choice stays selected with its refusal shown; picking an allowed one enables Done
    // again.
    ui_->doneButton->setEnabled(allowed);
}

void RxUIFolderTypeDialog::onCancelButton() {
    close();
}

void RxUIFolderTypeDialog::onZededuviToolButton() {
    describeChoice(true,
                   tr("This folder appears on your computer just like a normal folder.\n"
                      "Nimbora instantly streams it as you use it, and it never fills up!\n"
                      "All of the content is available wherever there's internet."),
                   QString());
    emit buttonClicked(NimboraConstants::FolderZededuvi);
}

void RxUIFolderTypeDialog::onSyncToolButton() {
    describeChoice(libraryName_.isEmpty(),
                   tr("This folder is copied to every device whenever you make changes.\n"
                      "It will be available even when you are offline."),
                   tr("Sorry, you cannot Sync a library.  Try individual folders instead."));
    emit buttonClicked(NimboraConstants::FolderSync);
}

void RxUIFolderTypeDialog::onBackupButton() {
    describeChoice(libraryName_.isEmpty(),
                   tr("This folder stays on your current computer and is automatically\n"
                      "backed up to Nimbora for safe-keeping."),
                   tr("Sorry, you cannot Backup a library.  Try individual folders instead."));
    emit buttonClicked(NimboraConstants::FolderBackup);
}

void RxUIFolderTypeDialog::onDoneButton() {
    // A disabled Done (a refused choice) cannot be clicked, but the slot may still be called.
    if (!ui_->doneButton->isEnabled()) return;
    emit response(path_, selectedType_);
    // Deletion after close() is deferred, so the slot could still be called; with Done disabled,
    // the check above stops a second response.
    ui_->doneButton->setEnabled(false);
    close();
}

void RxUIFolderTypeDialog::onButtonClicked(NimboraConstants::FolderTypes type) {
    // A refused type is recorded too, but the disabled Done keeps onDoneButton from sending it.
    selectedType_ = type;
    ui_->descriptionLabel->setStyleSheet(QString::fromLatin1(kChoiceStyle));
    // Qt raises a button before it emits clicked, so the pressed look of the chosen one is put
    // back here and the other two are raised.
    ui_->zededuviToolButton->setDown(type == NimboraConstants::FolderZededuvi);
    ui_->syncToolButton->setDown(type == NimboraConstants::FolderSync);
    ui_->backupToolButton->setDown(type == NimboraConstants::FolderBackup);
    ui_->doneButton->show();
}

}  // namespace nimbora
