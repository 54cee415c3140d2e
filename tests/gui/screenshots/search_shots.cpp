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
    return {{"/home/demo/Pictures/photo-beach.jpg", false},
            {"/home/demo/Pictures/photo-city.png", false},
            {"/home/demo/Pictures/2024/photo-snow.jpg", false},
            {"/home/demo/Documents/photo-list.pdf", false},
            {"/home/demo/Pictures/photos", true}};
}

}  // namespace

NIMBORA_SCREENSHOT(search_popup_hits) {
    auto shots = std::make_shared<FoldersPageForShots>();
    // The canned answer must be in place before setText below, since changing the text is what
    // starts the search.
    shots->core.setAnswer(QStringLiteral("searchFiles"), QVariant::fromValue(photosFound()));
    RxUISearchModel* hits = shots->page->searchPopup()->model();
    bool finished = false;
    // The slot writes to a local through a reference, while the model lives on inside the returned
    // picture; that is why the connection is removed again before the return.
    QObject::connect(hits, &RxUISearchModel::searchFinished, hits, [&finished] { finished = true; });
    shots->page->searchInput()->setText(QStringLiteral("photo"));
    QElapsedTimer waited;
    waited.start();
    // Events are run in turns of at most 50 ms so that the search can report its end; after 30
    // seconds the picture is taken with whatever the popup holds.
    while (!finished && waited.elapsed() < kSearchWaitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QObject::disconnect(hits, &RxUISearchModel::searchFinished, hits, nullptr);
    return Screenshot{shots->page.get(), shots};
}

}  // namespace nimbora::test
