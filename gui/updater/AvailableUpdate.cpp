/*
 * Decides whether an update description is usable by checking its fields in a fixed order and
 * naming the first one that fails. The helpers judge the form of a value only: nothing is fetched,
 * and no digest is compared with a file.
 */
#include "gui/updater/AvailableUpdate.h"

namespace nimbora {

namespace {

bool isAbsoluteHttpsLink(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty();
}

// Accepts space to "~". An empty text passes, so the caller tests for that itself.
bool isPrintableAsciiText(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
            return false;
        }
    }
    return true;
}

// Upper-case digits are refused, so a digest must be in lower case before it gets here.
bool isLowerHexDigest(const QString& text, int length) {
    if (text.size() != length) {
        return false;
    }
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) {
            return false;
        }
    }
    return true;
}

// Returns false in every case, so that a check can report and leave in one statement; a null
// `problem` skips the report.
bool failOnField(QString* problem, const char* field) {
    if (problem) {
        *problem = QString::fromLatin1(field);
    }
    return false;
}

}  // namespace

qint64 AvailableUpdate::parseSize(const QString& text) {
    // Twelve digits hold every size up to the bound; more, also with leading zeros, is no size.
    if (text.isEmpty() || text.size() > 12) {
        return 0;
    }
    // Twelve digits stay far below qint64's limit, so the sum cannot overflow. "0042" gives 42;
    // "4k" and "000" give 0, which stands for no valid size.
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return 0;
        }
        value = value * 10 + (c.unicode() - u'0');
    }
    return value >= 1 && value <= kMaxPackageSize ? value : 0;
}

bool AvailableUpdate::isComplete(QString* problem) const {
    if (title.isEmpty()) {
        return failOnField(problem, "title");
    }
    if (version.isEmpty() || version.size() > kMaxVersionLength || !isPrintableAsciiText(version)) {
        return failOnField(problem, "version");
    }
    if (pubDate.isEmpty()) {
        return failOnField(problem, "pubDate");
    }
    if (platform.isEmpty()) {
        return failOnField(problem, "platform");
    }
    if (!isAbsoluteHttpsLink(releaseNotesLink)) {
        return failOnField(problem, "releaseNotesLink");
    }
    if (!isAbsoluteHttpsLink(downloadLink)) {
        return failOnField(problem, "downloadLink");
    }
    if (md5Sum.isEmpty()) {
        return failOnField(problem, "md5Sum");
    }
    if (!isLowerHexDigest(sha256, 64)) {
        return failOnField(problem, "sha256");
    }
    // Also catches the 0 that parseSize returns for bad text.
    if (size < 1 || size > kMaxPackageSize) {
        return failOnField(problem, "size");
    }
    return true;
}

}  // namespace nimbora
