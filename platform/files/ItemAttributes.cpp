/*
 * Hands each request to the form of the extended attribute call that does not follow a link, and
 * leaves errno as that call set it.
 */
#include "platform/files/ItemAttributes.h"

#include <linux/limits.h>
#include <sys/xattr.h>

namespace nimbora {

std::optional<std::string> readItemAttribute(const std::filesystem::path& path, const std::string& name) {
    // As large as Linux lets a value be, so one call is enough and no size has to be asked for
    // first.
    std::string value(XATTR_SIZE_MAX, '\0');
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (size < 0) return std::nullopt;
    // An empty attribute becomes an empty string, which is not the same as nothing.
    value.resize(static_cast<std::size_t>(size));
    return value;
}

bool setItemAttribute(const std::filesystem::path& path, const std::string& name, const std::string& value) {
    return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

bool removeItemAttribute(const std::filesystem::path& path, const std::string& name) {
    return ::lremovexattr(path.c_str(), name.c_str()) == 0;
}

}  // namespace nimbora
