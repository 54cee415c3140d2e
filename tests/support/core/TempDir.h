// A temporary folder that exists for the lifetime of the object.
#pragma once

#include <filesystem>
#include <string>

namespace nimbora::test {

class TempDir {
  public:
    // Creates a fresh, empty folder under the system's temporary folder.
    explicit TempDir(const std::string& prefix = "nimbora-test");
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

// Writes `data` to `path`, creating missing parent folders.
void writeFile(const std::filesystem::path& path, const std::string& data);
// The whole content of `path`; fails the current test when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace nimbora::test
