// CoreInterface: the instance, the core's start and stop, the account calls, the user record and
// the events the application shell posts.
#include "gui/bridge/CoreInterface.h"

#include <QThread>
#include <QThreadPool>
#include <QUuid>

#include "core/facade/CoreCommands.h"
#include "core/facade/CoreEntry.h"
#include "core/facade/NimboraCoreUIInterface.h"
#include "core/runtime/ClientVersion.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/Log.h"
#include "gui/bridge/BridgeEvents.h"
#include "gui/bridge/CloudifyMessageQHandler.h"
#include "gui/bridge/LoginCredentials.h"
#include "gui/bridge/RegistrationInfo.h"
#include "gui/bridge/TaskResponseHandler.h"
#include "gui/bridge/User.h"

namespace nimbora {
namespace {

// The login, sign-in and background tasks share the global pool at this many threads.
constexpr int kTaskPoolThreads = 5;
// The argument the facade's start takes (it does not use it).
constexpr int kCoreStartMode = 4;

// A queued connection copies its arguments into an event, which works only for types Qt's metatype
// system knows. The strings are names the types can also be looked up by, and they need not match
// the C++ name: MountedFileSystems goes in as "MountedFSList". A new signal argument type that
// crosses threads belongs in this list.
void registerMetaTypes() {
    qRegisterMetaType<CoreInterface::FileSystemState>("FileSystemState");
    qRegisterMetaType<CoreInterface::ConnectionQuality>("ConnectionQuality");
    qRegisterMetaType<CoreInterface::FilesystemVersion>("FilesystemVersion");
    qRegisterMetaType<CoreInterface::FilesystemVersionList>("FilesystemVersionList");
    qRegisterMetaType<CoreApi::MountedFS>("MountedFS");
    qRegisterMetaType<CoreInterface::MountedFileSystems>("MountedFSList");
    qRegisterMetaType<NimboraConstants::AuthResults>("AuthResults");
    qRegisterMetaType<CoreInterface::CoreState>("CoreState");
    qRegisterMetaType<CoreInterface::CoreStateCallBackArguments>("CallBackArguments");
    qRegisterMetaType<CoreInterface::SearchResults>("SearchResults");
}

}  // namespace

CoreInterface* CoreInterface::instance() {
    // The language runs this initialisation once even when two threads arrive together. Only the
    // pointer is static, so no destructor of the object runs at program exit.
    static CoreInterface* const interface = new CoreInterface();
    return interface;
}

bool CoreInterface::initialize() {
    if (core_.load() != nullptr) return true;
    logInfo(LogCategory::Gui) << "CoreInterface: Initializing a new CoreInterface instance...";
    QThreadPool::globalInstance()->setMaxThreadCount(kTaskPoolThreads);
    auto* const core = new NimboraCoreUIInterface();
    core_.store(core);
    // Both callbacks are in place before the core starts, so messages posted during its start
    // already find a receiver.
    setCoreStateCallBack(&coreStateCallBack);
    setCoreFSCallBack(&CoreInterface::coreFSCallBack);
    logInfo(LogCategory::Gui)
        << "CoreInterface: Initializing NimboraCoreUIInterface, core library UI handler...";
    if (!core->initialize(kCoreStartMode)) {
        logError(LogCategory::Gui) << "CoreInterface: Failed to initialize NimboraCoreUIInterface!";
        return false;
    }
    logInfo(LogCategory::Gui) << "CoreInterface: NimboraCoreUIInterface initialized!";

    TaskResponseHandler* const responses = TaskResponseHandler::instance();
    // The first two connect signal to signal: a result is emitted again as this object's own, so
    // the GUI needs to know CoreApi only. The third goes to the state table in onCoreStateChange
    // instead.
    connect(responses, &TaskResponseHandler::loginStatus, this, &CoreInterface::loginStatus);
    connect(responses, &TaskResponseHandler::registerStatus, this, &CoreInterface::registerStatus);
    connect(responses, &TaskResponseHandler::coreStateChange, this, &CoreInterface::onCoreStateChange);

    auto* const handler = new CloudifyMessageQHandler();
    // Published before the thread starts; what is pushed in between waits in the handler for the
    // first cycle.
    messageHandler_.store(handler);
    handler->start(QThread::InheritPriority);

    registerMetaTypes();
    return true;
}

bool CoreInterface::shutdown(bool forced) {
    logInfo(LogCategory::Gui) << "CoreInterface: Beginning CoreInterface shutdown sequence - "
                              << (forced ? "FORCED" : "NOT FORCED");
    logInfo(LogCategory::Gui) << "CoreInterface: Shutting down NimboraCoreUIInterface...";
    NimboraCoreUIInterface* const core = core_.load();
    // The core is asked first and nothing has been taken down yet when it refuses. After
    // shutdown(false) with a refusing folder, core_ and the handler are as before, so calls go on
    // working and shutdown can be tried again, forced or not.
    if (core != nullptr && !coreShutdown(forced)) {
        logInfo(LogCategory::Gui) << "CoreInterface: a folder refused to unmount; the core keeps running";
        return false;
    }
    // The coalescing thread stops only with the core: after a refused shutdown the core goes on
    // running, and its cloudify messages must still reach the GUI.
    logInfo(LogCategory::Gui) << "CoreInterface: Shutting down cloudifyMessageHandler...";
    // Null when initialize() never got as far as making it. The pointer stays set after a
    // shutdown, so a second shutdown comes through here again: stop() raises the flag once more
    // and wait() returns at once for a thread that has ended.
    if (CloudifyMessageQHandler* const handler = messageHandler_.load()) {
        handler->stop();
        // Its thread ends within one cycle; waiting for it leaves no thread of ours running while
        // the program ends and its statics and Qt's go.
        handler->wait();
    }
    // Tested only here, after the handler, so that the thread is stopped even when there is no
    // core.
    if (core == nullptr) return true;
    // Cleared before the delete, so a call that begins from here on sees null and gives its fixed
    // answer. A call that loaded the pointer earlier still uses it, which is why shutdown() must
    // come after the other threads' last core call.
    core_.store(nullptr);
    delete core;  // the core's stop, which coreShutdown has run already, returns at once
    logInfo(LogCategory::Gui) << "CoreInterface: CoreInterface shutdown complete!";
    return true;
}

NimboraConstants::AuthResults CoreInterface::signIn(const LoginCredentials& credentials) {
    logInfo(LogCategory::Gui) << "CoreInterface: Signing in with \"" << credentials.email.toStdString()
                              << "\"";
    NimboraCoreUIInterface* const core = core_.load();
    if (core == nullptr) return NimboraConstants::AuthUnknownError;
    const std::string email = credentials.email.toStdString();
    const std::string secret = credentials.passwordHash.toStdString();
    const std::string social = credentials.socialType.toStdString();
    // One field serves both ways: passwordHash is the secret of a social sign-in as well as of a
    // plain one. The comparison is exact, so an empty type, "Facebook" with a capital or any other
    // network takes the plain signIn with e-mail and secret.
    const int result = social == "facebook" || social == "twitter" ? core->signInSocial(email, secret, social)
                                                                   : core->signIn(email, secret);
    // The log shows the core's own number, not the returned one: by the table in the header a
    // logged 5 is returned as 6, and a logged 9 as 5.
    logInfo(LogCategory::Gui) << "CoreInterface: Authentication result - " << result;
    return NimboraConstants::authResultFromCore(result);
}

NimboraConstants::AuthResults CoreInterface::registerUser(const RegistrationInfo& registration) {
    NimboraCoreUIInterface* const core = core_.load();
    if (core == nullptr) return NimboraConstants::AuthUnknownError;
    // The e-mail, the names and the two question values are logged; the password and the answers
    // are not, and should stay out of the log.
    logInfo(LogCategory::Gui) << "CoreInterface: Registering a new user with \""
                              << registration.email.toStdString() << "\" \""
                              << registration.firstName.toStdString() << "\" \""
                              << registration.lastName.toStdString() << "\" " << registration.question1 << " "
                              << registration.question2;
    const int result = core->registerUser(
        registration.email.toStdString(), registration.password.toStdString(),
        registration.firstName.toStdString(), registration.lastName.toStdString(), registration.question1,
        registration.question2, registration.answer1.toStdString(), registration.answer2.toStdString());
    logInfo(LogCategory::Gui) << "CoreInterface: Regiration result - " << result;
    return NimboraConstants::authResultFromCore(result);
}

QString CoreInterface::hashPassword(const QString& password, const QString& email) {
    NimboraCoreUIInterface* const core = core_.load();
    // An empty hash is the answer without a core, and login() starts nothing without a hash, so
    // hash only after initialize().
    if (core == nullptr) return {};
    return QString::fromStdString(core->hashPassword(password.toStdString(), email.toStdString()));
}

QString CoreInterface::getAccountId() {
    if (core_.load() == nullptr) return {};
    // The qualification is needed: inside this member the plain name would find the member itself
    // and not the core's function. setClientVersion needs it for the same reason.
    return QString::fromStdString(::nimbora::getAccountId());
}

QString CoreInterface::getCurrentUser() {
    if (core_.load() == nullptr) return {};
    return QString::fromStdString(getMachineId());
}

void CoreInterface::setClientVersion(const QString& version) {
    if (core_.load() == nullptr) return;
    ::nimbora::setClientVersion(version.toStdString());
}

QString CoreInterface::coreVersion() {
    // Needs no started core, so core_ is not looked at.
    const std::string version = coreVersionString();
    return QString::fromUtf8(version.data(), static_cast<qsizetype>(version.size()));
}

QString CoreInterface::getClientId() {
    // Made once, under the static's guard: pool threads may ask too.
    static const QString clientId = QUuid::createUuid().toString(QUuid::WithBraces);
    return clientId;
}

void CoreInterface::setLoginInfo(const LoginCredentials& credentials) {
    User::instance()->setLoginInfo(credentials);
}

// The return value tells only whether a task was started. The outcome comes as loginStatus,
// relayed from TaskResponseHandler over the connection initialize() makes, so initialize() has to
// run first.
bool CoreInterface::login() {
    return User::instance()->login();
}

void CoreInterface::resetUser(bool keepIdentity) {
    User::instance()->reset(keepIdentity);
}

LoginCredentials CoreInterface::getLoginInfo() {
    return User::instance()->getLoginInfo();
}

void CoreInterface::setSignupInfo(const RegistrationInfo& info) {
    User::instance()->setSignupInfo(info);
}

// As with login(), the outcome comes later, here as registerStatus over the connection made in
// initialize().
bool CoreInterface::signup() {
    return User::instance()->signup();
}

RegistrationInfo CoreInterface::getSignupInfo() {
    return User::instance()->getSignupInfo();
}

QString CoreInterface::getEmail() {
    return User::instance()->getEmail();
}

bool CoreInterface::isSocialUser() {
    return User::instance()->isSocialUser();
}

void CoreInterface::customEvent(QEvent* event) {
    // The cast below relies on the type number alone, so no other event class may use
    // SendThisRequestEvent's number.
    if (event->type() == SendThisRequestEvent::kType) {
        emit sendThisRequestEvent(static_cast<SendThisRequestEvent*>(event)->link());
        event->accept();
        return;
    }
    // Hands on what is not handled here; without this call the drive events that CoreApi handles
    // would be lost.
    CoreApi::customEvent(event);
}

}  // namespace nimbora
