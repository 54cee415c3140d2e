// What the folders page takes in from outside: drops, the clipboard's share links and the paste
// overlay.
#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

#include "gui/bridge/GuiLog.h"
#include "gui/main/DropContent.h"
#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/main/RxUIDialogStack.h"
#include "gui/main/UrlPaths.h"
#include "gui/shell/BackgroundCommands.h"
#include "gui/shell/ShellParts.h"

namespace nimbora {

namespace {

// The overlay's page with the share link field, and its distance from the page's top.
constexpr int kPastePage = 3;
constexpr int kOverlayY = 100;

}  // namespace

// A drag that began at the page itself is turned away here and again in dropEvent. One from
// elsewhere is accepted whatever it carries, since the content is classified only at the drop.
void ReduxUIFoldersWidget::dragEnterEvent(QDragEnterEvent* event) {
    if (event->source() == this) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void ReduxUIFoldersWidget::dropEvent(QDropEvent* event) {
    if (event->source() == this) {
        event->ignore();
        return;
    }
    const QMimeData* data = event->mimeData();
    if (data == nullptr) return;
    switch (classifyDrop(*data)) {
        case DropContent::WebLink:
        case DropContent::Html:
            event->acceptProposedAction();
            // For web links and HTML alike, the plain text of the mime data goes out.
            emit linkDropped(data->text());
            break;
        case DropContent::Urls: {
            event->acceptProposedAction();
            const QList<QUrl> urls = data->urls();
            // A single URL goes out through folderDropped, and nothing is emitted when it gives no
            // local path. Three URLs make one foldersDropped with the whole list, so the framework
            // can ask for the folder type once for the drop.
            if (urls.size() == 1) {
                const QString path = localPathOfUrl(urls.first());
                if (!path.isEmpty()) emit folderDropped(path);
            } else {
                emit foldersDropped(localPathsOfUrls(urls));
            }
            break;
        }
        case DropContent::OtherText:
            event->acceptProposedAction();
            break;
        case DropContent::Nothing:
            break;
    }
}

// A link on the clipboard is taken at once, without the overlay. Null mime data and every other
// kind of content lead to the overlay, where a link can be typed.
void ReduxUIFoldersWidget::onPasteAction() {
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (data != nullptr) {
        const DropContent content = classifyDrop(*data);
        if (content == DropContent::WebLink || content == DropContent::Html) {
            emit linkDropped(data->text());
            return;
        }
    }
    // A second paste while the overlay is up keeps the existing one, so overlay_ is not
    // overwritten while its widget is still in use.
    if (!overlayOpen_) openPasteOverlay();
}

void ReduxUIFoldersWidget::openPasteOverlay() {
    auto* overlay = new RxUIDialogStack(this);
    overlay->setPage(kPastePage);
    // Centred by halves: a page 800 wide and an overlay 300 wide give 400 - 150 = 250 as the left
    // edge.
    overlay->move(width() / 2 - overlay->width() / 2, kOverlayY);
    connect(overlay, &RxUIDialogStack::shareLinkSignal, this, &ReduxUIFoldersWidget::onOverlayLink);
    connect(overlay, &RxUIDialogStack::closeSignal, this, &ReduxUIFoldersWidget::onDialogClose);
    overlay->show();
    overlay->raise();
    overlay_ = overlay;
    overlayOpen_ = true;
}

void ReduxUIFoldersWidget::onOverlayLink(const QString& text) {
    // Typed text is taken only as a web link: anything else would be cloudified as a path.
    const QString link = text.trimmed();
    if (isShareLink(link)) {
        // The trimmed link takes the same signal as a dropped one, so both end in the same
        // command.
        emit linkDropped(link);
        return;
    }
    logInfo(LogCategory::Gui) << "ReduxUIFoldersWidget::onOverlayLink the pasted text is no share link";
    MessageRequest message;
    message.parent = this;
    message.icon = QMessageBox::Warning;
    message.title = QString::fromLatin1(NimboraConstants::kProductName);
    message.text = tr("This is not a share link.");
    message.informativeText = tr("A share link begins with http:// or https://.");
    context_.prompts.ask(message);
}

RxUIDialogStack* ReduxUIFoldersWidget::overlay() const {
    return overlay_;
}

// The flag falls first, so a new overlay can be opened even when the old widget is already gone
// and the QPointer reads null.
void ReduxUIFoldersWidget::onDialogClose() {
    overlayOpen_ = false;
    if (overlay_ == nullptr) return;
    // With the connections cut, nothing the old overlay still emits before its deletion can reach
    // the page and be taken for a signal of a newer overlay.
    disconnect(overlay_, nullptr, this, nullptr);
    // Its close is still running.
    overlay_->deleteLater();
    overlay_ = nullptr;
}

}  // namespace nimbora
