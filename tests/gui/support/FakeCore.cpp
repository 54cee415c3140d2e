/*
 * Answers CoreApi calls from a test's scripts: each goes through enter(), which records it, blocks
 * it while its name is held, picks the scripted answer and runs the action. answer() converts the
 * result or takes a fallback, called() drops it, and functions that fall back on the user record
 * read that record after enter() returns. Names are matched as plain strings, so a misspelt one
 * has no effect. One mutex guards the shared state and is free while actions run and signals are
 * emitted, so both may call back into this object.
 */
#include "tests/gui/support/FakeCore.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <thread>
#include <type_traits>

namespace nimbora::test {
namespace {

QString fakeCoreFlag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QStringList fakeCoreCredentials(const LoginCredentials& credentials) {
    return {credentials.email, credentials.passwordHash, credentials.socialType};
}

QStringList fakeCoreRegistration(const RegistrationInfo& info) {
    return {info.email,
            info.password,
            info.socialType,
            info.firstName,
            info.lastName,
            QString::number(info.question1),
            QString::number(info.question2),
            info.answer1,
            info.answer2};
}

// Polls `done` until it holds or `limit` passed, processing the events of the calling thread when
// it is the application's.
bool fakeCoreWait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so a limit of zero still succeeds when it
    // already holds. The callers' conditions lock mutex_ themselves, so it must not be held here.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication* const application = QCoreApplication::instance();
        if (application != nullptr && QThread::currentThread() == application->thread()) {
            // Queued signals and posted events reach the application's thread only through this;
            // without it a test waiting there for work that depends on them would run into the
            // limit.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

CoreApi::MountedFS fakeCoreFolder(int index, const QString& description, qint32 type, FileSystemState state,
                                  const QString& mountPoint) {
    CoreApi::MountedFS folder;
    folder.description = description;
    folder.mountPoint = mountPoint;
    folder.localPath = QStringLiteral("/home/user/") + description;
    folder.uuid = FakeCore::sampleUuid(index);
    folder.ownerUUID = FakeCore::kAccountId;
    folder.originUUID = FakeCore::kMachineId;
    // Sizes differ per folder: index 0 gives 1 MiB, index 8 gives 9 MiB. The 64-bit operands keep
    // the product from being computed as int.
    folder.size = (quint64{1} << 20) * static_cast<quint64>(index + 1);
    folder.folderType = type;
    folder.state = state;
    folder.wasMounted = state != FileSystemState_Removed;
    return folder;
}

}  // namespace

// These are initialized at program start, so static initializers in other source files must not
// rely on them.
const QString FakeCore::kAccountId = QStringLiteral("a1111111-1111-4111-8111-111111111111");
const QString FakeCore::kMachineId = QString(64, QLatin1Char('a'));
const QString FakeCore::kOtherAccountId = QStringLiteral("b2222222-2222-4222-8222-222222222222");
const QString FakeCore::kOtherMachineId = QString(64, QLatin1Char('b'));
const QString FakeCore::kEmail = QStringLiteral("user@example.com");
const QString FakeCore::kNonAsciiName = QStringLiteral("Ünïcödé 日本 ✓");

// Arguments are joined without quoting: no arguments give "clearDiskCache()", and one that
// contains a comma and a space reads like two. Compare Call values where that matters.
QString FakeCore::Call::text() const {
    return name + QLatin1Char('(') + arguments.join(QStringLiteral(", ")) + QLatin1Char(')');
}

FakeCore::FakeCore(QObject* parent)
    : CoreApi(parent), clientId_(QStringLiteral("{0f0f0f0f-0000-4000-8000-00000000c11e}")) {}

FakeCore::~FakeCore() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    // A call arriving after closing_ is set does not block, and blocked ones wake through it, so
    // the count can reach zero without a release. An action that never returns keeps the
    // destructor waiting.
    changed_.wait(lock, [&] { return inside_ == 0; });
}

QList<FakeCore::Call> FakeCore::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

// An empty name selects every call here, whereas callCount compares exactly and finds none for it.
QStringList FakeCore::callTexts(const QString& name) const {
    const std::lock_guard lock(mutex_);
    QStringList texts;
    for (const Call& call : calls_) {
        if (name.isEmpty() || call.name == name) texts << call.text();
    }
    return texts;
}

int FakeCore::callCount(const QString& name) const {
    const std::lock_guard lock(mutex_);
    int count = 0;
    for (const Call& call : calls_) count += call.name == name ? 1 : 0;
    return count;
}

// Only the record is emptied; answers, actions and holds stay. Counts for waitForCalls start again
// from zero, and a call blocked at this moment is no longer listed although it still completes.
void FakeCore::clearCalls() {
    const std::lock_guard lock(mutex_);
    calls_.clear();
}

// A call counts once it is recorded, so it may still be blocked or running its action when this
// returns true.
bool FakeCore::waitForCalls(const QString& name, int count, std::chrono::milliseconds limit) const {
    return fakeCoreWait([&] { return callCount(name) >= count; }, limit);
}

void FakeCore::setAnswer(const QString& name, const QVariant& value) {
    const std::lock_guard lock(mutex_);
    answers_.insert(name, value);
}

// An invalid QVariant uses up its turn too and makes that one call give its fallback instead of
// the lasting answer.
void FakeCore::queueAnswer(const QString& name, const QVariant& value) {
    const std::lock_guard lock(mutex_);
    queued_[name].append(value);
}

// Drops the lasting answer and whatever is still queued, so the next call gives its fallback.
void FakeCore::clearAnswer(const QString& name) {
    const std::lock_guard lock(mutex_);
    answers_.remove(name);
    queued_.remove(name);
}

// enter() works on its own copy, so replacing or removing an action does not disturb one that is
// already running.
void FakeCore::setAction(const QString& name, Action action) {
    const std::lock_guard lock(mutex_);
    if (action) {
        actions_.insert(name, std::move(action));
    } else {
        actions_.remove(name);
    }
}

void FakeCore::hold(const QString& name) {
    const std::lock_guard lock(mutex_);
    holding_.insert(name);
}

void FakeCore::release(const QString& name) {
    const std::lock_guard lock(mutex_);
    holding_.erase(name);
    // The counter, not holding_, is what lets blocked calls go: if the test holds the name again
    // before they wake, they still see a changed count and leave, while new calls block on the new
    // count.
    ++releases_[name];
    changed_.notify_all();
}

void FakeCore::releaseAll() {
    const std::lock_guard lock(mutex_);
    // Must run before the set is cleared, since it names the counters to raise.
    for (const QString& name : holding_) ++releases_[name];
    holding_.clear();
    changed_.notify_all();
}

// Falls only as released threads wake, so right after release() it may still include them.
int FakeCore::heldCount(const QString& name) const {
    const std::lock_guard lock(mutex_);
    return held_.value(name);
}

bool FakeCore::waitUntilHeld(const QString& name, int count, std::chrono::milliseconds limit) const {
    return fakeCoreWait([&] { return heldCount(name) >= count; }, limit);
}

// Capturing by reference works because join() keeps the caller here until the emission ends. For
// the same reason the emission must not wait for the calling thread, for example through a
// blocking queued connection.
void FakeCore::emitFromOtherThread(const std::function<void(FakeCore&)>& emission) {
    std::thread emitter([&] { emission(*this); });
    emitter.join();
}

QString FakeCore::sampleUuid(int index) {
    // Zero padding to twelve digits makes text order equal index order: 7 ends in 000000000007, 10
    // in 000000000010.
    return QStringLiteral("f0000000-0000-4000-8000-%1").arg(index, 12, 10, QLatin1Char('0'));
}

CoreApi::MountedFileSystems FakeCore::sampleFolders(const QString& base) {
    const auto at = [&](const QString& name) { return base + QLatin1Char('/') + name; };
    const QList<MountedFS> folders = {
        fakeCoreFolder(0, QStringLiteral("Documents"), 0, FileSystemState_NotMounted, {}),
        fakeCoreFolder(1, kNonAsciiName, 0, FileSystemState_Mounted, at(kNonAsciiName)),
        fakeCoreFolder(2, QStringLiteral("Shared Pictures"), 0, FileSystemState_CloudifyingForShareLink, {}),
        fakeCoreFolder(3, QStringLiteral("Photos 2026"), 0, FileSystemState_CloudifyingZededuvi, {}),
        fakeCoreFolder(4, QStringLiteral("Music Sync"), 4, FileSystemState_Removing, at("Music Sync")),
        fakeCoreFolder(5, QStringLiteral("Old Backup"), 5, FileSystemState_Removed, {}),
        fakeCoreFolder(6, QStringLiteral("Projekte Müller"), 4, FileSystemState_CloudifyingSyncOrBackup, {}),
        fakeCoreFolder(7, QStringLiteral("Laptop Backup"), 5, FileSystemState_Mounted, at("Laptop Backup")),
        [&] {
            MountedFS shared = fakeCoreFolder(8, QStringLiteral("Their Folder"), 0, FileSystemState_Mounted,
                                              at("Their Folder"));
            // fakeCoreFolder enters this account and machine as owner and origin, so the foreign
            // folder has to replace both.
            shared.ownerUUID = kOtherAccountId;
            shared.originUUID = kOtherMachineId;
            return shared;
        }(),
    };
    MountedFileSystems map;
    for (const MountedFS& folder : folders) map.insert(folder.uuid, folder);
    return map;
}

// getEmail becomes scripted, so it keeps answering kEmail whatever setLoginInfo or resetUser do to
// the record, until clearAnswer.
void FakeCore::useSampleAccount() {
    setAnswer(QStringLiteral("initialize"), true);
    setAnswer(QStringLiteral("getAccountId"), kAccountId);
    setAnswer(QStringLiteral("getCurrentUser"), kMachineId);
    setAnswer(QStringLiteral("getMountedFileSystems"), QVariant::fromValue(sampleFolders()));
    setAnswer(QStringLiteral("getEmail"), kEmail);
}

QVariant FakeCore::enter(const QString& name, const QStringList& arguments) {
    Call call{name, arguments};
    Action action;
    QVariant scripted;
    {
        std::unique_lock lock(mutex_);
        // Counted before any wait, so the destructor also waits for calls that are blocked.
        ++inside_;
        calls_.append(call);
        changed_.notify_all();
        if (holding_.count(name) != 0 && !closing_) {
            // Remembers the count at entry: with 3 here, the release that makes it 4 ends the
            // wait, and earlier releases do not.
            const quint64 release = releases_.value(name);
            ++held_[name];
            changed_.wait(lock, [&] { return closing_ || releases_.value(name) != release; });
            --held_[name];
        }
        // Action and answer are picked after the wait, so a test can still set them for a call it
        // is holding.
        action = actions_.value(name);
        // A used-up queue stays in the map as an empty list, hence the second test before taking
        // from it.
        if (auto queued = queued_.find(name); queued != queued_.end() && !queued->isEmpty()) {
            scripted = queued->takeFirst();
        } else {
            scripted = answers_.value(name);
        }
    }
    // Runs without the lock, because the scripting functions lock the same non-recursive mutex. An
    // answer the action sets for its own name serves the next call, as this one's is already
    // picked.
    if (action) action(call);
    const std::lock_guard lock(mutex_);
    --inside_;
    changed_.notify_all();
    return scripted;
}

template <class T>
T FakeCore::scriptedAs(const QVariant& scripted) {
    if constexpr (std::is_enum_v<T>) {
        // Lets a test script an enum result as a plain number, which is cast directly.
        if (scripted.metaType() != QMetaType::fromType<T>()) return static_cast<T>(scripted.toInt());
    }
    return scripted.value<T>();
}

template <class T>
T FakeCore::answer(const QString& name, const QStringList& arguments, const T& fallback) {
    const QVariant scripted = enter(name, arguments);
    // Only an invalid answer leads to the fallback. A valid one that cannot be converted gives a
    // default value: for unmount that is false, not its fallback true.
    return scripted.isValid() ? scriptedAs<T>(scripted) : fallback;
}

void FakeCore::called(const QString& name, const QStringList& arguments) {
    enter(name, arguments);
}

// The pool is resized before the call is recorded, so this happens even when initialize is held or
// scripted to answer false. The size is process-wide and stays after this object is gone.
bool FakeCore::initialize() {
    // As the real start does before it starts the core: the tasks share the global pool at 5.
    QThreadPool::globalInstance()->setMaxThreadCount(kPoolThreads);
    return answer(QStringLiteral("initialize"), {}, true);
}

bool FakeCore::shutdown(bool forced) {
    return answer(QStringLiteral("shutdown"), {fakeCoreFlag(forced)}, true);
}

void FakeCore::setClientVersion(const QString& version) {
    called(QStringLiteral("setClientVersion"), {version});
}

int FakeCore::getPendingWorkCount() {
    return answer(QStringLiteral("getPendingWorkCount"), {}, 0);
}

QString FakeCore::coreVersion() {
    return answer(QStringLiteral("coreVersion"), {}, QStringLiteral("NimboraCore Dec 17 2026 08:00:00.0"));
}

void FakeCore::cloudifying(const QString& path, const QString& command) {
    called(QStringLiteral("cloudifying"), {path, command});
}

bool FakeCore::addSentFilesystem(const QString& link, const QString& target) {
    return answer(QStringLiteral("addSentFilesystem"), {link, target}, false);
}

QString FakeCore::getSendThisReqLink1(const QString& path) {
    // As the real one: announced first, the link (empty without a core) signalled after.
    emit shareLinkInitiated();
    // Holding this name stops the call between the two signals, which lets a test look at the
    // state in which the link is still pending.
    const QString link = answer(QStringLiteral("getSendThisReqLink1"), {path}, QString());
    emit shareLinkSignal(path, link);
    return link;
}

QString FakeCore::getSendThisReqLink2(const QString& uuid, const QString& path) {
    emit shareLinkInitiated();
    const QString link = answer(QStringLiteral("getSendThisReqLink2"), {uuid, path}, QString());
    // The signal carries the path, not the uuid the link was requested for.
    emit shareLinkSignal(path, link);
    return link;
}

bool FakeCore::mount(const QString& uuid) {
    return answer(QStringLiteral("mount"), {uuid}, false);
}

bool FakeCore::unmount(const QString& uuid, bool forced) {
    return answer(QStringLiteral("unmount"), {uuid, fakeCoreFlag(forced)}, true);
}

void FakeCore::removeFilesystem(const QString& uuid) {
    called(QStringLiteral("removeFilesystem"), {uuid});
}

void FakeCore::pauseCloudification(const QString& uuid) {
    called(QStringLiteral("pauseCloudification"), {uuid});
}

void FakeCore::cancelCloudification(const QString& uuid) {
    called(QStringLiteral("cancelCloudification"), {uuid});
}

void FakeCore::changeMountPoint(const QString& uuid, const QString& path) {
    called(QStringLiteral("changeMountPoint"), {uuid, path});
}

CoreApi::MountedFileSystems FakeCore::getMountedFileSystems() {
    return answer(QStringLiteral("getMountedFileSystems"), {}, MountedFileSystems());
}

QString FakeCore::getAccountId() {
    return answer(QStringLiteral("getAccountId"), {}, QString());
}

QString FakeCore::getCurrentUser() {
    return answer(QStringLiteral("getCurrentUser"), {}, QString());
}

QString FakeCore::resolveDroppedPath(const QByteArray& itemList) {
    // The bytes are recorded as lowercase hex: 0x14 0x00 becomes "1400".
    return answer(QStringLiteral("resolveDroppedPath"), {QString::fromLatin1(itemList.toHex())}, QString());
}

QString FakeCore::libraryDisplayName(const QString& path) {
    return answer(QStringLiteral("libraryDisplayName"), {path}, QString());
}

CoreApi::SearchResults FakeCore::searchFiles(const QString& folderKey, const QString& term) {
    return answer(QStringLiteral("searchFiles"), {folderKey, term}, SearchResults());
}

quint64 FakeCore::getDiskCacheSize() {
    return answer(QStringLiteral("getDiskCacheSize"), {}, quint64{0});
}

void FakeCore::setDiskCacheSize(quint64 bytes) {
    called(QStringLiteral("setDiskCacheSize"), {QString::number(bytes)});
}

void FakeCore::clearDiskCache() {
    called(QStringLiteral("clearDiskCache"), {});
}

std::optional<quint64> FakeCore::getCacheFreeSpace() {
    // Skips answer() because the fallback is the absence of a value; a scripted 0 is still
    // returned as 0 bytes.
    const QVariant scripted = enter(QStringLiteral("getCacheFreeSpace"), {});
    bool number = false;
    const quint64 bytes = scripted.toULongLong(&number);
    if (!number) return std::nullopt;
    return bytes;
}

QString FakeCore::getClientId() {
    return answer(QStringLiteral("getClientId"), {}, clientId_);
}

QString FakeCore::hashPassword(const QString& password, const QString& email) {
    // The real one may wait for the service and computes a slow hash: the GUI thread never calls it.
    const QCoreApplication* application = QCoreApplication::instance();
    if (application != nullptr && QThread::currentThread() == application->thread()) {
        // Does not end the test; the call is still recorded and answered.
        ADD_FAILURE() << "CoreApi::hashPassword called on the GUI thread";
    }
    return answer(QStringLiteral("hashPassword"), {password, email}, QString());
}

// Leaves the user record alone, so login() depends on setLoginInfo or setSignupInfo, not on this
// result.
NimboraConstants::AuthResults FakeCore::signIn(const LoginCredentials& credentials) {
    return answer(QStringLiteral("signIn"), fakeCoreCredentials(credentials),
                  NimboraConstants::AuthUnknownError);
}

void FakeCore::setLoginInfo(const LoginCredentials& credentials) {
    // Recorded before the lock is taken, as enter() locks mutex_ itself. While the call is held,
    // the record keeps its old values.
    called(QStringLiteral("setLoginInfo"), fakeCoreCredentials(credentials));
    const std::lock_guard lock(mutex_);
    email_ = credentials.email;
    credentials_ = credentials;
}

bool FakeCore::login() {
    const QVariant scripted = enter(QStringLiteral("login"), {});
    if (scripted.isValid()) return scriptedAs<bool>(scripted);
    // The record is read after enter(), so a held login judges the credentials present once it is
    // released.
    const std::lock_guard lock(mutex_);
    return !credentials_.email.isEmpty() && !credentials_.passwordHash.isEmpty();
}

void FakeCore::resetUser(bool keepIdentity) {
    called(QStringLiteral("resetUser"), {fakeCoreFlag(keepIdentity)});
    const std::lock_guard lock(mutex_);
    credentials_ = LoginCredentials();
    signupInfo_ = RegistrationInfo();
    // With keepIdentity, getEmail still gives the address although getLoginInfo is already empty.
    if (!keepIdentity) email_.clear();
}

LoginCredentials FakeCore::getLoginInfo() {
    called(QStringLiteral("getLoginInfo"), {});
    const std::lock_guard lock(mutex_);
    return credentials_;
}

void FakeCore::setSignupInfo(const RegistrationInfo& info) {
    called(QStringLiteral("setSignupInfo"), fakeCoreRegistration(info));
    const std::lock_guard lock(mutex_);
    email_ = info.email;
    signupInfo_ = info;
    // Registration also replaces the login credentials, so getLoginInfo no longer returns what
    // setLoginInfo stored.
    credentials_ = LoginCredentials{info.email, info.password, info.socialType};
}

bool FakeCore::signup() {
    const QVariant scripted = enter(QStringLiteral("signup"), {});
    if (scripted.isValid()) return scriptedAs<bool>(scripted);
    const std::lock_guard lock(mutex_);
    const RegistrationInfo& info = signupInfo_;
    // Names, e-mail, password and both answers must be filled; the question numbers and social
    // type are not looked at.
    return !info.email.isEmpty() && !info.password.isEmpty() && !info.firstName.isEmpty() &&
           !info.lastName.isEmpty() && !info.answer1.isEmpty() && !info.answer2.isEmpty();
}

RegistrationInfo FakeCore::getSignupInfo() {
    called(QStringLiteral("getSignupInfo"), {});
    const std::lock_guard lock(mutex_);
    return signupInfo_;
}

QString FakeCore::getEmail() {
    const QVariant scripted = enter(QStringLiteral("getEmail"), {});
    if (scripted.isValid()) return scriptedAs<QString>(scripted);
    const std::lock_guard lock(mutex_);
    return email_;
}

bool FakeCore::isSocialUser() {
    const QVariant scripted = enter(QStringLiteral("isSocialUser"), {});
    if (scripted.isValid()) return scriptedAs<bool>(scripted);
    const std::lock_guard lock(mutex_);
    // Either record is enough: setLoginInfo leaves the registration untouched, so a social
    // registration counts until resetUser or another setSignupInfo.
    return !credentials_.socialType.isEmpty() || !signupInfo_.socialType.isEmpty();
}

}  // namespace nimbora::test
