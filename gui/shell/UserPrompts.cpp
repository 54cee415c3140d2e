/*
 * Turns request structs into Qt's modal dialogs and their outcome into plain values. A message
 * request is first built into a box, then run, and the clicked button is returned; a file request
 * picks one of QFileDialog's static choosers by its mode. Both calls block in a nested event loop,
 * so other code of the GUI thread can run before they return.
 */
#include "gui/shell/UserPrompts.h"

#include <QPixmap>
#include <QPointer>
#include <QPushButton>

namespace nimbora {

std::unique_ptr<QMessageBox> buildMessageBox(const MessageRequest& request) {
    auto box = std::make_unique<QMessageBox>(request.parent);
    box->setIcon(request.icon);
    // Must follow setIcon: both fill the same place in the box, and the later call wins.
    if (!request.iconPicture.isEmpty()) box->setIconPixmap(QPixmap(request.iconPicture));
    box->setWindowTitle(request.title);
    box->setTextFormat(Qt::PlainText);
    box->setText(request.text);
    box->setInformativeText(request.informativeText);
    box->setDetailedText(request.detailedText);
    box->setStandardButtons(request.buttons);
    // Must follow setStandardButtons, because the default is looked up among the buttons the box
    // already has.
    if (request.defaultButton != QMessageBox::NoButton) box->setDefaultButton(request.defaultButton);
    box->setWindowModality(request.modality);
    return box;
}

QMessageBox::StandardButton DialogPrompts::ask(const MessageRequest& request) {
    std::unique_ptr<QMessageBox> box = buildMessageBox(request);
    // Events handled during exec may delete the parent and, with it, the box; the guarded pointer
    // is how that is noticed afterwards.
    const QPointer<QMessageBox> alive(box.get());
    box->exec();
    if (alive.isNull()) {
        // Its parent went while the box was open and took the box with it.
        (void)box.release();
        return QMessageBox::NoButton;
    }
    return box->standardButton(box->clickedButton());
}

QStringList DialogPrompts::choosePaths(const FileRequest& request) {
    QString chosen;
    switch (request.mode) {
        case FileRequest::Mode::ExistingFolder:
            chosen = QFileDialog::getExistingDirectory(request.parent, request.caption, request.folder,
                                                       request.options);
            break;
        case FileRequest::Mode::OpenFile:
            chosen = QFileDialog::getOpenFileName(request.parent, request.caption, request.folder,
                                                  request.filter, nullptr, request.options);
            break;
        case FileRequest::Mode::OpenFiles:
            return QFileDialog::getOpenFileNames(request.parent, request.caption, request.folder,
                                                 request.filter, nullptr, request.options);
        case FileRequest::Mode::SaveFile:
            chosen = QFileDialog::getSaveFileName(request.parent, request.caption, request.folder,
                                                  request.filter, nullptr, request.options);
            break;
    }
    // Cancelling yields an empty string here, which must become an empty list and not a list
    // holding one empty path.
    if (chosen.isEmpty()) return {};
    return {chosen};
}

}  // namespace nimbora
