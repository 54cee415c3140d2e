// The folders page over the fake core's sample folders, for the pictures of the page, its menus and
// its search popup. Members go in reverse order: the page first.
#pragma once

#include <QObject>
#include <memory>

#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {

struct FoldersPageForShots {
    FoldersPageForShots() {
        core.useSampleAccount();
        page = std::make_unique<ReduxUIFoldersWidget>(context);
        page->setModel(&model);
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, page.get(),
                         &ReduxUIFoldersWidget::update);
        model.setMountedFileSystems(FakeCore::sampleFolders());
    }

    FakeCore core;
    ScriptedPrompts prompts;
    ShellContext context{core, prompts, CommandContext{&core, QString()}, [](const QUrl&) {}};
    FSModel model;
    std::unique_ptr<ReduxUIFoldersWidget> page;
};

}  // namespace nimbora::test
