// What the folders page takes in from outside: drops, the clipboard's share links and the paste
// overlay.
#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

#include "gui/bridge/GuiLog.h"
#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/main/RxUIDialogStack.h"
#include "gui/main/UrlPaths.h"
#include "gui/shell/ShellParts.h"

namespace nimbora {

namespace {

// The overlay's page with the share link field, and its distance from the page's top.
constexpr int kPastePage = 3;
constexpr int kOverlayY = 100;

bool isWebLink(const QString& text) {
    return text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

}  // namespace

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
    // Qt counts a list of URLs as text too (its lines): a web link in the text wins, then the
    // URLs, then any other text, which is taken without effect.
    if (data->hasText() && isWebLink(data->text())) {
        event->acceptProposedAction();
        emit linkDropped(data->text());
    } else if (data->hasUrls()) {
        event->acceptProposedAction();
        const QList<QUrl> urls = data->urls();
        if (urls.size() == 1) {
            const QString path = localPathOfUrl(urls.first());
            if (!path.isEmpty()) emit folderDropped(path);
        } else {
            emit foldersDropped(localPathsOfUrls(urls));
        }
    } else if (data->hasText()) {
        event->acceptProposedAction();
    } else if (data->hasHtml()) {
        event->acceptProposedAction();
        emit linkDropped(data->text());
    }
}

void ReduxUIFoldersWidget::onPasteAction() {
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (data != nullptr && data->hasText() && isWebLink(data->text())) {
        emit linkDropped(data->text());
        return;
    }
    if (data != nullptr && !data->hasText() && data->hasHtml()) {
        emit linkDropped(data->text());
        return;
    }
    if (!overlayOpen_) openPasteOverlay();
}

void ReduxUIFoldersWidget::openPasteOverlay() {
    auto* overlay = new RxUIDialogStack(this);
    overlay->setPage(kPastePage);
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
    if (isWebLink(link)) {
        emit linkDropped(link);
        return;
    }
    logInfo() << "ReduxUIFoldersWidget::onOverlayLink the pasted text is no share link";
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

void ReduxUIFoldersWidget::onDialogClose() {
    overlayOpen_ = false;
    if (overlay_ == nullptr) return;
    disconnect(overlay_, nullptr, this, nullptr);
    // Its close is still running.
    overlay_->deleteLater();
    overlay_ = nullptr;
}

}  // namespace nimbora
