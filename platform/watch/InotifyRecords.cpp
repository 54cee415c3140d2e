#include "platform/watch/InotifyRecords.h"

#include <sys/inotify.h>

#include <cstring>

namespace nimbora::inotify {

bool parseRecords(std::string_view bytes, std::vector<Record>& out) {
    constexpr std::size_t kHeader = sizeof(inotify_event);
    static_assert(kHeader == 16);
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < kHeader) return false;
        inotify_event header;
        std::memcpy(&header, bytes.data() + at, kHeader);  // the buffer need not be aligned
        at += kHeader;
        if (header.len > bytes.size() - at) return false;
        std::string_view name = bytes.substr(at, header.len);
        // The name is padded with NULs up to len; a name without its NUL ends at len.
        name = name.substr(0, name.find('\0'));
        at += header.len;
        out.push_back(Record{header.wd, header.mask, header.cookie, name});
    }
    return true;
}

}  // namespace nimbora::inotify
