#include "gui/updater/ReleaseNotesBrowser.h"

#include <QImage>

namespace nimbora {

QVariant ReleaseNotesDocument::loadResource(int type, const QUrl& /*name*/) {
    // A picture that is missing would be read by the document's image handler from the file of its
    // name; an empty one of a pixel is drawn instead.
    if (type == QTextDocument::ImageResource) {
        QImage empty(1, 1, QImage::Format_ARGB32);
        empty.fill(Qt::transparent);
        return empty;
    }
    return {};
}

ReleaseNotesBrowser::ReleaseNotesBrowser(QWidget* parent) : QTextBrowser(parent) {
    setDocument(new ReleaseNotesDocument(this));
    setOpenLinks(false);
    setOpenExternalLinks(false);
}

QVariant ReleaseNotesBrowser::loadResource(int /*type*/, const QUrl& /*name*/) {
    return {};
}

}  // namespace nimbora
