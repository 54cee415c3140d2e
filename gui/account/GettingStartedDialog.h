// The getting-started dialog: a carousel of tutorial videos, three social actions (connect with
// facebook, connect with twitter, invite friends) and a box that keeps the dialog from opening
// after login. A top-level window; closing it only hides it.
//
// When built it asks the portal which actions the user has completed (their buttons are then
// disabled). A social action signs the user in to the portal with this run's login and hands the
// portal's session to the browser, on the action's page; where that cannot be done (no answer, an
// error, a redirect that is not to HTTPS on the portal's host or beyond the fifth, an answer that
// is no session key) the browser opens the action's page without a session, where the user signs
// in by hand. Requests go through WebRequests (verified TLS, redirects decided here).
//
// Threads: the GUI thread only.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <memory>

class QNetworkReply;

namespace Ui {
class GettingStartedDialog;
}

namespace nimbora {

struct ShellContext;
class WebRequests;

class GettingStartedDialog : public QWidget {
    Q_OBJECT

  public:
    // `context` outlives the dialog. Sends the incentive-status request.
    explicit GettingStartedDialog(const ShellContext& context, QWidget* parent = nullptr);
    ~GettingStartedDialog() override;

  signals:
    // The window received a close event.
    void closeSignal();
    // The incentive-status request has ended, whatever its answer (tests wait for it).
    void incentivesChecked();
    // A social action has ended with the page it opened in the browser (tests wait for it).
    void handedOver(QUrl opened);

  public slots:
    void populateSocialIncentivesInfo();
    void onVideoHovered(int videoType);
    void onVideoUnhovered(int videoType);
    void onContinueButton();
    void onFacebookButton();
    void onTwitterButton();
    void onInviteButton();
    void onGetReply(QNetworkReply* reply);
    void onPostReply(QNetworkReply* reply);
    void onDontShowGettingStartedCheckBox();

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // What a running request is and how it got there.
    struct Pending {
        bool portalLogin = false;
        QByteArray form;  // the portal login's, posted again on a redirect
        int redirects = 0;
    };

    // Signs in to the portal for handOverTarget_.
    void postPortalLogin();
    void get(const QUrl& url, int redirects);
    void post(const QUrl& url, const QByteArray& form, int redirects);
    void track(QNetworkReply* reply, const Pending& pending);
    // Marks the completed actions named in the portal's `body`.
    void showCompletedIncentives(const QString& body);
    // Opens `page` in the browser and ends the social action.
    void handOver(const QUrl& page);

    const ShellContext& context_;
    std::unique_ptr<Ui::GettingStartedDialog> ui_;
    std::unique_ptr<WebRequests> web_;
    // "facebook", "twitter" or "invite": the last social action pressed.
    QString handOverTarget_;
    QHash<QNetworkReply*, Pending> pending_;
};

// The getting-started dialog of the program (ShellParts::gettingStarted).
std::unique_ptr<QWidget> createGettingStarted(const ShellContext& context);

}  // namespace nimbora
