#include "gui/main/DropContent.h"

#include <QMimeData>

#include "gui/shell/BackgroundCommands.h"

namespace nimbora {

DropContent classifyDrop(const QMimeData& data) {
    const bool hasText = data.hasFormat(QStringLiteral("text/plain"));
    if (hasText && isShareLink(data.text())) return DropContent::WebLink;
    if (data.hasUrls()) return DropContent::Urls;
    if (hasText) return DropContent::OtherText;
    // Without a text form the HTML names no link: an empty one would add the working folder.
    if (data.hasHtml() && !data.text().isEmpty()) return DropContent::Html;
    return DropContent::Nothing;
}

}  // namespace nimbora
