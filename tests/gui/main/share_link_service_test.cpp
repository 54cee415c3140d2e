// Send on the folders page with the program's own bridge and core against the local service: the
// share page shows the link of a folder that is not mounted here, and the folder that link adds
// holds the same files.
#include <gtest/gtest.h>

#include <QByteArrayView>
#include <QClipboard>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QLabel>
#include <QModelIndex>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QThreadPool>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "gui/bridge/CoreInterface.h"
#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/main/ReduxUIFramework.h"
#include "gui/main/ReduxUIShareWidget.h"
#include "gui/main/RxUIFolder.h"
#include "gui/shell/BackgroundCommands.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/support/core/OwnProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/fuse/FuseTestSupport.h"

namespace nimbora {
namespace {

// Files by their path below a folder's root, with their contents.
using SendLinkFiles = std::map<std::string, std::string>;

void sendLinkWrite(const std::filesystem::path& root, const SendLinkFiles& files) {
    for (const auto& [path, content] : files) {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << content;
    }
}

// Files by their path, with the SHA-256 of their contents in hex (a failure prints these).
using SendLinkDigests = std::map<std::string, std::string>;

std::string sendLinkDigest(const std::string& content) {
    return QCryptographicHash::hash(QByteArrayView(content.data(), static_cast<qsizetype>(content.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

SendLinkDigests sendLinkDigests(const SendLinkFiles& files) {
    SendLinkDigests digests;
    for (const auto& [path, content] : files) digests[path] = sendLinkDigest(content);
    return digests;
}

// Every regular file below a mounted folder's root, but the folder icon file that the drive
// writes at its root when it mounts.
SendLinkDigests sendLinkReadMounted(const std::filesystem::path& root) {
    SendLinkDigests digests;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        if (!item.is_regular_file() || item.path() == root / "desktop.ini") continue;
        std::ifstream file(item.path(), std::ios::binary);
        digests[item.path().lexically_relative(root).string()] =
            sendLinkDigest(std::string(std::istreambuf_iterator<char>(file), {}));
    }
    return digests;
}

// Serves the GUI thread's events until `done` holds; false after `limit`.
bool sendLinkServeUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    return test::waitUntil(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return done();
        },
        limit);
}

// The program's core on the local service, an account signed in, behind the program's CoreApi.
// It stops for good with the service when the test ends, so the test runs in a process of its own.
class SendLinkCore {
  public:
    SendLinkCore() {
        test::driveTestService();
        started_ = api.initialize();
    }
    ~SendLinkCore() {
        QThreadPool::globalInstance()->waitForDone();
        api.shutdown(true);
        test::stopDriveTestService();
    }
    SendLinkCore(const SendLinkCore&) = delete;
    SendLinkCore& operator=(const SendLinkCore&) = delete;

    bool started() const { return started_; }

    CoreInterface& api = *CoreInterface::instance();

  private:
    bool started_ = false;
};

TEST(ShareLinkServiceTest, SendOfAFolderNotMountedHereShowsItsLinkAndTheLinkAddsTheSameFiles) {
    // The added folder is read through its mount: without FUSE that part is skipped, here and in
    // the test's own process.
    const std::optional<std::string> noMounts = test::fuseUnavailableReason();
    if (!test::runsInOwnProcess()) {
        if (noMounts) GTEST_SKIP() << "the added folder is not read: " << *noMounts;
        return;
    }
    const test::ScopedEnvironment portal({{"NIMBORA_PORTAL_HOST", "portal.test:8443"}}, {});
    SendLinkCore core;
    ASSERT_TRUE(core.started());

    // A cloud folder never mounted here: its record shows no mount point and is not mounted.
    const std::string name = "Trip Notes Café";
    std::string binary;
    for (unsigned i = 0; i < 300000; ++i) binary.push_back(static_cast<char>(i * 7919u % 251u));
    const SendLinkFiles files = {
        {"notes.txt", "the first day"}, {"日本.txt", "二日目"}, {"photos/beach.bin", binary}};
    const test::TempDir home("send-link-home");
    const test::TempDir tree("send-link-tree");
    sendLinkWrite(tree.path(), files);
    const QString uuid =
        QString::fromStdString(test::buildFolder(tree.path(), 0, name, (home / name).string())->folderUuid());

    test::ScriptedPrompts prompts;
    const ShellContext context{core.api, prompts, CommandContext{&core.api, QString()}, {}};
    FSModel model;
    model.setMountedFileSystems(core.api.getMountedFileSystems());
    const QModelIndex index = model.indexOfUuid(uuid);
    ASSERT_TRUE(index.isValid());
    ASSERT_EQ(index.data(FSModel::MountPointRole).toString(), QString());
    ASSERT_EQ(qvariant_cast<CoreApi::FileSystemState>(index.data(FSModel::StateRole)),
              FileSystemState_NotMounted);
    ReduxUIFramework frame(context);
    frame.setModel(&model);

    RxUIFolder* row = nullptr;
    for (RxUIFolder* candidate : frame.foldersPage()->findChildren<RxUIFolder*>()) {
        if (candidate->uuid() == uuid) row = candidate;
    }
    ASSERT_NE(row, nullptr);
    emit row->folderClicked();
    ASSERT_EQ(frame.foldersPage()->selectedUuid(), uuid);
    frame.foldersPage()->onShareButtonClicked();
    EXPECT_EQ(frame.stackedWidget()->currentIndex(), ReduxUIFramework::SharePage);
    ReduxUIShareWidget& sharePage = *frame.sharePage();
    auto* const instruction = sharePage.findChild<QLabel*>(QStringLiteral("instructionLabel"));
    auto* const viewer = sharePage.findChild<QLabel*>(QStringLiteral("shareLinkViewer"));
    ASSERT_NE(instruction, nullptr);
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(instruction->text(), QStringLiteral("Creating a Share Link..."));

    // The core's link arrives queued: the page shows the folder's name and the link, and Copy
    // gives the link as the core made it.
    ASSERT_TRUE(sendLinkServeUntil([&] { return instruction->text() == QString::fromStdString(name); },
                                   std::chrono::seconds(120)))
        << instruction->text().toStdString();
    EXPECT_TRUE(sharePage.findChild<QWidget*>(QStringLiteral("shareLinkArea"))->isVisibleTo(&sharePage));
    sharePage.onCopyButton();
    const QString link = QGuiApplication::clipboard()->text();
    const QRegularExpression form(
        QStringLiteral("^https://%1/send/[0-9a-f]{64}/[0-9a-f]{64}$")
            .arg(QRegularExpression::escape(NimboraConstants::host(NimboraConstants::HostRole::Portal))));
    EXPECT_TRUE(form.match(link).hasMatch()) << link.toStdString();
    EXPECT_TRUE(viewer->text().contains(link)) << viewer->text().toStdString();
    EXPECT_EQ(frame.stackedWidget()->currentIndex(), ReduxUIFramework::SharePage);

    // The link adds the shared folder as the "-cloudify" command of a link does, on the pool.
    if (noMounts) GTEST_SKIP() << "the added folder is not read: " << *noMounts;
    startBackgroundCommand(context.commands, QStringLiteral("-cloudify"), {link});
    QString added;
    ASSERT_TRUE(sendLinkServeUntil(
        [&] {
            const CoreApi::MountedFileSystems folders = core.api.getMountedFileSystems();
            for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
                if (it.key() != uuid && it->state == FileSystemState_Mounted &&
                    test::isMountPoint(it->mountPoint.toStdString()))
                    added = it.key();
            }
            return !added.isEmpty();
        },
        std::chrono::seconds(120)));
    const CoreApi::MountedFS folder = core.api.getMountedFileSystems()[added];
    const test::MountGuard guard(folder.mountPoint.toStdString(), std::chrono::seconds(300));
    EXPECT_EQ(folder.description, QString::fromStdString(name));
    EXPECT_EQ(sendLinkReadMounted(folder.mountPoint.toStdString()), sendLinkDigests(files));
    EXPECT_TRUE(sendLinkServeUntil([&] { return core.api.unmount(added, false); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace nimbora
