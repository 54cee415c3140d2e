// Dropped and pasted URLs as local paths: the one rule of the tab strip, the pages and the drop
// area. A file URL gives its local path; any other scheme gives no path.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace nimbora {

// The local path of a file URL; empty for any other URL.
QString localPathOfUrl(const QUrl& url);

// The local paths of the file URLs among `urls`, in order; the others are left out.
QStringList localPathsOfUrls(const QList<QUrl>& urls);

}  // namespace nimbora
