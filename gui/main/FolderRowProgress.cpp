#include "gui/main/FolderRowProgress.h"

#include <QCoreApplication>
#include <algorithm>
#include <limits>

#include "gui/bridge/TextHelpers.h"

namespace nimbora {
namespace {

using ProgressInfo = NimboraConstants::ProgressInfo;

QString progressText(const char* text) {
    return QCoreApplication::translate("nimbora::RxUIFolder", text);
}

}  // namespace

int progressPercent(qint64 sent, qint64 total) {
    const double percent = static_cast<double>(sent) / static_cast<double>(total) * 100.0;
    if (percent >= 100.0) return 100;
    if (percent > 0.0) return static_cast<int>(percent);
    return 0;  // also for a result that is not a number
}

void FolderRowProgress::apply(const ProgressInfo& info) {
    // Once a total was seen the range stays: a later message without one shows nothing done.
    if (info.totalBytes != 0) maximum = 100;
    const int percent = info.totalBytes != 0 ? progressPercent(info.sentBytes, info.totalBytes) : 0;
    const auto showProgress = [&](bool pausedPicture) {
        value = percent;
        shown = true;
        paused = pausedPicture;
        descriptionShown = false;
    };
    switch (info.type) {
        case ProgressInfo::Started:
            showProgress(false);
            format = progressText("Queued");
            clock.start();
            break;
        case ProgressInfo::Running:
            showProgress(false);
            if (info.totalBytes != 0) {
                // A row built again while its cloudify runs got no queued message: its clock
                // starts with the first running one.
                if (!clock.isValid()) clock.start();
                const int elapsedMs =
                    static_cast<int>(std::min<qint64>(clock.elapsed(), std::numeric_limits<int>::max()));
                format = formatTimeRemaining(static_cast<double>(info.sentBytes),
                                             static_cast<double>(info.baseBytes),
                                             static_cast<double>(info.totalBytes), elapsedMs);
            } else {
                format = progressText("Scanning");
            }
            break;
        case ProgressInfo::Paused:
            showProgress(true);
            format = progressText("Paused");
            break;
        case ProgressInfo::Cancelled:
            shown = false;
            descriptionShown = false;
            break;
        case ProgressInfo::Done:
            shown = false;
            descriptionShown = true;
            value = percent;
            format = progressText("Done!");
            break;
        default:
            break;
    }
}

}  // namespace nimbora
