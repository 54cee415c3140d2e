// The GUI's settings store: the reading rule, paths kept byte-exact (with the older "?" form read
// back), the arrays, and the store's file read back by a reader of its own.
#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "tests/gui/support/GuiTestFolders.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

namespace Keys = NimboraConstants;

using test::guiSettingsStore;

// Clears the store around each test, because it is shared by the whole process and outlives the
// fixture: a value left behind would turn another test's "absent" into "present". The tests reach
// the store directly, through GuiSettings, or through a copy of its file.
class GuiSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override { guiSettingsStore().clear(); }
    void TearDown() override { guiSettingsStore().clear(); }

    // A reader of the store's file that shares nothing with this process's settings: a copy of
    // the file under a new name, parsed afresh.
    QSettings* reopenedFromFile() {
        // The copy holds what has reached the file by now, so a write still pending in memory
        // would show up as a missing value.
        const QString file = guiSettingsStore().fileName();
        // A fresh number for each copy, since QFile::copy() does not overwrite an existing file. A
        // new name also keeps QSettings from handing out the parsed contents it shares between
        // objects on the same file.
        const QString copy =
            QString::fromStdString((folder_ / ("copy" + std::to_string(++copies_) + ".conf")).string());
        EXPECT_TRUE(QFile::copy(file, copy)) << file.toStdString();
        // Replaces the reader of the previous call, so a pointer returned earlier is no longer
        // valid. Each test uses the latest one.
        reopened_.emplace(copy, QSettings::IniFormat);
        return &*reopened_;
    }

    // Declared before reopened_ and therefore destroyed after it: the reader is gone before its
    // folder is removed.
    test::TempDir folder_{"gui-settings"};
    int copies_ = 0;
    std::optional<QSettings> reopened_;
};

// Checks four readers against one stored value. readsOne() and readsZero() are not each other's
// opposite: an absent value, a 2 or an unreadable text is false for both, so code must pick the
// reader whose "no" is the right answer for a missing setting.
TEST_F(GuiSettingsTest, ASwitchIsOnOnlyWhenItReadsTheIntegerOne) {
    struct Case {
        const char* name;
        // An absent key and a stored empty text differ: contains() is false for the first and true
        // for the second, though neither gives a number.
        std::optional<QVariant> stored;  // nullopt: absent
        std::optional<int> number;
        bool one;
        bool zero;
    };
    // A value counts as a number when the whole of it reads as an integer. "1.5" is not rounded to
    // 1, and a list is refused even though each of its entries would read as 1.
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt, false, false},
        {"text 0", QVariant(QStringLiteral("0")), 0, false, true},
        {"text 1", QVariant(QStringLiteral("1")), 1, true, false},
        {"text 2", QVariant(QStringLiteral("2")), 2, false, false},
        {"text x", QVariant(QStringLiteral("x")), std::nullopt, false, false},
        {"empty text", QVariant(QString()), std::nullopt, false, false},
        {"text 1.5", QVariant(QStringLiteral("1.5")), std::nullopt, false, false},
        {"integer 1", QVariant(1), 1, true, false},
        {"list", QVariant(QStringList{QStringLiteral("1"), QStringLiteral("1")}), std::nullopt, false, false},
    };
    const QString key = QString::fromLatin1(Keys::kDisableAllNotify);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's value, so that a row with nothing stored really tests an
        // absent key.
        GuiSettings::remove(key);
        // Written directly to the store because the rows need variants of different types, such as
        // a list, which a writer for texts or integers could not put there.
        if (c.stored) guiSettingsStore().setValue(key, *c.stored);
        EXPECT_EQ(GuiSettings::contains(key), c.stored.has_value());
        EXPECT_EQ(GuiSettings::readInt(key), c.number);
        EXPECT_EQ(GuiSettings::readsOne(key), c.one);
        EXPECT_EQ(GuiSettings::readsZero(key), c.zero);
    }
}

TEST_F(GuiSettingsTest, AbsentSwitchesCountAsOffForOnAndOffReaders) {
    // The drive offer and the downloads scan need 1; the notifications need 0: all off.
    for (const char* key : {Keys::kDetectExternal, Keys::kScanDownloads, Keys::kDisableAllNotify}) {
        SCOPED_TRACE(key);
        // Absent is not the same as 0. A switch that acts on 1 and one that acts on 0 both stay
        // off until something has been written.
        EXPECT_FALSE(GuiSettings::readsOne(QString::fromLatin1(key)));
        EXPECT_FALSE(GuiSettings::readsZero(QString::fromLatin1(key)));
    }
}

// Just the stored numbers 1 and 2 select another type. Out of range, negative, unreadable and
// absent values fall back to FolderZededuvi like 0 does, so a damaged setting cannot yield a value
// outside the enumeration.
TEST_F(GuiSettingsTest, FolderTypeGivesSyncAndBackupAndOtherwiseZededuvi) {
    const struct {
        const char* stored;  // null: absent
        NimboraConstants::FolderTypes type;
    } cases[] = {
        {nullptr, NimboraConstants::FolderZededuvi}, {"0", NimboraConstants::FolderZededuvi},
        {"1", NimboraConstants::FolderSync},         {"2", NimboraConstants::FolderBackup},
        {"3", NimboraConstants::FolderZededuvi},     {"-1", NimboraConstants::FolderZededuvi},
        {"x", NimboraConstants::FolderZededuvi},
    };
    // readFolderType() takes no key, so the test has to write under the key that function reads.
    const QString key = QString::fromLatin1(Keys::kFolderType);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        GuiSettings::remove(key);
        // A null pointer leaves the key absent, which is a case of its own beside the unreadable
        // "x".
        if (c.stored) GuiSettings::writeText(key, QString::fromLatin1(c.stored));
        EXPECT_EQ(GuiSettings::readFolderType(), c.type);
    }
}

TEST_F(GuiSettingsTest, KeysAreCaseSensitive) {
    // The literal has to remain a spelling of kAlreadyRan that differs in case. With an unrelated
    // word the two checks would still pass and say nothing about case.
    GuiSettings::writeInt(QStringLiteral("AlreadyRan"), 1);
    EXPECT_FALSE(GuiSettings::contains(QString::fromLatin1(Keys::kAlreadyRan)));
    EXPECT_EQ(GuiSettings::readInt(QString::fromLatin1(Keys::kAlreadyRan)), std::nullopt);
}

// Writes through GuiSettings and reads from the copied file, so a value that lived on in memory
// alone would not pass.
TEST_F(GuiSettingsTest, NumbersAndTextsSurviveTheFile) {
    GuiSettings::writeInt(QString::fromLatin1(Keys::kUploadStatusNotify), 2);
    GuiSettings::writeDouble(QString::fromLatin1(Keys::kCacheSize), 12.75);
    // The comma and the space are the point here: in an INI file an unquoted comma separates list
    // entries, and the text would come back as a list of two. The other letters test the encoding.
    GuiSettings::writeText(QString::fromLatin1(Keys::kCurrentDeviceID1),
                           QStringLiteral("ünï@example.invalid, second"));
    QSettings* file = reopenedFromFile();
    // Compared as text, because an INI file keeps no number type and a reader parsing it afresh
    // gets strings.
    EXPECT_EQ(file->value(QString::fromLatin1(Keys::kUploadStatusNotify)).toString(), QStringLiteral("2"));
    // 12.75 is a sum of powers of two (8 + 4 + 0.5 + 0.25), so it is exact as a double and may be
    // compared with plain equality.
    EXPECT_EQ(file->value(QString::fromLatin1(Keys::kCacheSize)).toDouble(), 12.75);
    EXPECT_EQ(file->value(QString::fromLatin1(Keys::kCurrentDeviceID1)).toString(),
              QStringLiteral("ünï@example.invalid, second"));
    EXPECT_EQ(GuiSettings::readDouble(QString::fromLatin1(Keys::kCacheSize)), 12.75);
    // A number never written gives nullopt and not 0.0, so a caller can tell the two apart.
    EXPECT_EQ(GuiSettings::readDouble(QString::fromLatin1(Keys::kIgnoredVersion)), std::nullopt);
}

// Paths as they are written today, and the older form that stored every "/" as "?".
struct PathCase {
    const char* name;
    // What is written and must then stand in the file unchanged.
    QString stored;
    // What readPath() makes of it, which differs from the stored text for the older form alone.
    QString read;
};

// The cases show how the two forms are told apart. A text with a "/" in it is today's form, and a
// "?" in it is a real character of a folder name, as in "/a?b\c/d". A text with "?" and no "/" is
// the older form.
std::vector<PathCase> storedPathCases() {
    const QString exact[] = {
        QStringLiteral("/home/user/Downloads"),
        QStringLiteral("/home/user/why?/Downloads"),
        QStringLiteral("/home/user/back\\slash\\Downloads"),
        QStringLiteral("/home/user/Ünïcödé 日本 ✓"),
        QStringLiteral("/a?b\\c/d"),
    };
    std::vector<PathCase> cases;
    for (const QString& path : exact) cases.push_back({"written today", path, path});
    // There is no "/" in the text, so each of its three "?" becomes one.
    cases.push_back(
        {"older form", QStringLiteral("?home?user?Downloads"), QStringLiteral("/home/user/Downloads")});
    cases.push_back({"older form, non-ASCII", QStringLiteral("?home?user?Ünï 日本"),
                     QStringLiteral("/home/user/Ünï 日本")});
    // Has neither "/" nor "?" and comes back as it is: a backslash is an ordinary character in a
    // name here and not a separator to convert.
    cases.push_back({"backslash only", QStringLiteral("back\\slash"), QStringLiteral("back\\slash")});
    return cases;
}

// Conversion happens on reading. Even a text in the older form is written as given, which is why
// the file is compared with stored and readPath() with read.
TEST_F(GuiSettingsTest, PathsAreKeptByteExactAndTheOlderFormIsReadWithSlashes) {
    const QString key = QString::fromLatin1(Keys::kDownloadsPath);
    for (const PathCase& c : storedPathCases()) {
        SCOPED_TRACE(c.name + std::string(": ") + c.stored.toStdString());
        GuiSettings::writePath(key, c.stored);
        EXPECT_EQ(reopenedFromFile()->value(key).toString(), c.stored);
        EXPECT_EQ(GuiSettings::readPath(key), c.read);
    }
}

// Covers the whole life of an array: written, read back by three readers, replaced by a shorter
// one and removed, with the second array beside it to show that none of this spills over.
TEST_F(GuiSettingsTest, BothArraysRoundTripAndAreReplacedWhole) {
    const QString resume = QString::fromLatin1(Keys::kResumeArray);
    const QString path = QString::fromLatin1(Keys::kResumeEntry);
    const QString deactivated = QString::fromLatin1(Keys::kDeactivatedArray);
    const QString folderId = QString::fromLatin1(Keys::kDeactivatedEntry);

    // Each entry is one letter followed directly by a path. The entries carry what could break in
    // the file: non-ASCII text, a "?" and a backslash, a comma. Each also has a "/", so
    // readPathArray() must return them as they are.
    const QStringList entries = {
        QStringLiteral("i/home/user/Ünïcödé 日本 ✓"),
        QStringLiteral("s/home/user/why?/back\\slash"),
        QStringLiteral("b/home/user/Backup, old"),
    };
    const QStringList uuids = {QStringLiteral("{0b9c4a53-0000-4000-8000-000000000001}"),
                               QStringLiteral("{0b9c4a53-0000-4000-8000-000000000002}")};
    // Both arrays are written before either is read, so one overwriting the other would be
    // noticed.
    GuiSettings::writeArray(resume, path, entries);
    GuiSettings::writeArray(deactivated, folderId, uuids);
    EXPECT_EQ(GuiSettings::readArray(resume, path), entries);
    EXPECT_EQ(GuiSettings::readPathArray(resume, path), entries);
    EXPECT_EQ(GuiSettings::readArray(deactivated, folderId), uuids);

    QSettings* file = reopenedFromFile();
    // beginReadArray() returns the stored number of entries. With a wrong number the loop below
    // would compare the wrong things, so the test stops here.
    ASSERT_EQ(file->beginReadArray(resume), entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        // Indexes start at 0 in this call but at 1 in the file's keys, so the second entry is
        // stored under "/2/".
        file->setArrayIndex(i);
        EXPECT_EQ(file->value(path).toString(), entries.at(i));
    }
    file->endArray();

    // A shorter list leaves no entry of the longer one behind.
    GuiSettings::writeArray(resume, path, entries.mid(1, 1));
    EXPECT_EQ(GuiSettings::readArray(resume, path), entries.mid(1, 1));
    // Looks past the array's size at the raw key: readArray() could return one entry correctly
    // while the old second one still lay in the store.
    EXPECT_FALSE(guiSettingsStore().contains(resume + QStringLiteral("/2/") + path));

    GuiSettings::removeArray(resume);
    EXPECT_TRUE(GuiSettings::readArray(resume, path).isEmpty());
    // An array also has a size key besides its entries, so the search covers all keys that contain
    // the array's name.
    EXPECT_TRUE(guiSettingsStore().allKeys().filter(resume).isEmpty());
    EXPECT_EQ(GuiSettings::readArray(deactivated, folderId), uuids);
}

TEST_F(GuiSettingsTest, AnOlderResumeEntryIsReadWithSlashes) {
    const QString resume = QString::fromLatin1(Keys::kResumeArray);
    const QString path = QString::fromLatin1(Keys::kResumeEntry);
    // The form is decided for each entry on its own. The first has no "/" and is converted behind
    // its letter as well; the second has one, so its "?" stays, though both are in the same array.
    GuiSettings::writeArray(resume, path,
                            {QStringLiteral("i?home?user?Music"), QStringLiteral("b/home/a?b")});
    EXPECT_EQ(GuiSettings::readPathArray(resume, path),
              QStringList({QStringLiteral("i/home/user/Music"), QStringLiteral("b/home/a?b")}));
}

// Takes each role through three states of its variable: unset, set to an empty text, and set to a
// host. host() has to look at the environment on each call, since one process goes through them
// all.
TEST(WebAddressesTest, EachHostRoleHasAnInvalidDefaultAndItsEnvironmentOverride) {
    using NimboraConstants::HostRole;
    const struct {
        HostRole role;
        const char* variable;
    } roles[] = {
        {HostRole::WebSite, "NIMBORA_WEB_HOST"},
        {HostRole::Portal, "NIMBORA_PORTAL_HOST"},
        {HostRole::Support, "NIMBORA_SUPPORT_HOST"},
        {HostRole::Distribution, "NIMBORA_DIST_HOST"},
    };
    for (const auto& r : roles) {
        SCOPED_TRACE(r.variable);
        {
            const test::ScopedEnvironment unset({}, {r.variable});
            // Names ending in .invalid are reserved never to resolve, so a program started without
            // the variable contacts no real host.
            EXPECT_TRUE(NimboraConstants::host(r.role).endsWith(QStringLiteral(".invalid")));
        }
        {
            // Set but empty counts as unset; otherwise addresses without a host would be built.
            const test::ScopedEnvironment empty({{r.variable, ""}}, {});
            EXPECT_TRUE(NimboraConstants::host(r.role).endsWith(QStringLiteral(".invalid")));
        }
        // The override is used as given, port included. The inner scopes have ended by now, so the
        // earlier settings of the variable are undone.
        const test::ScopedEnvironment set({{r.variable, "127.0.0.1:8443"}}, {});
        EXPECT_EQ(NimboraConstants::host(r.role), QStringLiteral("127.0.0.1:8443"));
    }
}

TEST(WebAddressesTest, AddressesAreHttpsOnTheirRolesHostWithTheValueEncoded) {
    // Each role gets a host of its own, so an address built on the wrong role shows in the
    // comparison. One has a port, which must survive too.
    const test::ScopedEnvironment hosts({{"NIMBORA_WEB_HOST", "web.test"},
                                         {"NIMBORA_PORTAL_HOST", "portal.test:4003"},
                                         {"NIMBORA_SUPPORT_HOST", "help.test"},
                                         {"NIMBORA_DIST_HOST", "dist.test"}});
    // The value is encoded and the page's own text is not. For a+b&c the result is a%2Bb%26c: left
    // bare, "&" would start another parameter and "+" could be read as a space. The slashes after
    // "next=" and the "#" before "sendVideo!" belong to the page and stay.
    const struct {
        NimboraConstants::WebPage page;
        QString value;
        const char* address;
    } cases[] = {
        {NimboraConstants::kUpdateFeed, {}, "https://dist.test/update/newUpdateWin.xml"},
        {NimboraConstants::kFacebookLogin, QStringLiteral("{0f0f-c11e}"),
         "https://web.test/client/login/facebook?client=%7B0f0f-c11e%7D"},
        {NimboraConstants::kIncentiveStatus, QStringLiteral("a+b&c@example.com"),
         "https://portal.test:4003/client/user-incentive-status?email=a%2Bb%26c%40example.com"},
        {NimboraConstants::kPortalTwitterLogin,
         {},
         "https://portal.test:4003/login?next=/login/force_auth_twitter/"},
        {NimboraConstants::kSendVideo, {}, "https://web.test/videos/#sendVideo!"},
        {NimboraConstants::kFrequentQuestions,
         {},
         "https://help.test/forums/21030082-frequently-asked-questions-faq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const QUrl url = NimboraConstants::webAddress(c.page, c.value);
        EXPECT_TRUE(url.isValid()) << url.errorString().toStdString();
        // The fully encoded form is what goes out. toString() by default decodes some escapes for
        // display and could hide a missing or doubled encoding.
        EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), c.address);
    }
}

}  // namespace
}  // namespace nimbora
