#include "gui/updater/AvailableUpdate.h"

namespace nimbora {

namespace {

bool isAbsoluteHttps(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty();
}

bool isPrintableAscii(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
            return false;
        }
    }
    return true;
}

bool isLowerHex(const QString& text, int length) {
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

bool fail(QString* problem, const char* field) {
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
        return fail(problem, "title");
    }
    if (version.isEmpty() || version.size() > kMaxVersionLength || !isPrintableAscii(version)) {
        return fail(problem, "version");
    }
    if (pubDate.isEmpty()) {
        return fail(problem, "pubDate");
    }
    if (platform.isEmpty()) {
        return fail(problem, "platform");
    }
    if (!isAbsoluteHttps(releaseNotesLink)) {
        return fail(problem, "releaseNotesLink");
    }
    if (!isAbsoluteHttps(downloadLink)) {
        return fail(problem, "downloadLink");
    }
    if (md5Sum.isEmpty()) {
        return fail(problem, "md5Sum");
    }
    if (!isLowerHex(sha256, 64)) {
        return fail(problem, "sha256");
    }
    if (size < 1 || size > kMaxPackageSize) {
        return fail(problem, "size");
    }
    return true;
}

}  // namespace nimbora
