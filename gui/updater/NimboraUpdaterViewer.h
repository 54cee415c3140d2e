// The window that offers a release to the user: a header with the new version, "Update!" and
// "Not Now", and a details area with the release notes. Whoever makes it shows it (non-blocking)
// and decides what accepting means (download, or install a checked package); a new window is made
// for every offer. It does not delete itself: its creator owns it (or sets Qt::WA_DeleteOnClose).
//
// The release notes come from the update's releaseNotesLink, else the distribution host's default
// address, fetched once at construction through a WebRequests of the window's own. A redirect is
// followed at most kMaxRedirects times, and only to https on the notes address's host and port; a
// body beyond kMaxNotesSize, a refused redirect or a network, TLS or HTTP error shows a failure
// text in place of the notes (the offer itself stands). The notes show as rich text when they look
// like HTML, else as plain text, in a browser that follows no link and loads nothing: an
// activated https link goes to the context's openUrl, any other is dropped. The feed's texts (the
// version) show as plain text.
//
// The hidden "Automatically Install Updates" box reads `AutoInstallUpdate` when the window is shown
// and stores it (1 or 0) when the window closes, however it closes.
//
// Threads: the GUI thread only.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QSize>
#include <QString>
#include <QUrl>
#include <memory>

class QNetworkReply;

namespace Ui {
class NimboraUpdaterViewer;
}

namespace nimbora {

struct AvailableUpdate;
struct ShellContext;
class WebRequests;

class NimboraUpdaterViewer : public QDialog {
    Q_OBJECT

  public:
    static constexpr qint64 kMaxNotesSize = 1024 * 1024;
    static constexpr int kMaxRedirects = 5;
    static constexpr QSize kCollapsedSize{450, 150};
    static constexpr QSize kExpandedSize{450, 400};

    // `context` outlives the window; the update's texts are copied.
    NimboraUpdaterViewer(const ShellContext& context, const AvailableUpdate& update,
                         QWidget* parent = nullptr);
    ~NimboraUpdaterViewer() override;

    NimboraUpdaterViewer(const NimboraUpdaterViewer&) = delete;
    NimboraUpdaterViewer& operator=(const NimboraUpdaterViewer&) = delete;

    // The address the notes are fetched from (a followed redirect's target once one came).
    QUrl notesAddress() const { return notesAddress_; }
    // Whether the notes request has ended (notes or the failure text shown).
    bool notesFinished() const { return notesFinished_; }
    bool isExpanded() const { return expanded_; }

  signals:
    // A click on "Update!" (the window then closes).
    void acceptUpdateSignal();
    // A click on "Not Now" (the window then closes).
    void cancelUpdateSignal();

  public slots:
    void onToggleDetailsButtonClicked();
    void onChangelogReadyRead();
    void onChangelogDownloadFinished();

  protected:
    void showEvent(QShowEvent* event) override;
    // Every way of closing ends here (buttons, the window's close button, Escape).
    void done(int result) override;

  private:
    void requestNotes();
    void followRedirect(QNetworkReply* reply);
    void showNotes();
    void showNotesFailure(const QString& reason);
    void openLink(const QUrl& link);

    const ShellContext& context_;
    std::unique_ptr<Ui::NimboraUpdaterViewer> ui_;
    bool expanded_ = false;
    const QString version_;
    std::unique_ptr<WebRequests> web_;
    QNetworkReply* notesReply_ = nullptr;  // the running request; a child of web_'s manager
    QByteArray notesBuffer_;               // bytes received so far, at most kMaxNotesSize
    bool notesOversized_ = false;          // notesReply_ passed kMaxNotesSize and was aborted
    bool notesFinished_ = false;
    QUrl notesAddress_;  // redirects stay on its host and port
    int redirects_ = 0;  // followed so far
};

}  // namespace nimbora
