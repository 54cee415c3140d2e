#include "core/runtime/GlobalLocale.h"

#include <stdexcept>

namespace nimbora {

std::locale withClassicNumbers(const std::locale& base) {
    return std::locale(base, std::locale::classic(), std::locale::numeric);
}

std::locale setGlobalLocale() {
    std::locale user;  // the current global locale, kept when the user's cannot be made
    try {
        user = std::locale("");
    } catch (const std::runtime_error&) {
        // An unknown locale name in the environment.
    }
    const std::locale installed = withClassicNumbers(user);
    std::locale::global(installed);
    return installed;
}

}  // namespace nimbora
