// What a folder row shows of its folder's running cloudify: whether the bar with the pause and
// cancel buttons is up, the bar's range, value and text, which picture the pause button shows and
// whether the second column stays visible. Plain data, kept per folder by the row list, so that
// whichever row widget shows the folder shows its progress; apply() takes one progress message.
// Threads: the GUI thread only.
#pragma once

#include <QElapsedTimer>
#include <QString>

#include "gui/shell/NimboraConstants.h"

namespace nimbora {

struct FolderRowProgress {
    // The bar, pause and cancel buttons shown.
    bool shown = false;
    // The second column's text shown.
    bool descriptionShown = true;
    // The bar's maximum: 0 (busy) until a message with a total arrives, then 100.
    int maximum = 0;
    int value = 0;
    QString format;
    // The pause button shows the play picture (the cloudify is paused).
    bool paused = false;
    // Started when a cloudify is queued; invalid until then.
    QElapsedTimer clock;

    // Takes one progress message of the folder: a message of no known type changes nothing shown.
    void apply(const NimboraConstants::ProgressInfo& info);
};

// `sent` of `total` in whole per cent, truncated, kept within 0..100 whatever the counts (a negative
// count, more sent than the total).
int progressPercent(qint64 sent, qint64 total);

}  // namespace nimbora
