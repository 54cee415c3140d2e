// The program's CoreApi, CoreInterface, called through CoreApi: its fixed answers without a core,
// the user record calls reaching User, and the folder list it gives from a running core showing
// where each folder is mounted here and on which computer it was made.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVariant>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/bridge/CoreInterface.h"
#include "gui/bridge/User.h"
#include "tests/bridge/BridgeTestSupport.h"
#include "tests/support/core/OwnProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/drive/DriveTestSupport.h"

namespace nimbora {
namespace {

TEST(CoreApiTest, WithoutACoreTheCallsGiveCoreInterfacesFixedAnswers) {
    if (!test::runsInOwnProcess()) return;
    CoreApi& api = *CoreInterface::instance();
    QSignalSpy links(&api, &CoreApi::shareLinkSignal);
    const struct {
        const char* call;
        std::function<QVariant()> answer;
        QVariant expected;
    } cases[] = {
        {"mount", [&] { return QVariant(api.mount("u1")); }, false},
        {"unmount", [&] { return QVariant(api.unmount("u1", false)); }, true},
        {"getMountedFileSystems", [&] { return QVariant(api.getMountedFileSystems().size()); }, 0},
        {"getAccountId", [&] { return QVariant(api.getAccountId()); }, ""},
        {"getCurrentUser", [&] { return QVariant(api.getCurrentUser()); }, ""},
        {"getSendThisReqLink2", [&] { return QVariant(api.getSendThisReqLink2("u1", "/home/u/Ü")); }, ""},
        {"addSentFilesystem", [&] { return QVariant(api.addSentFilesystem("https://x/s", "")); }, false},
        {"hashPassword", [&] { return QVariant(api.hashPassword("pw", "a@b.c")); }, ""},
        {"signIn",
         [&] {
             return QVariant(int{api.signIn({"a@b.c", "hash", ""})});
         },
         int{NimboraConstants::AuthUnknownError}},
        {"getDiskCacheSize", [&] { return QVariant(api.getDiskCacheSize()); }, quint64{0}},
        {"getPendingWorkCount", [&] { return QVariant(api.getPendingWorkCount()); }, 0},
        {"getClientId", [&] { return QVariant(api.getClientId()); },
         CoreInterface::instance()->getClientId()},
        {"coreVersion starts", [&] { return QVariant(api.coreVersion().left(12)); }, "NimboraCore "},
        {"shutdown", [&] { return QVariant(api.shutdown(false)); }, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.answer(), c.expected) << c.call;
    // The path names the request in the signal; the uuid went to the core.
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links[0], QVariantList({"/home/u/Ü", ""}));
}

// The free space for the block cache's size is read where the cache will live, before the core
// has started or made that folder, and the folder is not made by asking.
TEST(CoreApiTest, TheCachesFreeSpaceIsThatOfTheFileSystemItWillLiveOn) {
    const test::TempDir base("bridge-cache-space");
    const test::ScopedEnvironment environment({{"NIMBORACACHEDIR", (base / "cache").string()}}, {});
    CoreApi& api = *CoreInterface::instance();
    const std::optional<quint64> free = api.getCacheFreeSpace();
    ASSERT_TRUE(free.has_value());
    // Other programs write meanwhile: compared within 1 GiB.
    const quint64 expected = std::filesystem::space(base.path()).available;
    EXPECT_LE(*free > expected ? *free - expected : expected - *free, quint64{1} << 30);
    EXPECT_FALSE(std::filesystem::exists(base / "cache"));
}

TEST(CoreApiTest, TheUserCallsReachTheUserRecord) {
    CoreApi& api = *CoreInterface::instance();
    User& user = *User::instance();
    api.resetUser(false);
    EXPECT_FALSE(api.login());  // no credentials: no task

    api.setLoginInfo({"zoë@example.com", "hash", "twitter"});
    EXPECT_EQ(user.getEmail(), "zoë@example.com");
    EXPECT_TRUE(api.isSocialUser());
    RegistrationInfo info;
    info.email = "new@example.com";
    info.firstName = "Ada";
    user.setSignupInfo(info);
    EXPECT_EQ(api.getSignupInfo().firstName, "Ada");
    EXPECT_EQ(api.getLoginInfo().email, "new@example.com");
    EXPECT_FALSE(api.signup());  // incomplete: no task
    api.resetUser(true);
    EXPECT_EQ(api.getEmail(), "new@example.com");
    EXPECT_FALSE(user.isSocialUser());
    api.resetUser(false);
    EXPECT_EQ(user.getEmail(), "");
}

// A folder in the working folder: the core leaves the system's temporary folders out of every
// cloudify. Null when the working folder lies in one of them.
std::unique_ptr<test::TempDir> cloudifiableHome() {
    const std::filesystem::path working = std::filesystem::current_path();
    for (const char* system : {"/tmp", "/var"}) {
        if (working.string().starts_with(std::string(system) + "/")) return nullptr;
    }
    const test::ScopedEnvironment here({{"TMPDIR", working.string()}});
    return std::make_unique<test::TempDir>("bridge-api-home");
}

// A cloudify that makes the folder but leaves a file out answers 8, not the unknown 99, so that
// the tray leaves its notice to the done report, which counts the file.
TEST(CoreApiTest, ACloudifyThatLeftAFileOutAnswersItsOwnCode) {
    const std::unique_ptr<test::TempDir> home = cloudifiableHome();
    if (!home) GTEST_SKIP() << "the working folder lies in /tmp or /var, which the core does not cloudify";
    test::driveTestService();
    CoreApi& api = *CoreInterface::instance();
    ASSERT_TRUE(api.initialize());
    const std::filesystem::path lossy = home->path() / "Lossy";
    std::filesystem::create_directory(lossy);
    std::ofstream(lossy / "kept.txt", std::ios::binary) << "kept";
    std::ofstream(lossy / "back\\slash.txt", std::ios::binary) << "a name that cannot be stored";
    const QString lossyPath = QString::fromStdString(lossy.string());

    QSignalSpy results(&api, &CoreApi::cloudifyFailSignal);
    api.cloudifying(lossyPath, "-cloudify");
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0], QVariantList({lossyPath, 8}));
}

// A running core against the local service: a folder synced here shows its mounted path (its own
// folder) and this machine as its origin; a folder never mounted here shows no mount point.
TEST(CoreApiTest, TheFolderListShowsTheMountedPathHereAndTheMachineItWasMadeOn) {
    // The core leaves the system's temporary folders out of every cloudify: the synced folder lies
    // in the working folder (the build tree's).
    const std::filesystem::path working = std::filesystem::current_path();
    for (const char* system : {"/tmp", "/var"}) {
        if (working.string().starts_with(std::string(system) + "/"))
            GTEST_SKIP() << "the working folder " << working << " lies in " << system
                         << ", which the core does not cloudify";
    }
    test::driveTestService();
    CoreApi& api = *CoreInterface::instance();
    ASSERT_TRUE(api.initialize());
    const test::TempDir home = [&] {
        const test::ScopedEnvironment here({{"TMPDIR", working.string()}});
        return test::TempDir("bridge-api-home");
    }();
    const test::TempDir tree("bridge-api-tree");
    const std::filesystem::path synced = home / "Ünïcödé 日本 ✓";
    std::filesystem::create_directory(synced);
    std::ofstream(synced / "song.txt", std::ios::binary) << "la la la";
    const QString syncedPath = QString::fromStdString(synced.string());
    std::ofstream(tree / "a.txt", std::ios::binary) << "a";
    const QString unmounted = QString::fromStdString(
        test::buildFolder(tree.path(), 0, "Elsewhere", (home / "Elsewhere").string())->folderUuid());

    QSignalSpy results(&api, &CoreApi::cloudifyFailSignal);
    api.cloudifying(syncedPath, "-sync");
    ASSERT_EQ(results.size(), 1);
    ASSERT_EQ(results[0], QVariantList({syncedPath, 0}));

    const CoreApi::MountedFileSystems folders = api.getMountedFileSystems();
    const CoreApi::MountedFS* made = nullptr;
    for (const CoreApi::MountedFS& folder : folders) {
        if (folder.description == "Ünïcödé 日本 ✓") made = &folder;
    }
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->mountPoint, syncedPath);
    EXPECT_EQ(made->folderType, 4);
    EXPECT_TRUE(made->wasMounted);
    EXPECT_FALSE(api.getCurrentUser().isEmpty());
    EXPECT_EQ(made->originUUID, api.getCurrentUser());
    EXPECT_EQ(made->ownerUUID, api.getAccountId());
    EXPECT_EQ(made->uuid, folders.key(*made));

    ASSERT_TRUE(folders.contains(unmounted));
    EXPECT_EQ(folders[unmounted].mountPoint, "");
    EXPECT_EQ(folders[unmounted].description, "Elsewhere");
}

}  // namespace
}  // namespace nimbora
