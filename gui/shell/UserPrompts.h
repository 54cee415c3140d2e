// Every modal message box, question and file or folder chooser of the GUI passes through a
// UserPrompts handed to its caller by its creator: the program hands out DialogPrompts (real
// dialogs), the GUI's tests a scripted one that answers from a queue and records each request.
//
// buildMessageBox is the one place where a MessageRequest becomes a QMessageBox: DialogPrompts
// shows the box it builds, and the screenshots photograph the same box.
//
// Threads: the GUI thread only.
#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <memory>

class QWidget;

namespace nimbora {

// One message box or question.
struct MessageRequest {
    // Not owned; null for a box without parent.
    QWidget* parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // A compiled-in picture (":/...") shown in place of the standard icon when not empty.
    QString iconPicture;
    QString title;
    // Shown as plain text: names of folders and files inside it stay as they are.
    QString text;
    QString informativeText;
    // Behind the box's "Show Details..." button when not empty.
    QString detailedText;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    // NoButton: the box chooses its default itself.
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    // Qt::WindowModal blocks only the parent's window (without parent it blocks the application).
    Qt::WindowModality modality = Qt::ApplicationModal;
};

// One file or folder chooser.
struct FileRequest {
    enum class Mode { ExistingFolder, OpenFile, OpenFiles, SaveFile };

    // Not owned; null for a chooser without parent.
    QWidget* parent = nullptr;
    Mode mode = Mode::ExistingFolder;
    QString caption;
    // The folder the chooser starts in.
    QString folder;
    // Name filters as QFileDialog takes them ("Images (*.png *.jpg)"); empty: every file.
    QString filter;
    // For example QFileDialog::ShowDirsOnly, DontResolveSymlinks, DontConfirmOverwrite.
    QFileDialog::Options options;
};

class UserPrompts {
  public:
    UserPrompts() = default;
    virtual ~UserPrompts() = default;
    UserPrompts(const UserPrompts&) = delete;
    UserPrompts& operator=(const UserPrompts&) = delete;

    // Shows the box and waits for the answer: the button chosen, or the box's escape button when
    // it was closed otherwise; NoButton when it had none or its parent was deleted meanwhile.
    virtual QMessageBox::StandardButton ask(const MessageRequest& request) = 0;
    // Shows the chooser and waits: the chosen paths (one for every mode but OpenFiles), empty
    // when cancelled.
    virtual QStringList choosePaths(const FileRequest& request) = 0;
};

// The box of `request`, built but not shown; a child of request.parent when that is set.
std::unique_ptr<QMessageBox> buildMessageBox(const MessageRequest& request);

// Real message boxes (through buildMessageBox) and the platform's file choosers.
class DialogPrompts : public UserPrompts {
  public:
    QMessageBox::StandardButton ask(const MessageRequest& request) override;
    QStringList choosePaths(const FileRequest& request) override;
};

}  // namespace nimbora
