// Send links: the web link of a local file or folder, or of a whole cloud folder named by its
// uuid, for the user's command to send it. The link is the share link of the tree that holds the
// path (VirtualFilesystem::getShareLink); this finds or makes that tree. ConfigStore reaches it
// through its SendLinkBuilder, installed at start (installSendLinks).
//
// Locks: the store's open trees are collected under its storeMutex, which is released before any
// link is built; building a link holds the tree's lock across the upload of the share block.
#pragma once

#include <string>
#include <string_view>

namespace nimbora {

// A path as comparable text: turned into a native path and back. Paths are byte-exact here, so
// this changes nothing ("\" is a name character, not a separator).
std::string pathAsGenericText(std::string_view text);

// The link of `target`, or "" when none could be made:
// 1. an absolute path below the mount point of an open tree (whole components, trees in uuid
//    order): that tree's share link of the path; a path inside a cloud folder that names nothing
//    there gives "";
// 2. the uuid of a folder record: the whole folder, its manifest opened in a temporary tree;
// 3. another absolute path: cloudified as a share folder (runInstalledCloudifyJob, not listed in the
//    account), which is forgotten again, then the whole of it shared. Without an installed job:
//    "" and one log line.
// An empty or relative path, or one with a "." or ".." component, gives "" and sends nothing.
std::string getSendThisLink(const std::string& target);

// Installs getSendThisLink as the process's store's SendLinkBuilder.
void installSendLinks();

}  // namespace nimbora
