// The cloudify job as the folder trees reach it: the cloudify engine lies above them and installs
// its job at start; until then none runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nimbora {

class VirtualFilesystem;

// Folder type of a folder made only to serve a send link (FolderTypes SHARE).
inline constexpr std::int32_t kShareFolderType = 6;

struct CloudifyJobResult {
    int errorCode = 0;                        // 0 cloudified; 1 stopped, 3 left out, 4 no path
    std::shared_ptr<VirtualFilesystem> tree;  // the new folder on code 0, else empty
};

// Cloudifies the local folder or file at `path` synchronously as a folder of `folderType`;
// `listInAccount` false makes the folder only to serve a send link.
using CloudifyJob =
    std::function<CloudifyJobResult(const std::string& path, bool listInAccount, std::int32_t folderType)>;

// Installs the job (the cloudify engine at start, tests); an empty one removes it. Any thread.
void setCloudifyJob(CloudifyJob job);

// Runs the installed job on the calling thread; nothing when none is installed.
std::optional<CloudifyJobResult> runInstalledCloudifyJob(const std::string& path, bool listInAccount,
                                                         std::int32_t folderType);

}  // namespace nimbora
