/*
 * Reads the XML in a single pass: a start element decides which text is being collected, character
 * data goes into a local FeedTexts, and the caller's record is filled only when the end of the
 * document is reached. A false result therefore leaves the record as it was, even when many fields
 * had already been read. The values are not judged here: a well-formed feed without a known
 * element still returns true, with empty texts.
 */
#include "gui/updater/UpdateFeed.h"

#include <QXmlStreamReader>

#include "gui/bridge/GuiLog.h"

namespace nimbora {

namespace {

// The record's texts as they are read; size stays text until the whole feed is read.
struct FeedTexts {
    QString title, version, pubDate, platform, releaseNotesLink, downloadLink, md5Sum, sha256, size;

    // Maps an element name, compared exactly and with case, to its text; null for other elements,
    // whose text is then dropped.
    QString* field(QStringView element) {
        if (element == u"title") return &title;
        if (element == u"version") return &version;
        if (element == u"pubDate") return &pubDate;
        if (element == u"platform") return &platform;
        if (element == u"releaseNotesLink") return &releaseNotesLink;
        if (element == u"downloadLink") return &downloadLink;
        if (element == u"md5Sum") return &md5Sum;
        if (element == u"sha256") return &sha256;
        if (element == u"size") return &size;
        return nullptr;
    }

    // The package's texts are left alone, so a downloadLink read before the record's start element
    // survives it.
    void startRecord() {
        title.clear();
        version.clear();
        pubDate.clear();
        platform.clear();
        releaseNotesLink.clear();
    }
};

}  // namespace

bool readUpdateFeed(const QByteArray& feed, AvailableUpdate* record) {
    logInfo(LogCategory::Gui) << "NimboraUpdater: Feed download finished. Commencing xml parsing...";
    QXmlStreamReader reader(feed);
    FeedTexts texts;
    QString current;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (reader.hasError()) {
            // A feed cut short returns false without this log line.
            if (reader.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
                logInfo(LogCategory::Gui) << "NimboraUpdater: Feed parsing failed at line - "
                                          << reader.lineNumber() << ": " << reader.errorString();
            }
            return false;
        }
        switch (token) {
            case QXmlStreamReader::DTD:
                // A document type may declare entities that expand without bound: no feed has one.
                logInfo(LogCategory::Gui) << "NimboraUpdater: Feed parsing failed at line - "
                                          << reader.lineNumber() << ": a document type declaration";
                return false;
            case QXmlStreamReader::StartElement:
                // An end element does not reset this, so text after a closing tag still counts for
                // the element opened last.
                current = reader.name().toString();
                if (current == QLatin1String("Nimbora")) {
                    texts.startRecord();
                }
                break;
            case QXmlStreamReader::Characters:
                if (!reader.isWhitespace()) {
                    if (QString* field = texts.field(current)) {
                        // Appended because one element's text may come in pieces: a version
                        // written as "1." and "2" with an XML comment between them gives "1.2".
                        field->append(reader.text().trimmed());
                    }
                }
                break;
            case QXmlStreamReader::EndDocument:
                logInfo(LogCategory::Gui) << "NimboraUpdater: Finished update xml parsing...";
                record->title = texts.title;
                record->version = texts.version;
                record->pubDate = texts.pubDate;
                record->platform = texts.platform;
                record->releaseNotesLink = texts.releaseNotesLink;
                record->downloadLink = texts.downloadLink;
                record->md5Sum = texts.md5Sum;
                record->sha256 = texts.sha256;
                // Converted only now, since the digits may have come in several pieces.
                record->size = AvailableUpdate::parseSize(texts.size);
                return true;
            default:
                break;
        }
    }
    return false;  // the data ended before the document did
}

}  // namespace nimbora
