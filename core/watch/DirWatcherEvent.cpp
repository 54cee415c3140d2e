#include "core/watch/DirWatcherEvent.h"

namespace nimbora {

std::string dirWatchEventName(int type) {
    static const char* const kNames[] = {"NONE", "CREATE", "DELETE", "MODIFY", "RENOLD", "RENNEW"};
    return type >= 0 && type < 6 ? kNames[type] : "????";
}

}  // namespace nimbora
