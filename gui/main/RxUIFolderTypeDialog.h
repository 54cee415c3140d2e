// The question which kind of cloud folder to make of one or several dropped folders: Zededuvi
// (streamed from the cloud), Sync (copied to every computer of the account) or Backup (kept here
// and copied to the cloud). A top-level window that deletes itself when it closes; the answer
// comes back once, through response(), when the user presses Done. Sync and Backup are refused
// for a shell library. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include "gui/shell/NimboraConstants.h"

namespace Ui {
class RxUIFolderTypeDialog;
}

namespace nimbora {

class CoreApi;

class RxUIFolderTypeDialog : public QWidget {
    Q_OBJECT

  public:
    // `path` is the one dropped folder (with `count` 1), or empty for `count` folders. `core`
    // answers the library test and must outlive the dialog. The dialog opens with Zededuvi chosen.
    RxUIFolderTypeDialog(CoreApi& core, const QString& path, int count, QWidget* parent = nullptr);
    ~RxUIFolderTypeDialog() override;

    RxUIFolderTypeDialog(const RxUIFolderTypeDialog&) = delete;
    RxUIFolderTypeDialog& operator=(const RxUIFolderTypeDialog&) = delete;

    NimboraConstants::FolderTypes selectedType() const { return selectedType_; }
    QString path() const { return path_; }

  signals:
    // Done: the dialog's path (empty for several folders) and the chosen FolderTypes value.
    void response(QString path, int folderType);
    // The type just chosen with one of the three buttons.
    void buttonClicked(NimboraConstants::FolderTypes type);

  public slots:
    void onCancelButton();
    void onZededuviToolButton();
    void onSyncToolButton();
    void onBackupButton();
    void onDoneButton();
    void onButtonClicked(NimboraConstants::FolderTypes type);

  private:
    // The header's name of the one folder: a library's display name, else the last component of
    // the path, else (a root) the absolute path.
    QString folderName() const;
    // Shows the description of an allowed choice, or the refusal with Done disabled.
    void describeChoice(bool allowed, const QString& description, const QString& refusal);

    Ui::RxUIFolderTypeDialog* ui_;
    NimboraConstants::FolderTypes selectedType_ = NimboraConstants::FolderZededuvi;
    QString path_;
    // The display name of the library at path_; empty when it is no library.
    QString libraryName_;
};

}  // namespace nimbora
