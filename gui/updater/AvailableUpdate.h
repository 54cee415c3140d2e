// One update record of the signed update feed: the offered release and its package.
//
// The feed's texts are outside input even under a valid signature, so a record is offered only when
// every field reads well (isComplete): a version of at most 64 printable ASCII characters, both
// links absolute https addresses, the package's SHA-256 as 64 lowercase hex digits and its size
// between 1 byte and 2 GiB.
#pragma once

#include <QString>
#include <QUrl>
#include <QtGlobal>

namespace nimbora {

struct AvailableUpdate {
    static constexpr int kMaxVersionLength = 64;
    static constexpr qint64 kMaxPackageSize = qint64(2) * 1024 * 1024 * 1024;

    QString title;
    QString version;
    QString pubDate;
    QString platform;
    QString releaseNotesLink;
    QString downloadLink;
    // The package's MD5 digest as the feed states it; compared with the package's as exact text.
    QString md5Sum;
    // The package's SHA-256 digest: 64 lowercase hex digits.
    QString sha256;
    // The package's size in bytes, as the feed's "size" text reads; 0 when it does not read well.
    qint64 size = 0;

    // Every field read well (see above); `problem`, when given, names the first that did not.
    bool isComplete(QString* problem = nullptr) const;

    QUrl releaseNotesUrl() const { return QUrl(releaseNotesLink, QUrl::StrictMode); }
    QUrl downloadUrl() const { return QUrl(downloadLink, QUrl::StrictMode); }

    // The size of a feed's "size" text: decimal digits only, 1 to kMaxPackageSize; else 0.
    static qint64 parseSize(const QString& text);
};

}  // namespace nimbora
