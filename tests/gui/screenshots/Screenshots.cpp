/*
 * Keeps the screenshot entries in one map ordered by name, filled by static initialisers through
 * registerScreenshot and read back through screenshots().
 */
#include "tests/gui/screenshots/Screenshots.h"

#include <QMessageBox>
#include <cstdio>
#include <cstdlib>

namespace nimbora::test {

namespace {

// The local static is built on first use, so entries in other source files can register whatever
// order those files initialise in.
std::map<std::string, ScreenshotMaker>& registry() {
    static std::map<std::string, ScreenshotMaker> entries;
    return entries;
}

}  // namespace

Screenshot Screenshot::of(std::unique_ptr<QWidget> widget) {
    QWidget* shown = widget.get();
    return Screenshot{shown, std::shared_ptr<QWidget>(std::move(widget))};
}

Screenshot messageBoxShot(const MessageRequest& request) {
    return Screenshot::of(buildMessageBox(request));
}

bool registerScreenshot(const char* name, ScreenshotMaker make) {
    if (!registry().emplace(name, make).second) {
        std::fprintf(stderr, "screenshot \"%s\" registered twice\n", name);
        std::abort();
    }
    return true;
}

const std::map<std::string, ScreenshotMaker>& screenshots() {
    return registry();
}

}  // namespace nimbora::test
