#include "gui/main/ShareLinkFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QUrl>
#include <cerrno>

#include "gui/shell/NimboraConstants.h"
#include "platform/shell/FileDescriptor.h"

namespace nimbora {
namespace {

QString withoutLineEnd(const QByteArray& line) {
    return QString::fromUtf8(line.endsWith('\r') ? line.chopped(1) : line);
}

}  // namespace

std::optional<QByteArray> readShareLinkFileHead(const QString& path) {
    // O_NOFOLLOW refuses a symbolic link; O_NONBLOCK keeps a pipe that took the file's place
    // after the listing from blocking the open; fstat then refuses anything but a regular file.
    const QByteArray name = QFile::encodeName(path);
    const FileDescriptor file(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

    QByteArray head(kShareLinkFileReadLimit, Qt::Uninitialized);
    qint64 filled = 0;
    while (filled < kShareLinkFileReadLimit) {
        const ssize_t read =
            ::read(file.get(), head.data() + filled, static_cast<size_t>(kShareLinkFileReadLimit - filled));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return std::nullopt;
        if (read == 0) break;
        filled += read;
    }
    head.truncate(filled);
    return head;
}

QString shareLinkOfContent(const QByteArray& content) {
    const QList<QByteArray> lines = content.split('\n');
    return QStringLiteral("http://") + withoutLineEnd(lines.value(0)) + QLatin1Char(':') +
           withoutLineEnd(lines.value(1));
}

bool isPortalShareLink(const QString& link) {
    // The core takes the block identifier and the key from the link's last 129 characters after
    // dropping blanks: the character between them must be one printable ASCII character, no
    // blank, so that the characters checked here are the ones the core reads.
    static const QRegularExpression blockAndKey(QStringLiteral("[0-9A-Fa-f]{64}[!-~][0-9A-Fa-f]{64}\\z"));
    const QUrl url(link, QUrl::StrictMode);
    const QUrl portal(QStringLiteral("https://") + NimboraConstants::host(NimboraConstants::HostRole::Portal),
                      QUrl::StrictMode);
    if (!url.isValid() || !portal.isValid() || portal.host().isEmpty()) return false;
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) return false;
    // No user info, not even an empty one (QUrl drops that): a share link never holds an "@".
    if (!url.userInfo().isEmpty() || link.contains(QLatin1Char('@'))) return false;
    if (url.host() != portal.host() || url.port() != portal.port()) return false;
    return blockAndKey.match(link).hasMatch();
}

QString shareLinkHost(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return QString();
    const QString host = url.host(QUrl::FullyEncoded);
    return url.port() < 0 ? host : host + QLatin1Char(':') + QString::number(url.port());
}

}  // namespace nimbora
