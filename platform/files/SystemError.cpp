#include "platform/files/SystemError.h"

#include <cerrno>
#include <cstring>

namespace nimbora {

std::string systemErrorText(int error) {
    const int saved = errno;
    char buffer[256];
    // The GNU strerror_r: returns the text, either a static string or one written into `buffer`.
    std::string text = ::strerror_r(error, buffer, sizeof buffer);
    errno = saved;
    return text;
}

}  // namespace nimbora
