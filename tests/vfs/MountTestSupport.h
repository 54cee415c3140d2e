// Set-up of the mount tests: a temporary home folder (and so product folder), and volume answers
// the test gives.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/volume/VolumeQueries.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::test {

// The home folder is a fresh temporary folder while alive.
class TemporaryHome {
  public:
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path product() const { return home_.path() / "Nimbora"; }

  private:
    TempDir home_{"mount-home"};
    ScopedEnvironment environment_{{{"NIMBORAHOMEDIR", home_.path().string()}}};
};

// Volume answers installed while alive: the labels of the roots named in `labels` (any other path
// is no volume's root), the mount roots named in `roots`.
class FixedVolumes final : public volume::VolumeQueries {
  public:
    FixedVolumes() { volume::setVolumeQueries(this); }
    ~FixedVolumes() override { volume::setVolumeQueries(nullptr); }
    FixedVolumes(const FixedVolumes&) = delete;
    FixedVolumes& operator=(const FixedVolumes&) = delete;

    bool canHoldMount(const std::filesystem::path&) const override { return true; }
    std::optional<volume::VolumeLabel> volumeLabel(const std::filesystem::path& root) const override {
        const auto found = labels.find(root.string());
        if (found == labels.end()) return std::nullopt;
        return found->second;
    }
    bool isMountRoot(const std::filesystem::path& path) const override {
        return roots.count(path.string()) != 0;
    }

    std::map<std::string, volume::VolumeLabel> labels;
    std::set<std::string> roots;
};

}  // namespace nimbora::test
