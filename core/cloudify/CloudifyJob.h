// The cloudify job: turns one local folder (or file) into a cloud folder on the calling thread,
// which it blocks until every file is uploaded or the job is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/vfs/CloudifyJobHook.h"

namespace nimbora {

// Codes of CloudifyJobResult::errorCode beyond the tree's.
// The start path is neither a file nor a folder that can be listed: missing, gone before its walk
// began, or refused to this user. Nothing of the folder is kept.
inline constexpr int kCloudifyNotAFolder = 5;
// The folder record could not be registered.
inline constexpr int kCloudifyNotRegistered = 7;
// The folder was cloudified, but files of it are missing from it: uploads that failed, names that
// cannot be stored, a part of the tree that could not be listed. The result holds the folder;
// the done message names the count in "failedFiles", and the log names each file.
inline constexpr int kCloudifyFilesFailed = 8;

// How long the job waits for its next result before it looks at its folder's state and the core
// stop again: a cancel posts nothing to the job.
inline constexpr std::chrono::milliseconds kCloudifyJobPollInterval{250};

// The one form of a folder path that the job cloudifies and the cloudify requests check against
// the account's folders: absolute (a relative path taken from the current folder), lexically
// normal ("." and ".." resolved in the text), without a trailing "/" (unless it is "/"), and with
// every symbolic link in it resolved as the system resolves them (a link in a parent folder as
// well as the path itself); of a path whose end does not exist, the part that exists is resolved
// and the rest kept as written. "" stays "".
std::string cloudifyJobPath(std::string_view path);

// Codes: 0 cloudified (the result holds the folder's tree), 1 stopped (cancelled, the folder
// removed, or the core stopped), 3 a path left out of cloudify, 4 no path, 5 not a folder or file
// that can be read, 7 not registered (nothing is stored and no walker starts), 8 cloudified with
// files missing (each logged by its path, counted at the end; the result holds the tree).
// The job ends only once the server holds the folder's manifest: a refused upload is sent again
// with the uploader's pause until it is taken, the folder is removed or the core stops (the
// folder then stays listed on this computer, and its next opening uploads the manifest).
CloudifyJobResult runCloudifyJob(const std::string& path, bool listInAccount, std::int32_t folderType);

}  // namespace nimbora
