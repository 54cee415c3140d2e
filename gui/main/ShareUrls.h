// The web addresses the share page opens for a share link: the e-mail to friends, the posts on the
// two social sites, and the check that decides whether a link may open in the browser. Every value
// of a query is percent-encoded as a whole, so that a folder name or link holding "&", "#", "+" or
// "=" stays one value; decoded, each value is the text the page composed.
//
// Threads: any (plain functions; the social sites' addresses are build settings).
#pragma once

#include <QString>
#include <QUrl>

namespace nimbora {

// "mailto:" with the subject and body of the mail that tells `sender` shared `folder` at `link`.
QUrl shareMailUrl(const QString& sender, const QString& folder, const QString& link);
// The first social site's send dialog with the link to `folder`.
QUrl facebookShareUrl(const QString& folder, const QString& link);
// The second social site's post form with the link to `folder`.
QUrl twitterShareUrl(const QString& folder, const QString& link);

// Whether `link` is an https address on the portal host (the only links the page opens).
bool isPortalLink(const QString& link);

}  // namespace nimbora
