/*
 * Offers one release to the user and loads its notes in the background. The constructor wires the
 * buttons and starts the request; readyRead signals gather the body in notesBuffer_, and the
 * finished signal leads to the notes, a failure text or, after a redirect, a further request.
 * notesReply_ names the request that counts, so signals of another reply change nothing on screen.
 * The user's answer leaves as a signal, while the auto-install setting is read on show and written
 * back in done().
 */
#include "gui/updater/NimboraUpdaterViewer.h"

#include <QIcon>
#include <QNetworkReply>
#include <QShowEvent>
#include <QTextDocument>

#include "gui/bridge/GuiLog.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/WebRequests.h"
#include "gui/updater/AvailableUpdate.h"
#include "ui_NimboraUpdaterViewer.h"

namespace nimbora {
namespace {

constexpr char kViewerArrowDown[] = ":/reduxAssets/arrowDown.png";
constexpr char kViewerArrowUp[] = ":/reduxAssets/arrowUp.png";

// The scheme is not compared, so the caller tests for https itself. A missing port counts as 443:
// an address without a port and the same host with :443 are one origin, while :8443 is another.
bool viewerSameOrigin(const QUrl& a, const QUrl& b) {
    return a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(443) == b.port(443);
}

}  // namespace

NimboraUpdaterViewer::NimboraUpdaterViewer(const ShellContext& context, const AvailableUpdate& update,
                                           QWidget* parent)
    : QDialog(parent),
      context_(context),
      ui_(std::make_unique<Ui::NimboraUpdaterViewer>()),
      version_(update.version),
      web_(std::make_unique<WebRequests>()) {
    ui_->setupUi(this);
    ui_->changelogBrowser->hide();
    ui_->check_AutoInstallUpdate->hide();
    setWindowTitle(tr("Nimbora Update Available!"));
    setFixedSize(kCollapsedSize);
    setWindowModality(Qt::ApplicationModal);
    ui_->updateButton->setDefault(true);

    notesAddress_ = update.releaseNotesLink.isEmpty()
                        ? NimboraConstants::webAddress(NimboraConstants::kReleaseNotes)
                        : QUrl(update.releaseNotesLink);

    // close() on the shown dialog ends in done() with the Rejected result, for this button as for
    // the cancel button, so a listener learns the choice from the signal and not from result().
    connect(ui_->updateButton, &QPushButton::clicked, this, [this] {
        emit acceptUpdateSignal();
        close();
    });
    connect(ui_->cancelButton, &QPushButton::clicked, this, [this] {
        emit cancelUpdateSignal();
        close();
    });
    connect(ui_->toggleDetailsButton, &QPushButton::clicked, this,
            &NimboraUpdaterViewer::onToggleDetailsButtonClicked);
    connect(ui_->changelogBrowser, &QTextBrowser::anchorClicked, this, &NimboraUpdaterViewer::openLink);

    // Comes last because a refused address puts the failure text in the browser and sets
    // notesFinished_ before the constructor returns.
    requestNotes();
}

NimboraUpdaterViewer::~NimboraUpdaterViewer() {
    // The manager and its replies go first; none of their signals reaches this object any more.
    if (notesReply_ != nullptr) notesReply_->disconnect(this);
    web_.reset();
}

void NimboraUpdaterViewer::requestNotes() {
    ui_->versionLabel->setText(tr("Version ") + version_);
    // Needed when a redirect brings control back here: bytes that came with the redirect must not
    // end up in front of the notes.
    notesBuffer_.clear();
    notesOversized_ = false;
    if (notesAddress_.scheme() != QLatin1String("https") || notesAddress_.host().isEmpty()) {
        // Checked by the feed's reader already; a notes address of another kind is never asked.
        showNotesFailure(QStringLiteral("not an https address: ") + notesAddress_.toString());
        return;
    }
    notesReply_ = web_->get(notesAddress_);
    connect(notesReply_, &QNetworkReply::readyRead, this, &NimboraUpdaterViewer::onChangelogReadyRead);
    connect(notesReply_, &QNetworkReply::finished, this, &NimboraUpdaterViewer::onChangelogDownloadFinished);
}

void NimboraUpdaterViewer::onChangelogReadyRead() {
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (reply == nullptr || reply != notesReply_ || notesOversized_) return;
    // Asks for up to one byte beyond the limit, enough to tell a body that is too long from one
    // that just fits: with 1048000 bytes held, at most 577 more are read, and a total of 1048577
    // is refused.
    notesBuffer_.append(reply->read(kMaxNotesSize + 1 - notesBuffer_.size()));
    if (notesBuffer_.size() > kMaxNotesSize) {
        // Set before abort(), which emits finished() while it runs: onChangelogDownloadFinished()
        // must find the flag to report the size and not the cancellation.
        notesOversized_ = true;
        notesBuffer_.clear();
        reply->abort();
    }
}

void NimboraUpdaterViewer::onChangelogDownloadFinished() {
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (reply == nullptr) return;
    // The reply is still emitting its signal and is read further down, so its deletion waits for
    // the event loop.
    reply->deleteLater();
    if (reply != notesReply_) return;
    // Cleared before the result is handled, since followRedirect() may store the next request
    // here.
    notesReply_ = nullptr;

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Tested before the error, because an aborted reply carries an error too. A reply without an
    // HTTP status gives 0 and ends in the failure branch for codes below 200.
    if (notesOversized_) {
        showNotesFailure(QStringLiteral("the release notes are larger than %1 bytes").arg(kMaxNotesSize));
    } else if (reply->error() != QNetworkReply::NoError) {
        showNotesFailure(reply->errorString());
    } else if (status >= 300 && status < 400) {
        followRedirect(reply);
    } else if (status < 200 || status >= 300) {
        showNotesFailure(QStringLiteral("HTTP status %1").arg(status));
    } else {
        // Takes what arrived after the last readyRead, under the same limit.
        notesBuffer_.append(reply->read(kMaxNotesSize + 1 - notesBuffer_.size()));
        if (notesBuffer_.size() > kMaxNotesSize) {
            showNotesFailure(QStringLiteral("the release notes are larger than %1 bytes").arg(kMaxNotesSize));
        } else {
            showNotes();
        }
    }
}

void NimboraUpdaterViewer::followRedirect(QNetworkReply* reply) {
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (target.isEmpty() || !target.isValid()) {
        showNotesFailure(QStringLiteral("a redirect without a valid target"));
        return;
    }
    const QUrl next = notesAddress_.resolved(target);
    // notesAddress_ is itself the last accepted address, so comparing with it holds a whole chain
    // of redirects on the first host and port.
    if (next.scheme() != QLatin1String("https") || !viewerSameOrigin(next, notesAddress_)) {
        showNotesFailure(QStringLiteral("a redirect to another site or without https: ") + next.toString());
        return;
    }
    // requestNotes() leaves this count alone, so it covers the whole chain: five redirects are
    // followed, a sixth ends in the failure text.
    if (redirects_ >= kMaxRedirects) {
        showNotesFailure(QStringLiteral("more than %1 redirects").arg(kMaxRedirects));
        return;
    }
    ++redirects_;
    logInfo(LogCategory::Gui) << "NimboraUpdaterViewer: Release notes moved to " << next.toString();
    notesAddress_ = next;
    requestNotes();
}

void NimboraUpdaterViewer::showNotes() {
    notesFinished_ = true;
    const QString notes = QString::fromLatin1(notesBuffer_);
    notesBuffer_.clear();
    if (Qt::mightBeRichText(notes)) {
        ui_->changelogBrowser->setHtml(notes);
    } else {
        ui_->changelogBrowser->setPlainText(notes);
    }
}

// The reason goes to the log alone; the user sees a general text.
void NimboraUpdaterViewer::showNotesFailure(const QString& reason) {
    notesFinished_ = true;
    notesBuffer_.clear();
    logWarning(LogCategory::Gui) << "NimboraUpdater: Changelog feed download failed: " << reason;
    ui_->changelogBrowser->setPlainText(
        tr("Nimbora has encountered problems downloading changelog for this update."));
}

void NimboraUpdaterViewer::openLink(const QUrl& link) {
    // A relative link is one of the notes' own site.
    const QUrl address = notesAddress_.resolved(link);
    if (address.scheme() != QLatin1String("https") || address.host().isEmpty()) {
        logWarning(LogCategory::Gui)
            << "NimboraUpdaterViewer: Link of the release notes not opened (not https): "
            << address.toString();
        return;
    }
    if (!context_.openUrl) {
        logWarning(LogCategory::Gui) << "NimboraUpdaterViewer: No way to open a web page; link not opened.";
        return;
    }
    context_.openUrl(address);
}

void NimboraUpdaterViewer::onToggleDetailsButtonClicked() {
    expanded_ = !expanded_;
    ui_->changelogBrowser->setVisible(expanded_);
    ui_->toggleDetailsButton->setText(expanded_ ? tr("Hide Details") : tr("Show Details"));
    ui_->toggleDetailsButton->setIcon(
        QIcon(QString::fromLatin1(expanded_ ? kViewerArrowUp : kViewerArrowDown)));
    setFixedSize(expanded_ ? kExpandedSize : kCollapsedSize);
}

void NimboraUpdaterViewer::showEvent(QShowEvent* event) {
    ui_->check_AutoInstallUpdate->setChecked(
        GuiSettings::readsOne(QString::fromLatin1(NimboraConstants::kAutoInstallUpdate)));
    QDialog::showEvent(event);
}

void NimboraUpdaterViewer::done(int result) {
    // Stored before QDialog::done(), which emits finished(), so code answering that signal already
    // reads the new value.
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kAutoInstallUpdate),
                          ui_->check_AutoInstallUpdate->isChecked() ? 1 : 0);
    QDialog::done(result);
}

}  // namespace nimbora
