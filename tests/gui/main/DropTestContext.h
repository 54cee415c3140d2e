// The program as the drop area and the Add page see it in their tests: a FakeCore, scripted
// prompts and a command context without a channel, bundled into one ShellContext.
#pragma once

#include "gui/shell/ShellParts.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {

struct DropTestContext {
    FakeCore core;
    ScriptedPrompts prompts;
    QList<QUrl> openedUrls;
    ShellContext context{core, prompts, CommandContext{&core, QString()},
                         [this](const QUrl& url) { openedUrls.append(url); }};
};

}  // namespace nimbora::test
