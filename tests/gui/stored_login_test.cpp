/*
 * Checks where a login is kept and when it is given back: in a private file if no keyring answers,
 * in the keyring if one does, and out of an older encrypted setting, which is moved or dropped.
 * The file tests share a fixture that points the environment at temporary folders before
 * StoredLogin is used. Each read goes through a new StoredLogin, so the answer can't come from the
 * object that wrote it. The keyring test starts this same program again under its own session bus:
 * the inner run makes the checks, and the outer one relays its output and result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QList>
#include <QPair>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/NimboraConstants.h"
#include "gui/shell/StoredLogin.h"
#include "gui/shell/StringCipher.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const StoredLogin::Login kStoredEmailLogin{'0', "$2a$12$xQ3vN8kLp2Rt5Wz7Yb1HjeQm4cKpTzWd9LhFs2NaVbXy"};

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type but keeps the setuid, setgid and sticky bits, so a stray one also fails the
// comparison. If lstat fails, the zeroed struct gives mode 0.
mode_t loginFileMode(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Callers use the returned QSettings as a temporary, whose destructor at the end of the statement
// writes out unsaved changes.
QSettings storedLoginSettings() {
    return QSettings(NimboraConstants::kSettingsOrganization, NimboraConstants::kSettingsApplication);
}

// Takes a QVariant so that a test can also store a value that isn't a string.
void writeSettingsLogin(const QVariant& value) {
    storedLoginSettings().setValue(NimboraConstants::kCurrentDeviceID6, value);
}

bool hasSettingsLogin() {
    return storedLoginSettings().contains(NimboraConstants::kCurrentDeviceID6);
}

// Each test with its own configuration folder and a session bus address where no bus listens, so
// that no keyring answers and the login goes to the file.
class StoredLoginFileTest : public ::testing::Test {
  protected:
    StoredLoginFileTest()
        : environment_({{"XDG_CONFIG_HOME", (folders_ / "config").string()},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folders_ / "no-bus").string()}}) {}
    // The settings entry is removed here because this body runs before the members are destroyed,
    // while environment_ is still in force. Otherwise a login left by one test could be picked up
    // by the next.
    ~StoredLoginFileTest() override { storedLoginSettings().remove(NimboraConstants::kCurrentDeviceID6); }

    fs::path folder() const { return folders_ / "config" / "nimbora"; }
    fs::path file() const { return folder() / "stored-login"; }

    // Must stay declared before environment_, whose initializer builds its paths from it.
    // Destruction runs the other way round, so the environment object goes first.
    TempDir folders_{"stored-login"};
    test::ScopedEnvironment environment_;
};

// With a umask of 0 nothing is masked out of the modes asked for at creation, so 0700 and 0600 can
// only come from the store itself.
TEST_F(StoredLoginFileTest, FileIsPrivateUnderUmask000) {
    struct FolderCase {
        const char* name;
        std::function<void(const fs::path&)> prepare;
    };
    const std::vector<FolderCase> cases = {
        {"no folder yet", [](const fs::path&) {}},
        {"folder open to all",
         [](const fs::path& folder) {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::all);
         }},
    };
    // The initializer sets the umask and keeps the old one. The destructor puts it back even when
    // a failed ASSERT leaves the test early; the umask belongs to the whole process and would
    // otherwise affect later tests.
    const struct UmaskZero {
        mode_t previous = ::umask(0);
        ~UmaskZero() { ::umask(previous); }
    } umaskZero;
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without a folder, so the second doesn't inherit the one already made
        // private by the first.
        fs::remove_all(folders_ / "config");
        c.prepare(folder());
        ASSERT_TRUE(StoredLogin().write(kStoredEmailLogin));
        // In the second case the folder already exists with mode 0777, so the write has to tighten
        // it and not just create it properly.
        EXPECT_EQ(loginFileMode(folder()), 0700u);
        EXPECT_EQ(loginFileMode(file()), 0600u);
        // Counts the directory entries; a temporary file left beside the login would make it 2.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1)
            << "only the file is left in its folder";
        EXPECT_EQ(StoredLogin().read(), kStoredEmailLogin);
    }
}

TEST_F(StoredLoginFileTest, WriteReplacesAndClearRemoves) {
    StoredLogin store;
    ASSERT_TRUE(store.write(kStoredEmailLogin));
    const StoredLogin::Login social{'2', "twitter-hash"};
    ASSERT_TRUE(store.write(social));
    EXPECT_EQ(StoredLogin().read(), social);
    // The file holds the kind character directly followed by the hash, with no separator or line
    // end: '2' and "twitter-hash" give "2twitter-hash".
    EXPECT_EQ(test::readFile(file()), "2twitter-hash");

    // False doesn't mean that the file stayed: it is gone by the next line.
    EXPECT_FALSE(store.clear()) << "no keyring answered, so one may still hold a login";
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(StoredLogin().read(), std::nullopt);
}

// A file that fails the checks on mode, owner or type must give no login and must also be deleted.
// Each case starts from a good file and spoils one property.
TEST_F(StoredLoginFileTest, FileOthersMayReadOrNotTheUsersIsRemovedUnused) {
    struct UnsafeCase {
        const char* name;
        std::function<std::optional<std::string>(const fs::path&)> spoil;  // why skipped, if so
    };
    const std::vector<UnsafeCase> cases = {
        {"group may read",
         [](const fs::path& path) {
             fs::permissions(path, fs::perms(0640));
             return std::nullopt;
         }},
        {"all may read and write",
         [](const fs::path& path) {
             fs::permissions(path, fs::perms(0666));
             return std::nullopt;
         }},
        {"another user's",
         [](const fs::path& path) -> std::optional<std::string> {
             // Changing a file's owner needs privileges, so an ordinary user's run leaves out this
             // case and still does the others.
             if (::geteuid() != 0) return "only root can give a file to another user";
             EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             return std::nullopt;
         }},
        {"a symbolic link to the user's file",
         [](const fs::path& path) {
             // The link's target is the store's own file, moved with its owner and 0600 mode
             // intact. The link itself is therefore the one reason to refuse it.
             const fs::path target = path.parent_path() / "elsewhere";
             fs::rename(path, target);
             fs::create_symlink(target, path);
             return std::nullopt;
         }},
    };
    for (const UnsafeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StoredLogin().write(kStoredEmailLogin));
        // Uses continue because GTEST_SKIP would end the whole test and drop the cases that
        // follow.
        if (const std::optional<std::string> skipped = c.spoil(file())) {
            std::cout << "[ SKIPPED  ] case \"" << c.name << "\": " << *skipped << '\n';
            continue;
        }
        EXPECT_EQ(StoredLogin().read(), std::nullopt);
        // symlink_status looks at the link itself. A plain exists(path) follows links and would
        // report a dangling one as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
    }
}

// The first read takes the old setting out of QSettings, whether or not it can be used. A usable
// one is split after its first character: "1facebook-hash" becomes kind '1' and "facebook-hash".
TEST_F(StoredLoginFileTest, SettingsLoginMovesIntoTheStore) {
    struct OldSettingCase {
        const char* name;
        QVariant value;
        std::optional<StoredLogin::Login> moved;
    };
    // The list case matters because QVariant::toString() turns a list of one item into that item,
    // so a reader relying on it alone would accept the list.
    const std::vector<OldSettingCase> cases = {
        {"current key", StringCipher(StringCipher::settingsKey()).encryptToString("1facebook-hash"),
         StoredLogin::Login{'1', "facebook-hash"}},
        {"previous key", StringCipher(StringCipher::previousSettingsKey()).encryptToString("1facebook-hash"),
         std::nullopt},
        {"not a cipher text", QString("plain text"), std::nullopt},
        {"a list holding a cipher text",
         QStringList{StringCipher(StringCipher::settingsKey()).encryptToString("1facebook-hash")},
         std::nullopt},
    };
    for (const OldSettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is ignored, since clear() returns false here for want of a keyring. What
        // counts is that the previous case's login is gone.
        StoredLogin().clear();
        writeSettingsLogin(c.value);
        EXPECT_EQ(StoredLogin().read(), c.moved);
        EXPECT_FALSE(hasSettingsLogin());
        // The setting no longer exists at this point, so a login found now must come from the
        // store.
        EXPECT_EQ(StoredLogin().read(), c.moved) << "kept in the store";
    }
}

// The old setting is one that could be deciphered. If write left it behind, the next read could
// take "1older" for the login in place of the newer one.
TEST_F(StoredLoginFileTest, WriteDropsTheSettingsLoginAndNeverWritesIt) {
    writeSettingsLogin(StringCipher(StringCipher::settingsKey()).encryptToString("1older"));
    ASSERT_TRUE(StoredLogin().write(kStoredEmailLogin));
    EXPECT_FALSE(hasSettingsLogin());
    EXPECT_EQ(StoredLogin().read(), kStoredEmailLogin);
    EXPECT_FALSE(hasSettingsLogin());
}

// The keyring: the test program runs this test again under its own session bus
// (dbus-run-session), where it starts a keyring daemon with a fresh keyring, unlocked.
constexpr char kKeyringSessionVariable[] = "NIMBORA_KEYRING_SESSION_TEST";
// Applies to each line awaited from the inner run and to its exit. It exceeds the 20 seconds
// runKeyringCases gives the daemon to start, a time when the inner run may print nothing.
constexpr auto kKeyringPatience = std::chrono::seconds(60);
// Far above the keyring's usual few milliseconds: a slow answer must not send the login to the file.
constexpr std::chrono::milliseconds kKeyringJobWait{30000};

// Asks the bus itself whether the name has an owner, which doesn't start the service as a call to
// that name might. The loop reads the output to its end and remembers a "boolean true" from any
// line; no such line, as when the query fails, counts as no.
bool secretServiceOnBus() {
    test::ChildProcess query({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.secrets"});
    bool owned = false;
    while (const std::optional<std::string> line = query.readLine(std::chrono::seconds(10))) {
        owned = owned || line->find("boolean true") != std::string::npos;
    }
    return owned;
}

// ASSERT and GTEST_SKIP return from this function alone, so it must stay void and its caller must
// do nothing more after it. The steps build on each other: each one starts with the login left by
// the one before.
void runKeyringCases() {
    test::ChildProcess daemon({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                              test::ChildProcess::Stop::kTerminate);
    ASSERT_TRUE(daemon.writeInput("keyring-test-password"));
    // The daemon reads the unlock password up to the end of its input, so it waits until the input
    // is closed.
    daemon.closeInput();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!secretServiceOnBus()) {
        if (std::chrono::steady_clock::now() > deadline) GTEST_SKIP() << "the keyring daemon did not start";
        ::usleep(100 * 1000);
    }
    const fs::path file = StoredLogin::filePath().toStdString();

    const StoredLogin::Login social{'1', "facebook-hash"};
    ASSERT_TRUE(StoredLogin(kKeyringJobWait).write(social));
    EXPECT_FALSE(fs::exists(file)) << "the keyring holds it";
    EXPECT_EQ(StoredLogin(kKeyringJobWait).read(), social);

    // A file from a time without a keyring is newer than the keyring's login; the next write
    // goes to the keyring and removes it.
    test::writeFile(file, "0from-the-file");
    // Without this the mode would depend on the umask, and a file that others may read is removed
    // unused.
    fs::permissions(file, fs::perms(0600));
    EXPECT_EQ(StoredLogin(kKeyringJobWait).read(), (StoredLogin::Login{'0', "from-the-file"}));
    ASSERT_TRUE(StoredLogin(kKeyringJobWait).write(kStoredEmailLogin));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(StoredLogin(kKeyringJobWait).read(), kStoredEmailLogin);

    // The keyring holds the email login at this point, so the read shows that an old setting takes
    // precedence over it and replaces it, without a file being made.
    writeSettingsLogin(StringCipher(StringCipher::settingsKey()).encryptToString("2twitter-hash"));
    EXPECT_EQ(StoredLogin(kKeyringJobWait).read(), (StoredLogin::Login{'2', "twitter-hash"}));
    EXPECT_FALSE(hasSettingsLogin());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(StoredLogin(kKeyringJobWait).read(), (StoredLogin::Login{'2', "twitter-hash"}));

    // Unlike in the file tests, a keyring answered, so clear() can report that no login remains.
    EXPECT_TRUE(StoredLogin(kKeyringJobWait).clear());
    EXPECT_EQ(StoredLogin(kKeyringJobWait).read(), std::nullopt);
}

TEST(StoredLoginKeyringTest, KeepsTheLoginInTheKeyring) {
    // Set only for the inner run. Without this branch the inner run would start another session in
    // turn.
    if (std::getenv(kKeyringSessionVariable) != nullptr) {
        runKeyringCases();
        return;
    }
    for (const char* program : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon"}) {
        if (QStandardPaths::findExecutable(program).isEmpty()) {
            GTEST_SKIP() << program << " is not installed (packages dbus and gnome-keyring)";
        }
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The filter limits the inner run to this suite; otherwise it would repeat the file tests too.
    test::ChildProcess child({"dbus-run-session", "--", self, "--gtest_filter=StoredLoginKeyringTest.*"},
                             test::ChildProcess::Stop::kEndOfInput,
                             {std::string(kKeyringSessionVariable) + "=1"});
    std::optional<std::string> skipped;  // GoogleTest's line after "...: Skipped": the reason
    bool reasonNext = false;
    while (const std::optional<std::string> line = child.readLine(kKeyringPatience)) {
        std::cout << "keyring session: " << *line << '\n';
        // Must come before reasonNext is updated. A line ending in ": Skipped" sets the flag, and
        // the line after it is taken as the reason, for example "the keyring daemon did not
        // start".
        if (reasonNext) skipped = *line;
        reasonNext = line->ends_with(": Skipped");
    }
    const std::optional<int> status = child.wait(kKeyringPatience);
    ASSERT_TRUE(status.has_value()) << "the keyring session did not end";
    // GoogleTest also exits with 0 when a test was skipped, so the status alone can't tell a skip
    // from a pass. That is why the reason is picked out of the output.
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "exit status " << *status;
    if (skipped) GTEST_SKIP() << "in the keyring session: " << *skipped;
}

TEST(StoredLoginKindTest, KindsAndSocialTypesMapBothWays) {
    const QList<QPair<QString, QChar>> kinds = {{"", u'0'}, {"facebook", u'1'}, {"twitter", u'2'}};
    for (const auto& [socialType, kind] : kinds) {
        EXPECT_EQ(StoredLogin::kindOf(socialType), kind);
        EXPECT_EQ(StoredLogin::socialTypeOf(kind), socialType);
    }
    // Matching is case-sensitive, and an unknown social type falls back to kind '0', the same as
    // an empty one. An unknown kind likewise gives an empty type, so unknown values don't survive
    // a round trip.
    EXPECT_EQ(StoredLogin::kindOf("Facebook"), u'0');
    EXPECT_EQ(StoredLogin::socialTypeOf(u'x'), QString());
}

}  // namespace
}  // namespace nimbora
