// The program as the drop area and the Add page see it in their tests: a FakeCore, scripted
// prompts and a command context without a channel, bundled into one ShellContext. Also lets
// GoogleTest print Qt texts (and lists of them) readably in failures.
#pragma once

#include <QString>
#include <ostream>

#include "gui/shell/ShellParts.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace nimbora::test {

struct DropTestContext {
    FakeCore core;
    ScriptedPrompts prompts;
    QList<QUrl> openedUrls;
    ShellContext context{core, prompts, CommandContext{&core, QString()},
                         [this](const QUrl& url) { openedUrls.append(url); }};
};

}  // namespace nimbora::test
