// What a drop or the clipboard carries, as the pages take it: one rule for the drop area, the
// folders page and its paste command.
//
// Only a real text form counts as text: Qt's hasText() also answers true for a bare URL list. File
// managers put a text form beside the URLs of the files they drag, and browsers the link's text
// beside its URL; so a web link in the text is looked at first, then the URLs, and only then other
// text and HTML.
#pragma once

#include <QString>

class QMimeData;

namespace nimbora {

enum class DropContent {
    WebLink,    // text that begins with "http://" or "https://" (any case): a share link
    Urls,       // a list of URLs (the pages take the file URLs among them as paths)
    OtherText,  // text that is no web link; taken without effect
    Html,       // HTML with a text form that is not empty
    Nothing,    // nothing of the above, or HTML without text (it names no link)
};

DropContent classifyDrop(const QMimeData& data);

}  // namespace nimbora
