// The invisible half of a social login (facebook, twitter). The account window opens the web
// site's login page for the service in the user's browser; this object then asks the web site,
// once per poll interval, whether the user has authorised this program run (its client id). When
// the answer names the user's e-mail and identifier at the service, the identifier is hashed like
// a password (on the shared PasswordHasher's worker) and `attemptToSocialLogin` hands e-mail, hash
// and service to the account window. A refusal (403), a network or certificate error, a redirect
// that cannot be trusted, or no answer within the give-up time ends the attempt.
//
// Every request goes through this object's own WebRequests: its certificate authorities (the
// system's and NIMBORA_CA_BUNDLE's) stay on these requests; nothing process-wide changes. A 301 is
// followed at most kMaxRedirects times, and only to https on the same host and port. A reply body
// is read up to kMaxReplySize bytes as a JSON object of two non-empty texts, third_party_id and
// email (a valid address); anything else counts as "not yet" and the next poll follows.
//
// The identifier and its hash are never logged.
//
// Threads: the GUI thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

#include "gui/account/PasswordHasher.h"
#include "gui/shell/UserPrompts.h"

class QNetworkReply;

namespace nimbora {

struct ShellContext;
class WebRequests;

class AuthSocial : public QObject {
    Q_OBJECT

  public:
    static constexpr std::chrono::milliseconds kDefaultPollInterval{1000};
    static constexpr std::chrono::milliseconds kDefaultGiveUpAfter{std::chrono::minutes(10)};
    static constexpr qint64 kMaxReplySize = 64 * 1024;
    static constexpr int kMaxRedirects = 5;

    // The box of a social login whose address could not be followed (`service`: "facebook", ...).
    static MessageRequest redirectFailureMessage(const QString& service);

    // `context` and `hasher` outlive this object.
    AuthSocial(const ShellContext& context, PasswordHasher& hasher, QObject* parent = nullptr);
    ~AuthSocial() override;

    AuthSocial(const AuthSocial&) = delete;
    AuthSocial& operator=(const AuthSocial&) = delete;

    // Starts (or restarts, for another service) asking for the authorisation of `clientId` at
    // `service` ("facebook" or "twitter"): the first poll after one poll interval.
    void startPolling(const QString& service, const QString& clientId);

    // How long an attempt may go on without an answer before it ends with errorFound().
    void setGiveUpAfter(std::chrono::milliseconds giveUpAfter);
    // The time between a reply without the answer and the next poll.
    void setPollInterval(std::chrono::milliseconds interval);

    // Whether an attempt is under way (waiting, polling or hashing).
    bool isPolling() const;

  signals:
    // e-mail, hash of the identifier, service.
    void attemptToSocialLogin(QString email, QString password, QString socialType);
    // The attempt failed; the login page is to be shown.
    void errorFound();

  private slots:
    void loadAuthURL();
    void onGetReply(QNetworkReply* reply);
    void onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    void onHashed(quint64 ticket, const QString& hash);
    void onGiveUp();

  private:
    enum class State { Idle, Waiting, Polling, Hashing };

    void send(const QUrl& url);
    // Stops reading a reply that grows past kMaxReplySize.
    void checkSize(qint64 received, qint64 total);
    void followRedirect(QNetworkReply* reply);
    void readAnswer(QNetworkReply* reply);
    void pollAgain();
    // Ends the attempt: no poll, no hash answer, no reply handled after this.
    void stop();
    void fail();
    void showRedirectFailure();

    const ShellContext& context_;
    PasswordHasher& hasher_;
    std::unique_ptr<WebRequests> web_;
    QTimer pollTimer_;
    QTimer giveUpTimer_;  // runs from startPolling until the answer
    std::chrono::milliseconds pollInterval_ = kDefaultPollInterval;
    std::chrono::milliseconds giveUpAfter_ = kDefaultGiveUpAfter;
    State state_ = State::Idle;
    QString service_;
    QString clientId_;
    QUrl pollUrl_;                    // of the poll under way; redirects stay on its host
    QNetworkReply* reply_ = nullptr;  // the request under way, if any
    int redirects_ = 0;               // followed for the current poll
    bool oversized_ = false;          // reply_ passed kMaxReplySize
    bool tlsFailed_ = false;          // reply_ met certificate errors
    // The answer waiting for its hash.
    std::optional<PasswordHasher::Ticket> ticket_;
    QString email_;
};

}  // namespace nimbora
