/*
 * Runs sign-in and sign-up over a stack of three pages and a poller for social logins. Typed,
 * social, remembered and converted logins meet in login(), which hands the credentials to the
 * core. The core's result comes back through onLoginStatus, which either keeps the login and
 * closes the window or shows the login page with the failure. Older stored logins are hashed
 * first, and onHashed picks up the answer by its ticket. After a sign-up the core logs in by
 * itself, so signupLoginPending_ records whether that login's result is still awaited.
 */
#include "gui/account/AuthFramework.h"

#include <QIcon>
#include <QUrl>

#include "gui/account/AuthLogin.h"
#include "gui/account/AuthRegisterInfo.h"
#include "gui/account/AuthRegisterQuestions.h"
#include "gui/account/AuthSocial.h"
#include "gui/account/RememberedLogin.h"
#include "gui/bridge/GuiLog.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/StoredLogin.h"
#include "gui/shell/StringCipher.h"
#include "gui/shell/UserPrompts.h"
#include "ui_AuthFramework.h"

namespace nimbora {
namespace {

namespace Keys = NimboraConstants;

const QString kFacebook = QStringLiteral("facebook");
const QString kTwitter = QStringLiteral("twitter");

using GuiSettings::key;

// The older stored logins are read once: whatever becomes of the conversion, none of them is
// left for a later start to convert over a newer login.
void removeOldStoredLogins() {
    GuiSettings::remove(key(Keys::kCurrentDeviceID2));
    GuiSettings::remove(key(Keys::kCurrentDeviceID3));
    GuiSettings::remove(key(Keys::kCurrentDeviceID5));
}

// The plain text of an older stored login (enciphered with the previous settings key); empty when
// there is none or it does not decipher.
QString decipherOldStoredLogin(const QString& stored) {
    if (stored.isEmpty()) return QString();
    return StringCipher(StringCipher::previousSettingsKey()).decryptToString(stored);
}

}  // namespace

AuthFramework::AuthFramework(const ShellContext& context, QWidget* parent)
    : QStackedWidget(parent),
      context_(context),
      form_(std::make_unique<Ui::AuthFramework>()),
      hasher_(context.core) {
    form_->setupUi(this);
    hide();
    setWindowTitle(QString::fromLatin1(Keys::kProductName));
    setWindowIcon(QIcon(QString::fromLatin1(Keys::kAppIcon)));

    // The pages and the poller work with the one hasher_ of this object, so its hashed signal also
    // brings answers that onHashed did not ask for.
    loginPage_ = new AuthLogin(context_, hasher_, storedLogin_);
    signUpInfoPage_ = new AuthRegisterInfo();
    signUpQuestionsPage_ = new AuthRegisterQuestions(context_);
    socialPoller_ = std::make_unique<AuthSocial>(context_, hasher_);
    // setAuthWidget uses a page id directly as the stack index, so the order of these three calls
    // must match the ids from LoginPage to SignUpQuestionsPage.
    addWidget(loginPage_);
    addWidget(signUpInfoPage_);
    addWidget(signUpQuestionsPage_);

    connect(loginPage_, &AuthLogin::changeWidget, this, &AuthFramework::setAuthWidget);
    connect(loginPage_, &AuthLogin::loginAttemptSignal, this, &AuthFramework::login);
    connect(loginPage_, &AuthLogin::socialButtonClickedSignal, this, &AuthFramework::onSocialButtonClicked);
    connect(signUpInfoPage_, &AuthRegisterInfo::changeWidget, this, &AuthFramework::setAuthWidget);
    connect(signUpQuestionsPage_, &AuthRegisterQuestions::changeWidget, this, &AuthFramework::setAuthWidget);
    connect(signUpQuestionsPage_, &AuthRegisterQuestions::signupAttemptSignal, this, &AuthFramework::signup);
    connect(socialPoller_.get(), &AuthSocial::attemptToSocialLogin, this, &AuthFramework::login);
    // These results also cover the login that the core starts by itself after a sign-up, which
    // never passes through login().
    connect(&context_.core, &CoreApi::loginStatus, this, &AuthFramework::onLoginStatus);
    connect(&context_.core, &CoreApi::registerStatus, this, &AuthFramework::onSignupStatus);
    connect(&hasher_, &PasswordHasher::hashed, this, &AuthFramework::onHashed);
}

AuthFramework::~AuthFramework() {
    // The poller and the pages use the hasher and the stored login: they go first.
    socialPoller_.reset();
    // Deleting a page also takes it out of the stack, so the base class does not delete it a
    // second time.
    delete loginPage_;
    delete signUpInfoPage_;
    delete signUpQuestionsPage_;
}

// Switches the page without showing the window. An id outside the three pages is ignored and the
// current page stays.
void AuthFramework::setAuthWidget(int authWidgetID) {
    if (authWidgetID < LoginPage || authWidgetID > SignUpQuestionsPage) return;
    setCurrentIndex(authWidgetID);
}

void AuthFramework::showLoginPage() {
    setAuthWidget(LoginPage);
    show();
    raise();
}

// `password` carries a hash, as startAutoLogin passes it, and an empty `socialType` means an
// e-mail login.
void AuthFramework::login(const QString& email, const QString& password, const QString& socialType) {
    logInfo(LogCategory::Gui) << "AuthFramework: Trying " << socialType << " login with " << email;
    // Set before the call below, because the core's login() takes no arguments and works on what
    // was set here.
    context_.core.setLoginInfo(LoginCredentials{email, password, socialType});
    const bool started = context_.core.login();
    // The controls stay locked until onLoginStatus unlocks them, so no second attempt can be made
    // from the page meanwhile.
    loginPage_->setControlsEnabled(false);
    emit loginAttemptSignal(false);
    if (!started) {
        // Without an e-mail or a hash the core starts nothing and no result would come.
        logWarning(LogCategory::Gui) << "AuthFramework: the core did not start the login";
        // Taking the ordinary failure path unlocks the controls, resets the core's user and emits
        // loginStatus(false), just as a refused login would.
        onLoginStatus(NimboraConstants::AuthUnknownError);
    }
}

void AuthFramework::onLoginStatus(NimboraConstants::AuthResults status) {
    // Cleared on success and failure alike, so that a sign-up result arriving after this one does
    // not handle the same login again.
    signupLoginPending_ = false;
    loginPage_->setControlsEnabled(true);
    if (status == NimboraConstants::AuthSuccess) {
        // Read back from the core instead of being remembered from login(), because a login that
        // follows a sign-up was never given to login().
        const LoginCredentials credentials = context_.core.getLoginInfo();
        // A social login is always remembered; an e-mail login as the login page's box says.
        if (!credentials.socialType.isEmpty()) GuiSettings::writeInt(key(Keys::kRememberLogin), 1);
        if (!credentials.email.isEmpty())
            GuiSettings::writeText(key(Keys::kCurrentDeviceID1), credentials.email);
        RememberedLogin::keep(storedLogin_, credentials);
        emit loginStatus(true);
        close();
        return;
    }
    // Read before resetUser, so that the choice of failure message below does not depend on what
    // the reset leaves in the core.
    const QString socialType = context_.core.getLoginInfo().socialType;
    context_.core.resetUser(false);
    logInfo(LogCategory::Gui) << "AuthFramework: Login FAILED!";
    // Shown first: showing the login page clears its result text.
    setAuthWidget(LoginPage);
    show();
    raise();
    // A social failure is told in a prompt, an e-mail failure on the login page itself.
    if (!socialType.isEmpty()) {
        showSocialFailure(socialType);
    } else {
        loginPage_->onLoginResponse(status);
    }
    emit loginStatus(false);
}

void AuthFramework::showSocialFailure(const QString& socialType) {
    MessageRequest request;
    request.icon = QMessageBox::NoIcon;
    request.title = QString::fromLatin1(Keys::kProductName);
    request.text = tr("Login failed!");
    request.informativeText = tr("Please make sure you have authorized Nimbora on ") + socialType +
                              tr("! If this problem persists, please contact us at ") +
                              Keys::supportAccountOwner() + QStringLiteral(".");
    request.buttons = QMessageBox::Ok;
    context_.prompts.ask(request);
}

// The order decides which login wins: the three older entries come before the remembered one. With
// both kCurrentDeviceID3 and kCurrentDeviceID5 stored, only the first is converted, yet all three
// older entries are removed, so the next start goes on to the kRememberLogin test. A true result
// says nothing about the outcome, which arrives through onHashed or onLoginStatus.
bool AuthFramework::tryAutoLogin() {
    if (GuiSettings::contains(key(Keys::kCurrentDeviceID3))) return translateOldTPID();
    if (GuiSettings::contains(key(Keys::kCurrentDeviceID5))) return translateOldSocialID();
    if (GuiSettings::contains(key(Keys::kCurrentDeviceID2))) return translateOldAutoLogin();
    if (GuiSettings::readsOne(key(Keys::kRememberLogin))) return autoLogin();
    showLoginPage();
    return false;
}

bool AuthFramework::autoLogin() {
    const QString email = GuiSettings::readText(key(Keys::kCurrentDeviceID1));
    const std::optional<StoredLogin::Login> stored = storedLogin_.read();
    // The e-mail comes from the settings and the hash from the stored login; if either is absent,
    // nothing is sent to the core.
    if (email.isEmpty() || !stored || stored->passwordHash.isEmpty()) {
        logInfo(LogCategory::Gui) << "AuthFramework: Autologin details not valid. Aborting...";
        showLoginPage();
        return false;
    }
    startAutoLogin(email, stored->passwordHash, StoredLogin::socialTypeOf(stored->kind));
    return true;
}

void AuthFramework::startAutoLogin(const QString& email, const QString& hash, const QString& socialType) {
    logInfo(LogCategory::Gui) << "AuthFramework: Attempting to " << socialType << " autologin with " << email;
    loginPage_->setControlsEnabled(false);
    // The page receives the e-mail and an empty second text; the hash goes only to login().
    loginPage_->fillAutoLoginDetails(email, QString());
    login(email, hash, socialType);
}

bool AuthFramework::translateOldTPID() {
    logInfo(LogCategory::Gui)
        << "AuthFramework: Found old TPID details for facebook login. Translating it to newer Social ID...";
    const QString email = GuiSettings::readText(key(Keys::kCurrentDeviceID1));
    // Read and deciphered before removeOldStoredLogins deletes the entry it comes from.
    const QString identifier = decipherOldStoredLogin(GuiSettings::readText(key(Keys::kCurrentDeviceID3)));
    // An older social login stored beside it is replaced by this one.
    removeOldStoredLogins();
    if (email.isEmpty() || identifier.isEmpty()) {
        logInfo(LogCategory::Gui)
            << "AuthFramework: Old TPID details not valid. Proceeding to regular login...";
        showLoginPage();
        return false;
    }
    logInfo(LogCategory::Gui)
        << "AuthFramework: Found old SocialID details for social autologin. Translating it to new "
           "CurrentPWHash...";
    // This older entry holds a bare identifier without a kind character, so the Facebook kind is
    // supplied here.
    startConversion(email, StoredLogin::kindOf(kFacebook), identifier);
    return true;
}

bool AuthFramework::translateOldSocialID() {
    logInfo(LogCategory::Gui)
        << "AuthFramework: Found old SocialID details for social autologin. Translating it to new "
           "CurrentPWHash...";
    const QString email = GuiSettings::readText(key(Keys::kCurrentDeviceID1));
    const QString plain = decipherOldStoredLogin(GuiSettings::readText(key(Keys::kCurrentDeviceID5)));
    removeOldStoredLogins();
    // A kind character and the identifier.
    if (email.isEmpty() || plain.size() < 2) {
        logInfo(LogCategory::Gui)
            << "AuthFramework: Old SocialID details not valid. Proceeding to regular login...";
        showLoginPage();
        return false;
    }
    // A plain text of "x123" gives the kind 'x' and the identifier "123". A lone "x" has no
    // identifier and was turned away by the size test above.
    startConversion(email, plain.at(0), plain.mid(1));
    return true;
}

bool AuthFramework::translateOldAutoLogin() {
    logInfo(LogCategory::Gui)
        << "AuthFramework: Found old autologin details. Translating it to new CurrentPWHash...";
    const QString email = GuiSettings::readText(key(Keys::kCurrentDeviceID1));
    const QString password = decipherOldStoredLogin(GuiSettings::readText(key(Keys::kCurrentDeviceID2)));
    removeOldStoredLogins();
    if (email.isEmpty() || password.isEmpty()) {
        logInfo(LogCategory::Gui)
            << "AuthFramework: Old autlologin details not valid. Proceeding to regular login...";
        showLoginPage();
        return false;
    }
    if (!GuiSettings::readsOne(key(Keys::kRememberLogin))) {
        // Without automatic login the converted login would be neither kept nor used.
        logInfo(LogCategory::Gui) << "AuthFramework: Automatic login is off; the old login is dropped";
        showLoginPage();
        return false;
    }
    // The kind of an empty social type stands for an e-mail login, so onHashed later gets an empty
    // social type back from it.
    startConversion(email, StoredLogin::kindOf(QString()), password);
    return true;
}

// Keeps the ticket so that onHashed can recognise its answer, which has to arrive after hash() has
// returned. A second conversion replaces the first, whose answer then no longer matches.
void AuthFramework::startConversion(const QString& email, QChar kind, const QString& secret) {
    conversion_ = Conversion{hasher_.hash(secret, email), email, kind};
}

void AuthFramework::onHashed(quint64 ticket, const QString& hash) {
    // Answers to other users of the hasher end here: while ticket 7 is awaited, an answer for
    // ticket 8 changes nothing.
    if (!conversion_ || conversion_->ticket != ticket) return;
    // Copied first, because the reset destroys the stored value that the rest of the method still
    // needs.
    const Conversion conversion = *conversion_;
    conversion_.reset();
    if (hash.isEmpty()) {
        logWarning(LogCategory::Gui)
            << "AuthFramework: the old login could not be hashed. Proceeding to regular login...";
        showLoginPage();
        return;
    }
    const QString socialType = StoredLogin::socialTypeOf(conversion.kind);
    // A social login is always remembered; an old password was converted only with automatic
    // login on.
    if (!socialType.isEmpty()) GuiSettings::writeInt(key(Keys::kRememberLogin), 1);
    // Kept before the login is tried: the older entries are already gone, and the program may end
    // before the core answers.
    RememberedLogin::keep(storedLogin_, LoginCredentials{conversion.email, hash, socialType});
    startAutoLogin(conversion.email, hash, socialType);
}

void AuthFramework::signup() {
    // The account details come from the first sign-up page, and only the two questions and their
    // answers are taken from the second.
    RegistrationInfo info = signUpInfoPage_->getSignupInfo();
    const RegistrationInfo answers = signUpQuestionsPage_->getSignupAnswers();
    info.socialType.clear();
    info.question1 = answers.question1;
    info.question2 = answers.question2;
    info.answer1 = answers.answer1;
    info.answer2 = answers.answer2;
    context_.core.setSignupInfo(info);
    // Set before signup(), so that a login result arriving during the call clears it and is not
    // overwritten afterwards.
    signupLoginPending_ = true;
    const bool started = context_.core.signup();
    signUpQuestionsPage_->setControlsEnabled(false);
    if (!started) {
        logWarning(LogCategory::Gui) << "AuthFramework: the core did not start the sign-up";
        // The shared failure path unlocks the questions page, clears signupLoginPending_ and shows
        // the error there.
        onSignupStatus(NimboraConstants::AuthUnknownError);
    }
}

void AuthFramework::onSignupStatus(NimboraConstants::AuthResults status) {
    signUpQuestionsPage_->setControlsEnabled(true);
    if (status != NimboraConstants::AuthSuccess) {
        // A failed sign-up is followed by no login, so none is awaited any more.
        signupLoginPending_ = false;
        signUpQuestionsPage_->onSignupResponse(status);
        show();
        raise();
        return;
    }
    // The core logs the new account in by itself; its result comes as a login result, which may
    // already have come and shown (or closed) the window.
    if (!signupLoginPending_) return;
    const LoginCredentials credentials = context_.core.getLoginInfo();
    if (credentials.passwordHash.isEmpty()) {
        // The core had no hash for the new account and started no login.
        logWarning(LogCategory::Gui) << "AuthFramework: the new account's login did not start";
        onLoginStatus(NimboraConstants::AuthUnknownError);
        return;
    }
    // The window closes without waiting for the login result. A later success closes it again
    // without harm, and a failure makes onLoginStatus show the login page.
    close();
    if (!credentials.email.isEmpty()) GuiSettings::writeText(key(Keys::kCurrentDeviceID1), credentials.email);
    RememberedLogin::keep(storedLogin_, credentials);
}

void AuthFramework::onSocialButtonClicked(const QString& service) {
    const NimboraConstants::WebPage* page = nullptr;
    if (service == kFacebook) page = &Keys::kFacebookLogin;
    if (service == kTwitter) page = &Keys::kTwitterLogin;
    // A service other than the two known names leaves the window open and starts no polling.
    if (page == nullptr) {
        logWarning(LogCategory::Gui) << "AuthFramework: no social login for \"" << service << "\"";
        return;
    }
    close();
    // The same client id goes into the page's address and to the poller, which ties the polling to
    // the login made in the browser.
    const QString clientId = context_.core.getClientId();
    const QUrl address = Keys::webAddress(*page, clientId);
    logInfo(LogCategory::Gui) << "AuthFramework: Social login detected. Trying initial URL - "
                              << address.toString();
    if (context_.openUrl) {
        context_.openUrl(address);
    } else {
        logWarning(LogCategory::Gui) << "AuthFramework: no browser to open the social login page";
    }
    socialPoller_->startPolling(service, clientId);
    // This runs at each click. Without the unique connection, three clicks would make a single
    // error call onSocialError three times.
    connect(socialPoller_.get(), &AuthSocial::errorFound, this, &AuthFramework::onSocialError,
            Qt::UniqueConnection);
}

void AuthFramework::onSocialError() {
    logInfo(LogCategory::Gui) << "AuthFramework: Encountered an error trying to Social login.";
    // The window was closed when the social button was clicked, so it has to be shown again for
    // another try.
    showLoginPage();
}

}  // namespace nimbora
