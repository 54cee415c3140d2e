// The folders page with its search popup open over the hits of a search.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <memory>

#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/main/RxUISearch.h"
#include "gui/main/RxUISearchModel.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {
namespace {

constexpr qint64 kSearchWaitMs = 30000;

// The page over the sample folders, the core finding a few photos in each; members go in reverse
// order, the page first.
struct SearchPageForShots {
    SearchPageForShots() {
        core.useSampleAccount();
        CoreApi::SearchResults found;
        for (const char* path : {"/home/demo/Pictures/photo-beach.jpg", "/home/demo/Pictures/photo-city.png",
                                 "/home/demo/Pictures/2024/photo-snow.jpg",
                                 "/home/demo/Documents/photo-list.pdf", "/home/demo/Pictures/photos"}) {
            found.append(path);
        }
        core.setAnswer(QStringLiteral("searchFiles"), QVariant::fromValue(found));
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

}  // namespace

NIMBORA_SCREENSHOT(search_popup_hits) {
    auto shots = std::make_shared<SearchPageForShots>();
    RxUISearchModel* hits = shots->page->searchPopup()->model();
    bool finished = false;
    QObject::connect(hits, &RxUISearchModel::searchFinished, hits, [&finished] { finished = true; });
    shots->page->searchInput()->setText(QStringLiteral("photo"));
    QElapsedTimer waited;
    waited.start();
    while (!finished && waited.elapsed() < kSearchWaitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QObject::disconnect(hits, &RxUISearchModel::searchFinished, hits, nullptr);
    return Screenshot{shots->page.get(), shots};
}

}  // namespace nimbora::test
