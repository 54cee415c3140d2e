// The self-updater's windows: the offer of a release, collapsed and with its release notes shown,
// and the download window part-way through a download. No request is made: the offer's notes
// address is not https (so the viewer asks nothing) and sample notes are put in its browser; the
// download window is shown without starting.
#include <QTextBrowser>
#include <memory>

#include "gui/shell/ShellParts.h"
#include "gui/updater/AvailableUpdate.h"
#include "gui/updater/DownloadManager.h"
#include "gui/updater/NimboraUpdater.h"
#include "gui/updater/NimboraUpdaterViewer.h"
#include "gui/updater/PackageFolder.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {
namespace {

constexpr char kUpdaterSampleNotes[] =
    "<h3>Nimbora 2.4.1</h3>"
    "<p>This release makes cloudifying large folders faster and fixes problems reported since "
    "2.4.0.</p>"
    "<ul><li>Folders with many small files upload up to twice as fast.</li>"
    "<li>A paused backup resumes where it stopped after the computer wakes up.</li>"
    "<li>The settings page keeps the chosen downloads folder after a restart.</li>"
    "<li>Share links copied from the folder list open in every browser.</li></ul>"
    "<p>See <a href=\"https://www.nimbora.invalid/releases\">all releases</a>.</p>";

struct UpdateViewerForShots {
    explicit UpdateViewerForShots(bool expanded) {
        if (expanded) viewer.onToggleDetailsButtonClicked();
        if (auto* notes = viewer.findChild<QTextBrowser*>(QStringLiteral("changelogBrowser"))) {
            notes->setHtml(QString::fromLatin1(kUpdaterSampleNotes));
        }
    }

    static AvailableUpdate sampleOffer() {
        AvailableUpdate update;
        update.version = QStringLiteral("2.4.1");
        update.releaseNotesLink = QStringLiteral("about:blank");
        return update;
    }

    FakeCore core;
    ScriptedPrompts prompts;
    ShellContext context{core, prompts, CommandContext{&core, QString()}, [](const QUrl&) {}};
    NimboraUpdaterViewer viewer{context, sampleOffer()};
};

}  // namespace

NIMBORA_SCREENSHOT(updater_viewer_collapsed) {
    auto shots = std::make_shared<UpdateViewerForShots>(false);
    return Screenshot{&shots->viewer, shots};
}

NIMBORA_SCREENSHOT(updater_viewer_expanded) {
    auto shots = std::make_shared<UpdateViewerForShots>(true);
    return Screenshot{&shots->viewer, shots};
}

NIMBORA_SCREENSHOT(updater_retry_question) {
    return messageBoxShot(NimboraUpdater::retryQuestion());
}

NIMBORA_SCREENSHOT(updater_download_window) {
    auto window = std::make_unique<DownloadManager>(
        QUrl(QStringLiteral("https://dist.nimbora.invalid/NimboraUpdate.deb")), 2000,
        PackageFolder(PackageFolder::defaultPath()));
    // Half of the package in its first millisecond: the bar at 50% and a rate of 976.6 kB/s.
    window->downloadProgress(1000, 2000);
    return Screenshot::of(std::move(window));
}

}  // namespace nimbora::test
