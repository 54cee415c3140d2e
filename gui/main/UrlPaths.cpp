/*
 * Picks local paths out of URLs by QUrl's own file test, so a mixed list may give fewer paths.
 */
#include "gui/main/UrlPaths.h"

namespace nimbora {

QString localPathOfUrl(const QUrl& url) {
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

QStringList localPathsOfUrls(const QList<QUrl>& urls) {
    QStringList paths;
    for (const QUrl& url : urls) {
        if (url.isLocalFile()) paths.append(url.toLocalFile());
    }
    return paths;
}

}  // namespace nimbora
