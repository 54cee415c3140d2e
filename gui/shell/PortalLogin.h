// The web portal and the invitation page, opened in the user's browser. The portal is opened
// logged in where a login is known: the stored login (StoredLogin), else the login of this run
// (CoreApi::getLoginInfo), is posted to the portal, which answers a session key; the browser then
// opens the portal's page for that key. Without a login, on any error, and for any answer that is
// not a plain key, the portal's own login page opens. Redirects are followed only to HTTPS on the
// portal's host, at most five times. Requests go through a WebRequests (verified TLS, redirects
// left to this class). Several requests may run at once; each ends on its own.
//
// Threads: the GUI thread only.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

class QNetworkReply;

namespace nimbora {

class CoreApi;
class WebRequests;

// Opens a web page in the user's browser (the program's: QDesktopServices::openUrl).
using OpenUrl = std::function<void(const QUrl&)>;

class PortalLogin : public QObject {
    Q_OBJECT

  public:
    // `core` and `web` must outlive this object.
    PortalLogin(CoreApi& core, WebRequests& web, OpenUrl openUrl, QObject* parent = nullptr);
    ~PortalLogin() override;

    // Opens the portal, logged in where a login is known (the reply arrives later).
    void onWebPortalAction();
    // Opens the invitation page of the logged-in user.
    void onInviteAction();

  signals:
    // A portal request has ended with the page it opened (tests wait for it).
    void finished(QUrl opened);

  private:
    void onPostReply(QNetworkReply* reply);
    // Posts `body` to `url`; `redirects` have been followed to get there.
    void post(const QUrl& url, const QByteArray& body, int redirects);
    // Opens `page` and tells that the request has ended.
    void open(const QUrl& page);

    struct State;
    CoreApi& core_;
    WebRequests& web_;
    OpenUrl openUrl_;
    std::unique_ptr<State> state_;
};

}  // namespace nimbora
