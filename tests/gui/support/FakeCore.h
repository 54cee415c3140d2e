// A CoreApi for the GUI's tests: no core behind it. It records every call in order, answers what
// the test scripted (else what the real one answers without a started core), can hold the calls of
// a name until the test releases them, and emits any CoreApi signal from a thread of its own when
// asked. Safe to call from any thread (pool tasks call it).
//
// The user record calls (setLoginInfo, getEmail, login, ...) keep a record like User does, so that
// what a window stores it reads back; scripted answers win over it too.
//
// hashPassword called on the GUI thread fails the running test: the real one may block for a
// request to the service.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "gui/bridge/CoreApi.h"

namespace nimbora::test {

class FakeCore : public CoreApi {
    Q_OBJECT

  public:
    // One call as it was made: the CoreApi function's name and its arguments as texts (numbers in
    // decimal, bools "true"/"false", a byte array in hex, a record field by field in its order).
    struct Call {
        QString name;
        QStringList arguments;

        // "cloudifying(/home/u/Music, -cloudify)".
        QString text() const;
        friend bool operator==(const Call&, const Call&) = default;
    };
    // Runs on the calling thread after the call was recorded (and released, when held), before
    // it answers.
    using Action = std::function<void(const Call&)>;

    explicit FakeCore(QObject* parent = nullptr);
    // Releases every held call and waits until their threads have left this object.
    ~FakeCore() override;

    FakeCore(const FakeCore&) = delete;
    FakeCore& operator=(const FakeCore&) = delete;

    // --- What was called ---
    QList<Call> calls() const;
    // The calls as texts, in order; with a name, only that function's.
    QStringList callTexts(const QString& name = {}) const;
    int callCount(const QString& name) const;
    void clearCalls();
    // Waits until `name` has been called `count` times in all, processing the events of the
    // calling thread meanwhile; whether it happened within `limit`.
    bool waitForCalls(const QString& name, int count,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // --- What it answers ---
    // Every later call of `name` answers `value` (QVariant::fromValue of the function's result
    // type), until clearAnswer.
    void setAnswer(const QString& name, const QVariant& value);
    // The next call of `name` answers `value`; queued answers go first, one per call, in order.
    void queueAnswer(const QString& name, const QVariant& value);
    void clearAnswer(const QString& name);
    // `action` runs at each later call of `name` (an empty one removes it).
    void setAction(const QString& name, Action action);

    // --- Held calls ---
    // From now on a call of `name` is recorded and then blocks its thread until released.
    void hold(const QString& name);
    // Releases the held calls of `name` and lets later ones through.
    void release(const QString& name);
    void releaseAll();
    // How many calls of `name` are blocked now.
    int heldCount(const QString& name) const;
    // Waits until `count` calls of `name` are blocked at once, processing the events of the
    // calling thread meanwhile; whether it happened within `limit`.
    bool waitUntilHeld(const QString& name, int count,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // --- Signals ---
    // Runs `emission` (for example [](FakeCore& core) { emit core.showUISignal(); }) on a new
    // thread and waits for it: receivers of other threads get the signal queued, as from the
    // core's threads. The signals are public, so the test's own thread can emit them directly.
    void emitFromOtherThread(const std::function<void(FakeCore&)>& emission);

    // --- Sample data ---
    // The signed-in account, this machine's id and another account's.
    static const QString kAccountId;
    static const QString kMachineId;
    static const QString kOtherAccountId;
    static const QString kOtherMachineId;
    static const QString kEmail;
    // The display name with characters beyond ASCII that one sample folder carries.
    static const QString kNonAsciiName;
    // The uuid of sample folder `index` (they sort in index order).
    static QString sampleUuid(int index);
    // A folder of each state 0 to 6 (types 0, 4 and 5 among them), a mounted Backup folder and a
    // mounted folder of another account; mounted ones under `base`, never mounted ones with an
    // empty mount point. Sample 1 is the non-ASCII one.
    static MountedFileSystems sampleFolders(const QString& base = QStringLiteral("/home/user/Nimbora"));
    // Answers as a started core with the sample account signed in: initialize true, the account
    // and machine ids, the sample folders, the e-mail.
    void useSampleAccount();

    // The global thread pool's size that initialize() sets, as the real one does.
    static constexpr int kPoolThreads = 5;

    // --- CoreApi ---
    bool initialize() override;
    bool shutdown(bool forced) override;
    void setClientVersion(const QString& version) override;
    int getPendingWorkCount() override;
    QString coreVersion() override;

    void cloudifying(const QString& path, const QString& command) override;
    bool addSentFilesystem(const QString& link, const QString& target) override;
    QString getSendThisReqLink1(const QString& path) override;
    QString getSendThisReqLink2(const QString& uuid, const QString& path) override;
    bool mount(const QString& uuid) override;
    bool unmount(const QString& uuid, bool forced) override;
    void removeFilesystem(const QString& uuid) override;
    void pauseCloudification(const QString& uuid) override;
    void cancelCloudification(const QString& uuid) override;
    void changeMountPoint(const QString& uuid, const QString& path) override;
    MountedFileSystems getMountedFileSystems() override;
    QString getAccountId() override;
    QString getCurrentUser() override;
    QString resolveDroppedPath(const QByteArray& itemList) override;
    QString libraryDisplayName(const QString& path) override;
    SearchResults searchFiles(const QString& folderKey, const QString& term) override;
    quint64 getDiskCacheSize() override;
    void setDiskCacheSize(quint64 bytes) override;
    void clearDiskCache() override;
    // The scripted byte count (a number, e.g. setAnswer("getCacheFreeSpace", quint64{7} << 30));
    // nullopt, as for an unreadable file system, when none is scripted or it is no number.
    std::optional<quint64> getCacheFreeSpace() override;

    QString getClientId() override;
    QString hashPassword(const QString& password, const QString& email) override;
    NimboraConstants::AuthResults signIn(const LoginCredentials& credentials) override;

    void setLoginInfo(const LoginCredentials& credentials) override;
    bool login() override;
    void resetUser(bool keepIdentity) override;
    LoginCredentials getLoginInfo() override;
    void setSignupInfo(const RegistrationInfo& info) override;
    bool signup() override;
    RegistrationInfo getSignupInfo() override;
    QString getEmail() override;
    bool isSocialUser() override;

  private:
    // Records the call, blocks while its name is held, runs its action; then the scripted answer
    // if there is one, else `fallback`.
    template <class T>
    T answer(const QString& name, const QStringList& arguments, const T& fallback);
    template <class T>
    static T scriptedAs(const QVariant& scripted);
    // The same for calls without a result.
    void called(const QString& name, const QStringList& arguments);
    // Records, waits while held, runs the action; the scripted answer, invalid when none.
    QVariant enter(const QString& name, const QStringList& arguments);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // on calls_, held_, holding_, inside_
    QList<Call> calls_;                        // guarded by mutex_
    QMap<QString, QVariant> answers_;          // guarded by mutex_
    QMap<QString, QList<QVariant>> queued_;    // guarded by mutex_
    QMap<QString, Action> actions_;            // guarded by mutex_
    std::set<QString> holding_;                // guarded by mutex_
    QMap<QString, int> held_;                  // guarded by mutex_: blocked calls per name
    // Guarded by mutex_: how often each name was released; a blocked call leaves when it changes.
    QMap<QString, quint64> releases_;
    int inside_ = 0;        // guarded by mutex_: threads in enter()
    bool closing_ = false;  // guarded by mutex_: the destructor runs

    // The user record, guarded by mutex_.
    QString email_;
    LoginCredentials credentials_;
    RegistrationInfo signupInfo_;
    const QString clientId_;
};

}  // namespace nimbora::test
