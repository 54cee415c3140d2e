/*
 * Keeps one short text, the kind character followed by the password hash, in the keyring or else
 * in a private file. Each keyring job is asynchronous and is made blocking by a local event loop;
 * its outcome goes into keyring_, which later calls consult before they ask again. A write that
 * the keyring takes also removes the file, which is why reading tries the file first. An old
 * settings entry is moved into the store before a read, and dropped by a write or a clear so that
 * it cannot come back over a newer state.
 */
#include "gui/shell/StoredLogin.h"

#include <fcntl.h>
#include <qt6keychain/keychain.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <cerrno>
#include <limits>
#include <string>

#include "gui/bridge/GuiLog.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/StringCipher.h"
#include "platform/files/SystemError.h"
#include "platform/shell/PrivateFile.h"

namespace nimbora {
namespace {

// The keyring entry: QtKeychain's service and key.
constexpr char kStoredLoginService[] = "nimbora";
constexpr char kStoredLoginKey[] = "stored-login";
constexpr char kStoredLoginFileName[] = "stored-login";
// The file is read whole, whatever its size.
constexpr std::size_t kMaxLoginFileBytes = std::numeric_limits<std::size_t>::max();

struct StoredLoginKeyringReply {
    bool answered = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorText;
    QString text;  // a read job's value
};

// Runs `job` and waits for its end for at most `wait`. The job deletes itself once it ends, even
// after the wait gave up on it.
StoredLoginKeyringReply runStoredLoginJob(QKeychain::Job* job, std::chrono::milliseconds wait) {
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(QString::fromLatin1(kStoredLoginKey));
    StoredLoginKeyringReply reply;
    QEventLoop loop;
    // The lambda writes to locals of this function. With the loop as context object the connection
    // ends when the function returns, so a job that finishes after the wait touches none of them.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* done) {
        reply.answered = true;
        reply.error = done->error();
        reply.errorText = done->errorString();
        if (const auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) {
            reply.text = read->textData();
        }
        loop.quit();
    });
    // The timer is tied to the loop too, so it does nothing if it expires after the return.
    QTimer::singleShot(wait, &loop, &QEventLoop::quit);
    job->start();
    // A job that finishes inside start() has already called quit(), which has no effect on a loop
    // not yet running; entering the loop then would last the whole wait.
    if (!reply.answered) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!reply.answered) {
        logWarning(LogCategory::Gui) << "StoredLogin: the keyring did not answer within " << wait.count()
                                     << " ms";
    } else if (reply.error != QKeychain::NoError && reply.error != QKeychain::EntryNotFound) {
        logWarning(LogCategory::Gui) << "StoredLogin: keyring error " << int(reply.error) << ": "
                                     << reply.errorText.toStdString();
    }
    return reply;
}

// A missing entry counts as an answer, since the keyring works and just holds nothing under this
// key. A timeout or any other error counts as silence and sends the caller to the file.
bool storedLoginKeyringAnswers(const StoredLoginKeyringReply& reply) {
    return reply.answered && (reply.error == QKeychain::NoError || reply.error == QKeychain::EntryNotFound);
}

QString storedLoginFolder() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value is ignored like an unset one: "conf" leads to "~/.config/nimbora",
    // "/data/conf" to "/data/conf/nimbora".
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.config";
    return base + "/nimbora";
}

// Splits off the first character: "1abc" gives kind '1' and hash "abc", and "0" alone gives an
// empty hash. The kind is not checked against the known ones.
std::optional<StoredLogin::Login> parseStoredLogin(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    return StoredLogin::Login{text[0], text.mid(1)};
}

void removeLoginFile(const QByteArray& path) {
    // A file that is already gone is the wanted result and is not logged.
    if (::unlink(path.constData()) != 0 && errno != ENOENT) {
        logWarning(LogCategory::Gui) << "StoredLogin: cannot remove " << path.toStdString() << ": "
                                     << systemErrorText(errno);
    }
}

void removeUnusedLoginFile(const QByteArray& path, const char* why) {
    logWarning(LogCategory::Gui) << "StoredLogin: " << path.toStdString() << " " << why << "; removed unused";
    removeLoginFile(path);
}

// The file's text; nullopt when there is none, or when the file is no regular file of the user's
// that only the user may read (such a file is removed).
std::optional<QString> readLoginFile() {
    const QByteArray path = QFile::encodeName(StoredLogin::filePath());
    std::string text;
    int error = 0;
    switch (readPrivateFile(path.toStdString(), kMaxLoginFileBytes, text, error)) {
        case PrivateFileRead::Read:
            return QString::fromUtf8(text);
        case PrivateFileRead::Missing:
            return std::nullopt;
        case PrivateFileRead::NotRegular:
            // ELOOP is how an open that follows no links reports a symbolic link. It only picks
            // the wording of the log; the entry is removed in both cases.
            removeUnusedLoginFile(path, error == ELOOP
                                            ? "is a symbolic link"
                                            : "is not a file of the user's that only the user may read");
            return std::nullopt;
        case PrivateFileRead::NotPrivate:
        case PrivateFileRead::TooLarge:
            removeUnusedLoginFile(path, "is not a file of the user's that only the user may read");
            return std::nullopt;
        // A read error says nothing about whose file it is, so the file stays for a later try.
        case PrivateFileRead::Failed:
            logWarning(LogCategory::Gui)
                << "StoredLogin: cannot read " << path.toStdString() << ": " << systemErrorText(error);
            return std::nullopt;
    }
    return std::nullopt;
}

// Makes the folder and its missing parents (mode 0700, as for any folder of the user's
// configuration), and narrows the folder itself to 0700. False when it is not the user's folder.
bool prepareLoginFolder(const QByteArray& folder) {
    // Starts at index 1 to skip the root: "/home/u/.config/nimbora" tries "/home", "/home/u" and
    // "/home/u/.config". Results are ignored because existing parents fail here as well; a parent
    // that is really missing makes the next mkdir fail.
    for (qsizetype slash = folder.indexOf('/', 1); slash != -1; slash = folder.indexOf('/', slash + 1)) {
        ::mkdir(folder.left(slash).constData(), 0700);
    }
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
        logWarning(LogCategory::Gui) << "StoredLogin: cannot make " << folder.toStdString() << ": "
                                     << systemErrorText(errno);
        return false;
    }
    struct stat status {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
    // test even when it points to a folder of the user's.
    if (::lstat(folder.constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        logWarning(LogCategory::Gui) << "StoredLogin: " << folder.toStdString()
                                     << " is not a folder of the user's";
        return false;
    }
    // The mask includes the set-id and sticky bits, so 02700 is corrected just as 0755 is.
    if ((status.st_mode & 07777) != 0700 && ::chmod(folder.constData(), 0700) != 0) {
        logWarning(LogCategory::Gui) << "StoredLogin: cannot narrow " << folder.toStdString()
                                     << " to 0700: " << systemErrorText(errno);
        return false;
    }
    return true;
}

// A write may take only part of the bytes, so the loop goes on from `done`. An interrupted write
// is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
bool writeAllOfLogin(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

// Replaces the file as a whole: a temporary file of mode 0600 beside it, synced, renamed over it.
bool writeLoginFile(const QString& text) {
    const QByteArray folder = QFile::encodeName(storedLoginFolder());
    if (!prepareLoginFolder(folder)) return false;
    const QByteArray path = folder + '/' + kStoredLoginFileName;
    // In the same folder, because rename cannot cross file systems. mkostemp puts the real name
    // into this buffer, which rename and unlink then use.
    QByteArray temporary = folder + '/' + kStoredLoginFileName + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        logWarning(LogCategory::Gui) << "StoredLogin: cannot create a file in " << folder.toStdString()
                                     << ": " << systemErrorText(errno);
        return false;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file. The chain stops at its first failure, whose errno is saved next because
    // close may change it.
    const bool written = ::fchmod(fd, 0600) == 0 && writeAllOfLogin(fd, text.toUtf8()) && ::fsync(fd) == 0;
    const int error = errno;
    // close comes first so that the descriptor is released even when writing failed. The rename
    // runs only after everything else succeeded; until then the previous file is untouched.
    if (::close(fd) != 0 || !written || ::rename(temporary.constData(), path.constData()) != 0) {
        logWarning(LogCategory::Gui) << "StoredLogin: cannot write " << path.toStdString() << ": "
                                     << systemErrorText(written ? errno : error);
        ::unlink(temporary.constData());
        return false;
    }
    // Syncing the folder makes the rename itself last through a crash. A failure here is ignored,
    // as the new file is already in place.
    const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

}  // namespace

StoredLogin::StoredLogin(std::chrono::milliseconds keyringWait) : keyringWait_(keyringWait) {}

QChar StoredLogin::kindOf(const QString& socialType) {
    if (socialType == QLatin1String("facebook")) return u'1';
    if (socialType == QLatin1String("twitter")) return u'2';
    return u'0';
}

QString StoredLogin::socialTypeOf(QChar kind) {
    if (kind == u'1') return QStringLiteral("facebook");
    if (kind == u'2') return QStringLiteral("twitter");
    return {};
}

QString StoredLogin::filePath() {
    return storedLoginFolder() + "/" + kStoredLoginFileName;
}

// A readable file ends the search even when it is empty: the result is then nullopt and the
// keyring is not asked.
std::optional<StoredLogin::Login> StoredLogin::read() {
    moveOldSetting();
    // The file exists only while the last write found no keyring, so it holds the newest login.
    if (std::optional<QString> text = readLoginFile()) return parseStoredLogin(*text);
    if (std::optional<QString> text = readKeyring()) return parseStoredLogin(*text);
    return std::nullopt;
}

bool StoredLogin::write(const Login& login) {
    // Must go, or the next read would move this older login over the one written now.
    GuiSettings::remove(NimboraConstants::kCurrentDeviceID6);
    return writeStore(login.kind + login.passwordHash);
}

// The setting and the file are removed whatever the keyring does; the result speaks for the
// keyring alone.
bool StoredLogin::clear() {
    GuiSettings::remove(NimboraConstants::kCurrentDeviceID6);
    removeLoginFile(QFile::encodeName(filePath()));
    return clearKeyring();
}

std::optional<QString> StoredLogin::readKeyring() {
    if (keyring_ == Keyring::Silent) return std::nullopt;
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kStoredLoginService));
    const StoredLoginKeyringReply reply = runStoredLoginJob(job, keyringWait_);
    // EntryNotFound leaves the state at Answers, although the read itself yields nullopt.
    keyring_ = storedLoginKeyringAnswers(reply) ? Keyring::Answers : Keyring::Silent;
    if (!reply.answered || reply.error != QKeychain::NoError) return std::nullopt;
    return reply.text;
}

// A keyring that refuses the text, for example because it stays locked, becomes Silent, so this
// object works with the file from then on.
bool StoredLogin::writeKeyring(const QString& text) {
    if (keyring_ == Keyring::Silent) return false;
    auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(kStoredLoginService));
    job->setTextData(text);
    const StoredLoginKeyringReply reply = runStoredLoginJob(job, keyringWait_);
    keyring_ = storedLoginKeyringAnswers(reply) ? Keyring::Answers : Keyring::Silent;
    return reply.answered && reply.error == QKeychain::NoError;
}

bool StoredLogin::clearKeyring() {
    if (keyring_ == Keyring::Silent) return false;
    auto* job = new QKeychain::DeletePasswordJob(QString::fromLatin1(kStoredLoginService));
    const StoredLoginKeyringReply reply = runStoredLoginJob(job, keyringWait_);
    keyring_ = storedLoginKeyringAnswers(reply) ? Keyring::Answers : Keyring::Silent;
    // Deleting an entry that does not exist counts as success, because nothing remains stored.
    return keyring_ == Keyring::Answers;
}

bool StoredLogin::writeStore(const QString& text) {
    if (writeKeyring(text)) {
        // Only after the keyring has the text, so that a failure leaves the file's login in place.
        // Were the file kept, read would prefer it to the newer keyring entry.
        removeLoginFile(QFile::encodeName(filePath()));
        return true;
    }
    return writeLoginFile(text);
}

// The settings entry is removed last, once the store has the text, so an interruption in between
// only repeats the move. The deciphered text goes over unchanged, as it already has the store's
// form.
void StoredLogin::moveOldSetting() {
    if (!GuiSettings::contains(NimboraConstants::kCurrentDeviceID6)) return;
    const QString text = StringCipher(StringCipher::settingsKey())
                             .decryptToString(GuiSettings::readText(NimboraConstants::kCurrentDeviceID6));
    // Deciphering reports every failure as an empty text. Such an entry can never be moved, so it
    // falls through to the removal below.
    if (text.isEmpty()) {
        logWarning(LogCategory::Gui)
            << "StoredLogin: the stored login of the settings cannot be deciphered; removed";
    } else if (!writeStore(text)) {
        logWarning(LogCategory::Gui)
            << "StoredLogin: the stored login of the settings stays there until it can be moved";
        return;
    }
    GuiSettings::remove(NimboraConstants::kCurrentDeviceID6);
}

}  // namespace nimbora
