// Sets environment variables for the lifetime of the object and restores the earlier values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbora::test {

class ScopedEnvironment {
  public:
    // Sets each variable of `values`, and removes each of `cleared` that `values` does not set.
    explicit ScopedEnvironment(const std::map<std::string, std::string>& values,
                               const std::vector<std::string>& cleared = {});
    ~ScopedEnvironment();

    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    void remember(const std::string& name);

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // restored in reverse
};

}  // namespace nimbora::test
