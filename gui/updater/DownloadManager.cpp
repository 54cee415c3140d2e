/*
 * Streams an update package from an https address into a temporary file and turns that file into
 * the package once its size matches the signed one. start() opens the folder, the file and the
 * request; downloadReadyRead() writes and counts the bytes, downloadFinished() judges the reply,
 * and after a pause onDownloadFinished() flushes, closes and renames. Failures go through fail().
 * The steps share file_, which exists only while there is a temporary file to clean up, and
 * ended_, which lets just one outcome be reported.
 */
#include "gui/updater/DownloadManager.h"

#include <unistd.h>

#include <QNetworkReply>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "gui/bridge/GuiLog.h"
#include "gui/shell/WebRequests.h"
#include "gui/updater/SystemErrorText.h"
#include "ui_DownloadManager.h"

namespace nimbora {

namespace {}  // namespace

DownloadManager::DownloadManager(QUrl link, qint64 signedSize, PackageFolder folder, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::DownloadManager>()),
      link_(std::move(link)),
      signedSize_(signedSize),
      folder_(std::move(folder)) {
    ui_->setupUi(this);
}

// Disconnects before aborting, since abort() can emit finished() and would run downloadFinished()
// on an object being destroyed. After a success file_ is empty, so only an unfinished download is
// deleted here.
DownloadManager::~DownloadManager() {
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
    }
    removeTemporary();
}

void DownloadManager::start(bool showWindow) {
    if (showWindow) show();
    // Posted to the event loop so that the error signal does not arrive inside the caller's
    // start(). With `this` as context, the call is dropped if the object is deleted first.
    const auto failLater = [this](const QString& why) {
        QTimer::singleShot(0, this, [this, why] { fail(why); });
    };
    if (link_.scheme() != QLatin1String("https") || !link_.isValid() || link_.host().isEmpty()) {
        failLater(QStringLiteral("the package address is not an https address"));
        return;
    }
    if (signedSize_ <= 0) {
        failLater(QStringLiteral("the package has no signed size"));
        return;
    }
    QString problem;
    // The folder and file come before the request, so arriving bytes have a place to go. `problem`
    // holds the text of whichever of the two steps failed.
    openFolder_ = folder_.open(true, &problem);
    if (openFolder_) {
        file_ = openFolder_->createFile(QLatin1String(PackageFolder::kDownloadPrefix),
                                        QLatin1String(PackageFolder::kDownloadSuffix), &problem);
    }
    if (!file_) {
        failLater(problem);
        return;
    }
    web_ = std::make_unique<WebRequests>();
    reply_ = web_->get(link_);
    connect(reply_, &QNetworkReply::downloadProgress, this, &DownloadManager::downloadProgress);
    connect(reply_, &QNetworkReply::finished, this, &DownloadManager::downloadFinished);
    connect(reply_, &QNetworkReply::readyRead, this, &DownloadManager::downloadReadyRead);
    rateClock_.start();
}

void DownloadManager::downloadReadyRead() {
    if (!reply_ || !file_ || tooLarge_) return;
    const QByteArray bytes = reply_->readAll();
    // Only a plain success is the package; the body of any other answer is dropped.
    if (reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) return;
    // Compared before writing, so the file never grows past the signed size: with 1000 signed and
    // 900 written, a block of 101 bytes stops the download. tooLarge_ is set before abort(),
    // because abort() can run downloadFinished() at once and that reads the flag.
    if (bytes.size() > signedSize_ - written_) {
        tooLarge_ = true;
        reply_->abort();
        return;
    }
    if (!writeAll(file_->fd.get(), bytes.constData(), bytes.size())) {
        // The error text is taken first, as the calls below may change errno.
        const QString why = systemErrorText(QStringLiteral("cannot write the package"), errno);
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
        fail(why);
        return;
    }
    written_ += bytes.size();
}

// The unit is chosen before rounding: 1536 gives "1.5 kB/s", and 1048575 still gives "1024.0 kB/s"
// rather than a value in MB/s.
QString DownloadManager::formatRate(double bytesPerSecond) {
    QString unit = QStringLiteral("bytes/sec");
    if (bytesPerSecond >= 1048576) {
        bytesPerSecond /= 1048576;
        unit = QStringLiteral("MB/s");
    } else if (bytesPerSecond >= 1024) {
        bytesPerSecond /= 1024;
        unit = QStringLiteral("kB/s");
    }
    return QStringLiteral("%1 %2").arg(bytesPerSecond, 3, 'f', 1).arg(unit);
}

void DownloadManager::downloadProgress(qint64 bytesReceived, qint64 bytesTotal) {
    // The rate is the average since the start, not the current speed: 500000 bytes after 250 ms
    // are 2000000 per second, shown as "1.9 MB/s". At least 1 ms is assumed, which avoids a
    // division by zero.
    const qint64 elapsed = std::max<qint64>(1, rateClock_.isValid() ? rateClock_.elapsed() : 1);
    ui_->statusLabel->setText(formatRate(double(bytesReceived) * 1000.0 / double(elapsed)));
    // An unknown total keeps the busy bar; a bar counts in int, so larger packages count in KiB.
    if (bytesTotal <= 0) return;
    // A package of 2147483648 bytes is one more than INT_MAX, so its bar runs to 2097152. Maximum
    // and value must use the same shift.
    const int shift = bytesTotal > INT_MAX ? 10 : 0;
    ui_->downloadProgressBar->setMaximum(int(bytesTotal >> shift));
    ui_->downloadProgressBar->setValue(int(std::min(bytesReceived, bytesTotal) >> shift));
}

void DownloadManager::downloadFinished() {
    // Takes the bytes still buffered in the reply before the total is judged. A write error there
    // has already called fail(), which the ended_ test below catches.
    downloadReadyRead();
    if (!reply_ || ended_) return;
    QNetworkReply* reply = reply_;
    reply_ = nullptr;
    reply->deleteLater();
    close();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString why;
    // Tested before the reply's error, because our own abort() also leaves an error there and
    // would hide the real reason.
    if (tooLarge_) {
        why = QStringLiteral("the package is larger than its signed %1 bytes").arg(signedSize_);
    } else if (reply->error() != QNetworkReply::NoError) {
        why = reply->errorString();
    } else if (status != 200) {
        why = QStringLiteral("the server answered %1").arg(status);
    } else if (written_ != signedSize_) {
        why = QStringLiteral("the package has %1 bytes, not %2").arg(written_).arg(signedSize_);
    }
    if (!why.isEmpty()) {
        fail(why);
        return;
    }
    logInfo(LogCategory::Gui) << "DownloadManager: Downloading latest update package succeeded!";
    logInfo(LogCategory::Gui) << "DownloadManager: Waiting a few seconds for transfer to complete...";
    QTimer::singleShot(kSettleDelayMs, this, &DownloadManager::onDownloadFinished);
}

void DownloadManager::onDownloadFinished() {
    if (ended_ || !file_) return;
    QString problem;
    // Flushed and closed before the rename, so a late write error is noticed while the file still
    // has its temporary name.
    const bool written = ::fsync(file_->fd.get()) == 0 && file_->fd.reset();
    if (!written) {
        fail(systemErrorText(QStringLiteral("cannot write the package"), errno));
        return;
    }
    if (!openFolder_->stillInPlace(&problem) || !openFolder_->renameToPackage(file_->name, &problem)) {
        fail(problem);
        return;
    }
    // Forgets the renamed file, so that the destructor's removeTemporary() does not act on its old
    // name.
    file_.reset();
    ended_ = true;
    emit downloadFinishedSignal();
    deleteLater();
}

void DownloadManager::fail(const QString& why) {
    if (ended_) return;
    ended_ = true;
    logWarning(LogCategory::Gui) << "DownloadManager: Update Download Failed!!! " << why;
    removeTemporary();
    close();
    emit downloadErrorSignal();
    deleteLater();
}

// Does nothing without a file, so fail() and the destructor may both call it.
void DownloadManager::removeTemporary() {
    if (!file_) return;
    file_->fd.reset();
    if (openFolder_) openFolder_->remove(file_->name);
    file_.reset();
}

}  // namespace nimbora
