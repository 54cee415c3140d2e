/*
 * Runs one social login attempt at a time as a small state machine driven by two timers, the
 * network manager and the password hasher. It is Waiting until the poll timer fires, Polling while
 * a request runs, Hashing once an answer has arrived, and Idle otherwise. Each reply ends the
 * attempt, leads to a redirected request, starts the hash or arms the next poll. reply_ and
 * ticket_ name the request and the hash that still count, so late signals of an ended attempt are
 * recognised and dropped. Attempts end through stop(), which runs before the result is signalled.
 */
#include "gui/account/AuthSocial.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <utility>

#include "gui/bridge/GuiLog.h"
#include "gui/bridge/TextHelpers.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/WebRequests.h"

namespace nimbora {
namespace {

constexpr char kIdentifierKey[] = "third_party_id";
constexpr char kEmailKey[] = "email";

// The e-mail and identifier of an answer: a JSON object of exactly these two keys, each a non-empty
// text, the e-mail a valid address. Nothing when the body is anything else.
std::optional<std::pair<QString, QString>> parseAnswer(const QByteArray& body) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject answer = document.object();
    const QJsonValue email = answer.value(QLatin1String(kEmailKey));
    const QJsonValue identifier = answer.value(QLatin1String(kIdentifierKey));
    // Both keys are looked up by name, so a size of 2 proves that there is no third one: an object
    // with email, third_party_id and one more key has size 3 and is refused. A missing key gives
    // an undefined value, which is no string.
    if (answer.size() != 2 || !email.isString() || !identifier.isString()) return std::nullopt;
    if (identifier.toString().isEmpty() || !isValidEmail(email.toString())) return std::nullopt;
    return std::make_pair(email.toString(), identifier.toString());
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(443) == b.port(443);
}

}  // namespace

AuthSocial::AuthSocial(const ShellContext& context, PasswordHasher& hasher, QObject* parent)
    : QObject(parent), context_(context), hasher_(hasher), web_(std::make_unique<WebRequests>()) {
    // Single shot, because the next poll is armed only after a reply has been dealt with. A slow
    // reply therefore delays the next poll instead of overlapping with it.
    pollTimer_.setSingleShot(true);
    giveUpTimer_.setSingleShot(true);
    connect(&pollTimer_, &QTimer::timeout, this, &AuthSocial::loadAuthURL);
    connect(&giveUpTimer_, &QTimer::timeout, this, &AuthSocial::onGiveUp);
    // The manager reports each of its replies, aborted ones included, which is why the slots
    // compare the reply with reply_.
    connect(&web_->manager(), &QNetworkAccessManager::finished, this, &AuthSocial::onGetReply);
    connect(&web_->manager(), &QNetworkAccessManager::sslErrors, this, &AuthSocial::onSslErrors);
    connect(&hasher_, &PasswordHasher::hashed, this, &AuthSocial::onHashed);
}

AuthSocial::~AuthSocial() {
    // The manager and its replies go first, while every member still lives; none of their signals
    // reaches this object any more.
    web_->manager().disconnect(this);
    // The reply has a connection of its own to checkSize, which disconnecting the manager does not
    // cut.
    if (reply_ != nullptr) reply_->disconnect(this);
    web_.reset();
}

void AuthSocial::startPolling(const QString& service, const QString& clientId) {
    // Ends an earlier attempt first, so that its reply or hash cannot be taken for one of the new
    // attempt.
    stop();
    service_ = service;
    clientId_ = clientId;
    state_ = State::Waiting;
    // Started once per attempt and not restarted by pollAgain, so the limit covers all polls
    // together. With the defaults of 1 second and 10 minutes that is at most about 600 polls.
    giveUpTimer_.start(giveUpAfter_);
    pollTimer_.start(pollInterval_);
}

// Takes effect at the next startPolling; a give-up timer that already runs keeps its old time.
void AuthSocial::setGiveUpAfter(std::chrono::milliseconds giveUpAfter) {
    giveUpAfter_ = giveUpAfter;
}

void AuthSocial::setPollInterval(std::chrono::milliseconds interval) {
    pollInterval_ = interval;
}

bool AuthSocial::isPolling() const {
    return state_ != State::Idle;
}

void AuthSocial::loadAuthURL() {
    pollTimer_.stop();
    if (state_ != State::Waiting) return;
    pollUrl_ = NimboraConstants::webAddress(NimboraConstants::kSocialLoginComplete, clientId_);
    logInfo(LogCategory::Gui) << "AuthSocial: Attempting periodic " << service_ << " login for device "
                              << clientId_ << " with URL:\n"
                              << pollUrl_.toString();
    redirects_ = 0;
    send(pollUrl_);
}

void AuthSocial::send(const QUrl& url) {
    state_ = State::Polling;
    // Both flags describe reply_ alone, so they are cleared for each request, a redirected one
    // included.
    oversized_ = false;
    tlsFailed_ = false;
    reply_ = web_->get(url);
    connect(reply_, &QNetworkReply::downloadProgress, this, &AuthSocial::checkSize);
}

void AuthSocial::checkSize(qint64 received, qint64 total) {
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (reply == nullptr || reply != reply_) return;
    // The total is -1 while the length is unknown; then only the received bytes count. A declared
    // length above the limit ends the transfer before the body has arrived.
    if (received > kMaxReplySize || total > kMaxReplySize) {
        // Set before abort(), which can emit finished at once: onGetReply needs the flag to tell
        // this abort from a network error.
        oversized_ = true;
        reply->abort();
    }
}

void AuthSocial::onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors) {
    if (reply != reply_) return;
    for (const QSslError& error : errors) {
        logWarning(LogCategory::Gui) << "AuthSocial: encountered ssl error - " << error.errorString();
    }
    // The errors are not ignored: the request fails, and its reply ends the attempt.
    tlsFailed_ = true;
}

// Handles the end of a request. The two flags are tested before the status and the error, because
// a reply stopped for its size or its certificate also carries a network error and would otherwise
// end in the general branch. An oversized reply thus leads to another poll, while a certificate
// error ends the attempt.
void AuthSocial::onGetReply(QNetworkReply* reply) {
    // Deletion waits for the event loop, so the reply can still be read below. Replies of ended
    // attempts are freed here as well.
    reply->deleteLater();
    if (reply != reply_) return;  // of an attempt that ended
    // Cleared before the branches, so that a stop() in one of them does not abort a reply that has
    // already finished.
    reply_ = nullptr;

    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    logInfo(LogCategory::Gui) << "AuthSocial: HTTP CODE " << code;
    if (tlsFailed_) {
        // The attempt is over before the message appears, so neither timer can start or end
        // anything while the user reads it.
        stop();
        MessageRequest box;
        box.icon = QMessageBox::Warning;
        box.text = tr("Attempting an Insecure Connection to Nimbora!");
        box.informativeText =
            tr("We have a problem validating your connection to Nimbora. Please contact your network "
               "administrator!");
        context_.prompts.ask(box);
        emit errorFound();
    } else if (oversized_) {
        logWarning(LogCategory::Gui)
            << "AuthSocial: Connection Established, but contents are invalid. Trying social "
               "login again.";
        pollAgain();
    } else if (code == 301) {
        followRedirect(reply);
    } else if (code == 403) {
        logWarning(LogCategory::Gui) << "AuthSocial: 403 Connection Error";
        fail();
    } else if (reply->error() == QNetworkReply::NoError) {
        readAnswer(reply);
    } else {
        logWarning(LogCategory::Gui) << "AuthSocial: General Connection Error";
        fail();
    }
}

void AuthSocial::followRedirect(QNetworkReply* reply) {
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    // A 301 without a Location header gives an empty address here.
    if (target.isEmpty() || !target.isValid()) {
        logWarning(LogCategory::Gui) << "AuthSocial: Redirect URL is invalid!";
        showRedirectFailure();
        return;
    }
    // Resolving turns a relative target such as "/login/" into a full address on the replying
    // host, so that scheme, host and port can be checked.
    const QUrl next = reply->url().resolved(target);
    if (next.scheme() != QLatin1String("https") || !sameOrigin(next, pollUrl_)) {
        logWarning(LogCategory::Gui) << "AuthSocial: Redirect to another site or without https refused: "
                                     << next.toString();
        showRedirectFailure();
        return;
    }
    // redirects_ counts those already followed. With a limit of 5 it rises from 0 to 5, and the
    // sixth 301 of the same poll is refused.
    if (redirects_ >= kMaxRedirects) {
        logWarning(LogCategory::Gui) << "AuthSocial: Too many redirects (" << redirects_ << "); giving up.";
        showRedirectFailure();
        return;
    }
    ++redirects_;
    logInfo(LogCategory::Gui) << "AuthSocial: Found a redirect target! Redirecting to " << next.toString();
    send(next);
}

MessageRequest AuthSocial::redirectFailureMessage(const QString& service) {
    MessageRequest box;
    box.text = tr("Failed to login through %1!").arg(service);
    box.informativeText = tr("We encountered a problem redirecting the login URL. Please contact "
                             "customer support at %1.")
                              .arg(NimboraConstants::supportAccountOwner());
    return box;
}

void AuthSocial::showRedirectFailure() {
    // stop() leaves service_ as it is, so the message can still name the service.
    stop();
    context_.prompts.ask(redirectFailureMessage(service_));
}

void AuthSocial::readAnswer(QNetworkReply* reply) {
    // Asks for one byte more than allowed to tell a full body from one that is too long: 65536
    // bytes are parsed, 65537 are refused.
    const QByteArray body = reply->read(kMaxReplySize + 1);
    const auto answer = body.size() > kMaxReplySize ? std::nullopt : parseAnswer(body);
    if (!answer) {
        logInfo(LogCategory::Gui)
            << "AuthSocial: Connection Established, but contents are invalid. Trying social login "
               "again.";
        pollAgain();
        return;
    }
    // The identifier is a password to the service: it goes to the hasher only, never to the log.
    logInfo(LogCategory::Gui) << "AuthSocial: Social connection Established. Email - " << answer->first;
    // From here on onGiveUp does nothing, since the user has answered and only the local hash is
    // awaited.
    state_ = State::Hashing;
    email_ = answer->first;
    ticket_ = hasher_.hash(answer->second, answer->first);
}

void AuthSocial::onHashed(quint64 ticket, const QString& hash) {
    if (!ticket_ || ticket != *ticket_) return;  // another page's request, or an ended attempt
    // Taken out before fail() or stop() clears email_. The service is copied too, so that the
    // signal carries this attempt's service even if a slot starts another one.
    const QString email = std::exchange(email_, QString());
    const QString service = service_;
    if (hash.isEmpty()) {
        logWarning(LogCategory::Gui) << "AuthSocial: The identifier could not be hashed; social login for "
                                     << email << " ends.";
        fail();
        return;
    }
    stop();
    emit attemptToSocialLogin(email, hash, service);
}

void AuthSocial::onGiveUp() {
    if (state_ != State::Waiting && state_ != State::Polling) return;  // answered meanwhile
    logWarning(LogCategory::Gui) << "AuthSocial: No " << service_ << " authorisation within "
                                 << qint64(giveUpAfter_.count()) << " ms; giving up.";
    fail();
}

// The interval runs from the reply, not from the request: with 1000 ms and a reply after 300 ms,
// requests start 1300 ms apart.
void AuthSocial::pollAgain() {
    state_ = State::Waiting;
    pollTimer_.start(pollInterval_);
}

// May be called in any state, Idle included. A hash already requested is not cancelled; without
// its ticket the result is ignored.
void AuthSocial::stop() {
    pollTimer_.stop();
    giveUpTimer_.stop();
    ticket_.reset();
    email_.clear();
    state_ = State::Idle;
    if (QNetworkReply* reply = std::exchange(reply_, nullptr)) {
        reply->abort();  // its finished signal now finds it no longer current
    }
}

void AuthSocial::fail() {
    // Stopping comes first, so a slot of errorFound sees isPolling() false and may start a new
    // attempt at once.
    stop();
    emit errorFound();
}

}  // namespace nimbora
