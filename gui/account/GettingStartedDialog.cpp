/*
 * Shows the introduction videos with three incentive buttons and talks to the web portal for them.
 * Construction sends a GET for the incentives already completed, and its answer disables the
 * matching buttons. A click on a button posts the login to obtain a session key, then opens the
 * portal page that uses it, or a page for signing in by hand when no key comes back. pending_
 * keeps for each running request what is needed to repeat it at a redirect target, and
 * handOverTarget_ carries the clicked button's choice to the reply.
 */
#include "gui/account/GettingStartedDialog.h"

#include <QCloseEvent>
#include <QNetworkReply>
#include <QShowEvent>

#include "gui/account/GettingStartedVideosWidget.h"
#include "gui/bridge/CoreApi.h"
#include "gui/bridge/GuiLog.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/PortalHandOver.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/StoredLogin.h"
#include "gui/shell/WebRequests.h"
#include "ui_GettingStartedDialog.h"

namespace nimbora {
namespace {

constexpr int kMovedPermanently = 301;
constexpr int kForbidden = 403;

QString dontShowKey() {
    return QString::fromLatin1(NimboraConstants::kDontShowGettingStarted);
}

int statusOf(QNetworkReply* reply) {
    // Without an HTTP answer, as after a failed connection, the attribute is empty and the result
    // is 0. Such replies pass the status tests and are caught by the error test.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// The redirect's target, resolved against the request's address; empty when the reply names none.
QUrl redirectTarget(QNetworkReply* reply) {
    const QUrl named = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    // A relative target such as "/login/" becomes a full address, which mayFollow needs to judge
    // the host.
    return named.isEmpty() ? QUrl() : reply->url().resolved(named);
}

// Whether a redirect to `target` after `redirects` earlier ones may be followed.
bool mayFollow(const QUrl& target, int redirects) {
    // The count excludes the redirect being judged, so exactly kMaxRedirects are followed in a row
    // before the next one is refused.
    return redirects < PortalHandOver::kMaxRedirects && PortalHandOver::onPortalHost(target);
}

// The portal's page of `email`'s completed incentives.
QUrl incentiveStatusAddress(const QString& email) {
    return NimboraConstants::webAddress(NimboraConstants::kIncentiveStatus, email);
}

// The portal page that uses `key` and then goes on to the page of `target` ("facebook",
// "twitter", anything else the referrals page).
QUrl sessionUseAddress(const QString& key, const QString& target) {
    if (target == QLatin1String("facebook")) {
        return PortalHandOver::sessionUseAddress(key, QStringLiteral("/login/force_auth_facebook/"));
    }
    if (target == QLatin1String("twitter")) {
        return PortalHandOver::sessionUseAddress(key, QStringLiteral("/login/force_auth_twitter/"));
    }
    // The "invite" of onInviteButton ends here, as it matches neither name above.
    return PortalHandOver::sessionUseAddress(key, QStringLiteral("/account/referrals"));
}

// The page of `target` without a session, where the user signs in by hand.
QUrl fallbackAddress(const QString& target) {
    if (target == QLatin1String("facebook")) {
        return NimboraConstants::webAddress(NimboraConstants::kPortalFacebookLogin);
    }
    if (target == QLatin1String("twitter")) {
        return NimboraConstants::webAddress(NimboraConstants::kPortalTwitterLogin);
    }
    return NimboraConstants::webAddress(NimboraConstants::kInvitation);
}

void markCompleted(QPushButton* button) {
    // A disabled button sends no more clicks, and the plain arrow replaces a cursor set in the
    // form that would suggest otherwise.
    button->setEnabled(false);
    button->setCursor(Qt::ArrowCursor);
}

}  // namespace

GettingStartedDialog::GettingStartedDialog(const ShellContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      ui_(std::make_unique<Ui::GettingStartedDialog>()),
      web_(std::make_unique<WebRequests>()) {
    ui_->setupUi(this);
    // The form creates the video widget without a context, so it is handed over right after
    // setupUi.
    ui_->gettingStartedVideosWidget->setContext(context_);
    // The order sets the stacking: the videos are raised first and the arrow buttons after them,
    // so the arrows stay on top and clickable where they overlap.
    ui_->gettingStartedVideosWidget->raise();
    ui_->leftButton->raise();
    ui_->rightButton->raise();
    ui_->playVideoLabel->setText(QString());
    setWindowTitle(tr("Getting Started with Nimbora"));
    // The reply arrives through the event loop, after construction, so the creator still has time
    // to connect to incentivesChecked.
    populateSocialIncentivesInfo();

    GettingStartedVideosWidget* const videos = ui_->gettingStartedVideosWidget;
    connect(ui_->leftButton, &QPushButton::clicked, videos, &GettingStartedVideosWidget::onLeftButton);
    connect(ui_->rightButton, &QPushButton::clicked, videos, &GettingStartedVideosWidget::onRightButton);
    connect(ui_->continueButton, &QPushButton::clicked, this, &GettingStartedDialog::onContinueButton);
    connect(ui_->facebookButton, &QPushButton::clicked, this, &GettingStartedDialog::onFacebookButton);
    connect(ui_->twitterButton, &QPushButton::clicked, this, &GettingStartedDialog::onTwitterButton);
    connect(ui_->inviteButton, &QPushButton::clicked, this, &GettingStartedDialog::onInviteButton);
    connect(ui_->check_DontShowGettingStarted, &QCheckBox::stateChanged, this,
            &GettingStartedDialog::onDontShowGettingStartedCheckBox);
    connect(videos, &GettingStartedVideosWidget::videoHoverSignal, this,
            &GettingStartedDialog::onVideoHovered);
    connect(videos, &GettingStartedVideosWidget::videoUnhoverSignal, this,
            &GettingStartedDialog::onVideoUnhovered);
}

GettingStartedDialog::~GettingStartedDialog() {
    // Requests still running end unanswered: their replies are aborted as they are deleted.
    for (QNetworkReply* reply : pending_.keys()) {
        // Cut before the deletion, because aborting can emit finished, and its handler would then
        // run on a dialog that is being destroyed.
        reply->disconnect(this);
        reply->deleteLater();
    }
}

void GettingStartedDialog::populateSocialIncentivesInfo() {
    get(incentiveStatusAddress(context_.core.getEmail()), 0);
}

// The video's number is not used, since the hint is the same for all of them.
void GettingStartedDialog::onVideoHovered(int) {
    ui_->playVideoLabel->setText(tr("Click to play video!"));
}

void GettingStartedDialog::onVideoUnhovered(int) {
    ui_->playVideoLabel->setText(QString());
}

void GettingStartedDialog::onContinueButton() {
    // Goes through closeEvent, so closeSignal is emitted here just as when the window itself is
    // closed.
    close();
}

void GettingStartedDialog::onFacebookButton() {
    // Set before the request goes out, because onPostReply chooses the page from it when the
    // answer arrives.
    handOverTarget_ = QStringLiteral("facebook");
    postPortalLogin();
}

void GettingStartedDialog::onTwitterButton() {
    handOverTarget_ = QStringLiteral("twitter");
    postPortalLogin();
}

void GettingStartedDialog::onInviteButton() {
    handOverTarget_ = QStringLiteral("invite");
    postPortalLogin();
}

void GettingStartedDialog::postPortalLogin() {
    // This run's login, as the core holds it; nothing is read from the settings.
    const LoginCredentials login = context_.core.getLoginInfo();
    // The kind of login selects the portal address, while e-mail and password hash travel in the
    // form body. The 0 starts a new count of redirects.
    post(PortalHandOver::sessionGetAddress(StoredLogin::kindOf(login.socialType)),
         PortalHandOver::loginForm(login.email, login.passwordHash), 0);
}

void GettingStartedDialog::get(const QUrl& url, int redirects) {
    QNetworkReply* const reply = web_->get(url);
    // A GET has no body to repeat, so only the redirect count matters for a later redirect.
    // onGetReply calls get() again with that count raised by one.
    track(reply, Pending{false, QByteArray(), redirects});
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onGetReply(reply); });
}

void GettingStartedDialog::post(const QUrl& url, const QByteArray& form, int redirects) {
    QNetworkReply* const reply =
        web_->post(url, form, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // The form is kept with the reply because a redirected login has to send the same body again.
    track(reply, Pending{true, form, redirects});
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onPostReply(reply); });
}

void GettingStartedDialog::track(QNetworkReply* reply, const Pending& pending) {
    // The entry stays until the reply's handler takes it out. What is left in the map at
    // destruction is therefore exactly the set of unanswered requests.
    pending_.insert(reply, pending);
}

void GettingStartedDialog::onGetReply(QNetworkReply* reply) {
    // Deletion waits for the event loop, so status, headers and body can still be read below.
    reply->deleteLater();
    // Taking the entry out also keeps the destructor from touching a reply that has been dealt
    // with.
    const Pending pending = pending_.take(reply);
    const int status = statusOf(reply);
    logInfo(LogCategory::Gui) << "GettingStartedDialog: HTTP CODE " << status;

    // The status is tested before the network error, because a 403 sets an error as well and would
    // otherwise lose its own log line.
    if (status == kMovedPermanently) {
        const QUrl target = redirectTarget(reply);
        if (target.isEmpty()) {
            logWarning(LogCategory::Gui) << "GettingStartedDialog: Redirect URL is invalid!";
        } else if (!mayFollow(target, pending.redirects)) {
            logWarning(LogCategory::Gui)
                << "GettingStartedDialog: Not following the redirect to " << target.toDisplayString()
                << " (only " << PortalHandOver::kMaxRedirects << " to HTTPS on the portal host)";
        } else {
            logInfo(LogCategory::Gui) << "GettingStartedDialog: Found a redirect target! Redirecting to "
                                      << target.toDisplayString();
            get(target, pending.redirects + 1);
            // Leaves without the signal, which the redirected request's reply will emit. One check
            // thus signals once, however many redirects it takes.
            return;
        }
    } else if (status == kForbidden) {
        logWarning(LogCategory::Gui) << "GettingStartedDialog: 403 Connection Error";
    } else if (reply->error() != QNetworkReply::NoError) {
        logWarning(LogCategory::Gui) << "GettingStartedDialog: General Network Error";
    } else {
        const QString body = QString::fromUtf8(reply->readAll());
        if (body.isEmpty()) {
            logInfo(LogCategory::Gui) << "GettingStartedDialog: Received no incentives data";
        } else {
            logInfo(LogCategory::Gui) << "GettingStardedDialog: Received incentives data...\n" << body;
            showCompletedIncentives(body);
        }
    }
    // Also reached after an error, a refused redirect or an empty answer. The buttons then stay as
    // they were, so the user can still try each incentive.
    emit incentivesChecked();
}

// The tests are independent of each other: a body naming link_facebook and referrals disables
// those two buttons and leaves the Twitter one enabled. Nothing here enables a button again.
void GettingStartedDialog::showCompletedIncentives(const QString& body) {
    // Only the presence of each marker counts; the answer is not parsed further.
    if (body.contains(QLatin1String("link_facebook"))) {
        markCompleted(ui_->facebookButton);
        logInfo(LogCategory::Gui) << "GettingStartedDialog: User has completed Facebook Viral Incentive!";
    }
    if (body.contains(QLatin1String("link_twitter"))) {
        markCompleted(ui_->twitterButton);
        logInfo(LogCategory::Gui) << "GettingStartedDialog: User has completed Twitter Viral Incentive!";
    }
    if (body.contains(QLatin1String("referrals"))) {
        markCompleted(ui_->inviteButton);
        logInfo(LogCategory::Gui) << "GettingStartedDialog: User has completed 3 Invites Viral Incentive!";
    }
    // No button belongs to this incentive, so it is only logged.
    if (body.contains(QLatin1String("send_folder"))) {
        logInfo(LogCategory::Gui) << "GettingStartedDialog: User has completed send folders Viral Incentive!";
    }
}

// Ends each answered login in one handOver, with the session page or the fallback page. The
// exception is a followed redirect, where the reply to the repeated POST decides instead. A
// failure therefore still brings the user to a portal page.
void GettingStartedDialog::onPostReply(QNetworkReply* reply) {
    reply->deleteLater();
    const Pending pending = pending_.take(reply);
    const int status = statusOf(reply);
    logInfo(LogCategory::Gui) << "GettingStartedDialog: Portal Login Post Reply HTTP CODE " << status;

    if (status == kMovedPermanently) {
        const QUrl target = redirectTarget(reply);
        if (target.isEmpty()) {
            logWarning(LogCategory::Gui) << "GettingStartedDialog: Redirect URL is invalid!";
            handOver(fallbackAddress(handOverTarget_));
        } else if (!mayFollow(target, pending.redirects)) {
            // The login goes nowhere but to the portal itself.
            logWarning(LogCategory::Gui)
                << "GettingStartedDialog: Not following the redirect to " << target.toDisplayString()
                << " (only " << PortalHandOver::kMaxRedirects << " to HTTPS on the portal host)";
            handOver(fallbackAddress(handOverTarget_));
        } else {
            logInfo(LogCategory::Gui)
                << "GettingStartedDialog: Found a redirect target for Unified Login! Redirecting to "
                << target.toDisplayString();
            // Sends the original form again as a POST. The count grows by one, so a chain of
            // redirects ends at the limit.
            post(target, pending.form, pending.redirects + 1);
        }
        return;
    }
    // An HTTP status such as 403 or 500 counts as a network error too, so no separate status test
    // is needed for the fallback.
    if (reply->error() != QNetworkReply::NoError) {
        logWarning(LogCategory::Gui) << "GettingStartedDialog: Unified Portal Connection Error";
        handOver(fallbackAddress(handOverTarget_));
        return;
    }
    // An empty key opens the session page with it, as any other key.
    const std::optional<QString> key = PortalHandOver::sessionKey(reply->readAll());
    if (!key) {
        logWarning(LogCategory::Gui) << "GettingStartedDialog: The portal's answer is no session key";
        handOver(fallbackAddress(handOverTarget_));
        return;
    }
    logInfo(LogCategory::Gui) << "GettingStartedDialog: Found session key for Unified Login - ";
    // The target chosen by the click decides which page follows once the key has been used.
    handOver(sessionUseAddress(*key, handOverTarget_));
}

void GettingStartedDialog::handOver(const QUrl& page) {
    // The opener may be unset; the signal is emitted either way, so a listener learns the page
    // even when no browser is opened.
    if (context_.openUrl) context_.openUrl(page);
    emit handedOver(page);
}

void GettingStartedDialog::onDontShowGettingStartedCheckBox() {
    // Stored as 1 or 0, the form that showEvent reads back. The slot also runs when showEvent
    // changes the box, and then writes back the state just read.
    GuiSettings::writeInt(dontShowKey(), ui_->check_DontShowGettingStarted->isChecked() ? 1 : 0);
}

void GettingStartedDialog::showEvent(QShowEvent* event) {
    // Gives the setting an explicit 0 on the first showing, so the key exists even if the user
    // never touches the box.
    if (!GuiSettings::contains(dontShowKey())) GuiSettings::writeInt(dontShowKey(), 0);
    ui_->check_DontShowGettingStarted->setChecked(GuiSettings::readsOne(dontShowKey()));
    QWidget::showEvent(event);
}

void GettingStartedDialog::closeEvent(QCloseEvent* event) {
    // Emitted before the event is accepted, so listeners run before the window is hidden.
    emit closeSignal();
    event->accept();
}

std::unique_ptr<QWidget> createGettingStarted(const ShellContext& context) {
    // Created without a parent, so the returned pointer is the sole owner. Callers get a plain
    // QWidget and need not know the dialog's class.
    return std::make_unique<GettingStartedDialog>(context);
}

}  // namespace nimbora
