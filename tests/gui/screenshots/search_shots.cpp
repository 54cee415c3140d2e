// The folders page with its search popup open over the hits of a search.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <memory>

#include "gui/main/RxUISearch.h"
#include "gui/main/RxUISearchModel.h"
#include "tests/gui/screenshots/FoldersPageForShots.h"
#include "tests/gui/screenshots/Screenshots.h"

namespace nimbora::test {
namespace {

constexpr qint64 kSearchWaitMs = 30000;

// The paths the core finds in each folder.
CoreApi::SearchResults photosFound() {
    CoreApi::SearchResults found;
    for (const char* path : {"/home/demo/Pictures/photo-beach.jpg", "/home/demo/Pictures/photo-city.png",
                             "/home/demo/Pictures/2024/photo-snow.jpg", "/home/demo/Documents/photo-list.pdf",
                             "/home/demo/Pictures/photos"}) {
        found.append(path);
    }
    return found;
}

}  // namespace

NIMBORA_SCREENSHOT(search_popup_hits) {
    auto shots = std::make_shared<FoldersPageForShots>();
    shots->core.setAnswer(QStringLiteral("searchFiles"), QVariant::fromValue(photosFound()));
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
