/*
 * Changes process-wide variables and undoes this from saved_, where nullopt marks a variable that
 * was not set. Overlapping objects must therefore end in reverse order of creation.
 */
#include "tests/support/core/ScopedEnvironment.h"

#include <stdlib.h>

namespace nimbora::test {

ScopedEnvironment::ScopedEnvironment(const std::map<std::string, std::string>& values,
                                     const std::vector<std::string>& cleared) {
    for (const auto& [name, value] : values) {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    for (const std::string& name : cleared) {
        if (values.count(name) != 0) continue;
        remember(name);
        unsetenv(name.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    // If cleared names a variable twice, the second record is nullopt; going backwards applies the
    // first, original value last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnvironment::remember(const std::string& name) {
    const char* old = getenv(name.c_str());
    // Copies the text, since a later setenv may invalidate getenv's pointer.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
}

}  // namespace nimbora::test
