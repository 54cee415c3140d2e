// The cloudify job: turns one local folder (or file) into a cloud folder on the calling thread,
// which it blocks until every file is uploaded or the job is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/vfs/CloudifyJob.h"

namespace nimbora {

// Codes of CloudifyJobResult::errorCode beyond the tree's: the folder record could not be
// registered.
inline constexpr int kCloudifyNotRegistered = 7;

// How long the job waits for its next result before it looks at its folder's state and the core
// stop again: a cancel posts nothing to the job.
inline constexpr std::chrono::milliseconds kCloudifyJobPollInterval{250};

// The one form of a folder path that the job cloudifies and the cloudify requests check against
// the account's folders: absolute (a relative path taken from the current folder), lexically
// normal ("." and ".." resolved in the text), without a trailing "/" (unless it is "/"), and,
// while the path itself is a symbolic link, its target in its place (a relative target read
// against the link's folder), at most 40 links deep as the system resolves them. "" stays "".
std::string cloudifyJobPath(std::string_view path);

// Codes: 0 cloudified (the result holds the folder's tree), 1 stopped (cancelled or the core
// stopped), 3 a path left out of cloudify, 4 no path, 7 not registered (nothing is stored and no
// walker starts). Files whose upload failed are missing from the tree, each logged by its path
// and counted at the end; they leave the code at 0.
CloudifyJobResult runCloudifyJob(const std::string& path, bool listInAccount, std::int32_t folderType);

}  // namespace nimbora
