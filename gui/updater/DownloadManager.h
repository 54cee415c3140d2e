// The download of an update package: a small window ("Nimbora Updater": a busy bar until the first
// progress report, then the bytes received, and the transfer rate) shown in an explicit check, or
// the same download without a window in a periodic one. The bytes go to a new temporary file of
// the private package folder, never to a name taken from the address; a reply that is not a plain
// success, or that brings more bytes than the signed size or fewer, ends the download as failed
// and deletes the file. After a success the file is closed 2000 ms later, renamed into place as
// the package, and downloadFinishedSignal says so; its check is the updater's.
//
// The object deletes itself (deleteLater) after its last signal; its window closes when the reply
// has ended.
//
// Threads: the GUI thread only.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <memory>
#include <optional>

#include "gui/updater/PackageFolder.h"

class QNetworkReply;

namespace Ui {
class DownloadManager;
}

namespace nimbora {

class WebRequests;

class DownloadManager : public QWidget {
    Q_OBJECT

  public:
    // The pause between a reply's end and the package's hand-on.
    static constexpr int kSettleDelayMs = 2000;

    // Fetches `link` (an https address) into `folder`; `signedSize`: the bytes the package has.
    DownloadManager(QUrl link, qint64 signedSize, PackageFolder folder, QWidget* parent = nullptr);
    ~DownloadManager() override;

    // Starts the download, with the window shown when `showWindow`. A download that cannot start
    // reports downloadErrorSignal from the event loop.
    void start(bool showWindow);

    // "%1 %2": the rate with one decimal (at least three characters wide) and its unit,
    // "bytes/sec" below 1024, "kB/s" below 1048576, else "MB/s".
    static QString formatRate(double bytesPerSecond);

  signals:
    // The package is in place (not yet checked).
    void downloadFinishedSignal();
    void downloadErrorSignal();

  public slots:
    void downloadReadyRead();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadFinished();
    void onDownloadFinished();

  private:
    // Logs `why`, deletes the temporary file and reports the error.
    void fail(const QString& why);
    void removeTemporary();

    std::unique_ptr<Ui::DownloadManager> ui_;
    std::unique_ptr<WebRequests> web_;
    QPointer<QNetworkReply> reply_;
    QElapsedTimer rateClock_;
    QUrl link_;
    qint64 signedSize_;
    PackageFolder folder_;
    // The folder, held open from the start to the rename.
    std::optional<OpenPackageFolder> openFolder_;
    std::optional<NewPackageFile> file_;
    qint64 written_ = 0;
    // The reply brought more than the signed size and was aborted.
    bool tooLarge_ = false;
    bool ended_ = false;
};

}  // namespace nimbora
