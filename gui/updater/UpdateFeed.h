// Reads the one update record of a (verified) update feed. Element names may stand at any depth:
// the character data of an element (white-space-only pieces skipped, each piece trimmed) is
// appended to the field of the most recently started element. A "Nimbora" element starts a record:
// it empties title, version, pubDate, platform and releaseNotesLink, while the package's fields
// (downloadLink, md5Sum, sha256, size) are kept and joined. A feed with a DTD, bad XML or no end
// of document is no feed.
#pragma once

#include <QByteArray>

#include "gui/updater/AvailableUpdate.h"

namespace nimbora {

// The record of `feed` in `record` (its fields as read, unchecked: see AvailableUpdate::isComplete);
// false when the feed cannot be read. Logs the reading's steps.
bool readUpdateFeed(const QByteArray& feed, AvailableUpdate* record);

}  // namespace nimbora
