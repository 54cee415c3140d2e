// The downloads watcher's boxes: the question for a share-link file that arrived, and the
// message for one whose link is not a share link of the portal.
#include "gui/main/DirectoryWatcher.h"
#include "tests/gui/screenshots/Screenshots.h"

namespace nimbora::test {

NIMBORA_SCREENSHOT(watch_question) {
    return messageBoxShot(DirectoryWatcher::question(QStringLiteral("Holiday Photos")));
}

NIMBORA_SCREENSHOT(watch_refusal) {
    return messageBoxShot(DirectoryWatcher::refusal(QStringLiteral("Holiday Photos.nimbora"),
                                                    QStringLiteral("files.example.com")));
}

}  // namespace nimbora::test
