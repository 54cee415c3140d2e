// Share-link files: small text files named "<folder>.nimbora" that a browser saves when the user
// downloads a shared folder's link. The first line and the second line give the link
// "http://" + first + ":" + second; further lines are ignored.
//
// Such a file can arrive from any site, so its link is offered only when it is a share link of
// this program's portal: the portal host, no user info, and a path that ends in the share's block
// identifier and key (64 hex digits, one character, 64 hex digits), which is what the core reads.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace nimbora {

// How much of a link file is read: the two lines never need more.
inline constexpr qint64 kShareLinkFileReadLimit = 4096;

// The first kShareLinkFileReadLimit bytes of the file at `path`; nullopt when it is not a
// regular file (a symbolic link is not followed) or cannot be read. Never blocks on a pipe.
std::optional<QByteArray> readShareLinkFileHead(const QString& path);

// The link of a link file's content (UTF-8): "http://" + first line + ":" + second line, without
// line ends; a missing line counts as empty.
QString shareLinkOfContent(const QByteArray& content);

// True when `link` is a share link of the portal host (NimboraConstants::host(HostRole::Portal)).
bool isPortalShareLink(const QString& link);

// The link's host, with its port when it has one, as shown to the user and logged; empty when
// the link has none. Never any part of its path.
QString shareLinkHost(const QString& link);

}  // namespace nimbora
