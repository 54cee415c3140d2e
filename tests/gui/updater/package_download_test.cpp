// The update package's download over the local service's HTTPS: the window, the bytes that reach
// the private folder, the answers that end a download as failed, and the digests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <memory>

#include "gui/updater/DownloadManager.h"
#include "gui/updater/PackageDigests.h"
#include "gui/updater/PackageFolder.h"
#include "tests/gui/updater/PackageTestSupport.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LocalService.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;

// One service runs for the whole suite, while each test has its own temporary root. `folder_` is
// only a path at first: a test or the download itself has to create it.
class PackageDownload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The suite owns this raw pointer until TearDownTestSuite() deletes it.
        service_ = std::make_unique<test::LocalService>(test::singleProcessArguments()).release();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override { service_->clearHooks(); }

    static QUrl url(const std::string& path) {
        return QUrl(QString::fromStdString("https://" + service_->bootstrapHost() + path));
    }

    // Filled by download(): the first two from the manager's signals, `deleted` from the manager
    // being gone before the wait ran out.
    struct End {
        bool finished = false;
        bool failed = false;
        bool deleted = false;
    };
    // Downloads `path` with the signed size `size` into the test's folder.
    End download(const std::string& path, qint64 size, bool showWindow = false) {
        // Nothing here deletes the manager. It has to delete itself once the download has ended,
        // well or badly, and the wait below relies on that.
        auto* manager =
            new DownloadManager(url(path), size, PackageFolder(QString::fromStdString(folder_.string())));
        QPointer<DownloadManager> alive(manager);
        // The lambdas share ownership of the result, so a signal that came after a timed-out wait
        // would still write to living memory.
        auto end = std::make_shared<End>();
        QObject::connect(manager, &DownloadManager::downloadFinishedSignal, [end] { end->finished = true; });
        QObject::connect(manager, &DownloadManager::downloadErrorSignal, [end] { end->failed = true; });
        manager->start(showWindow);
        if (showWindow) {
            EXPECT_TRUE(manager->isVisible());
        }
        // Waits for the deletion and not for a signal, so that no further signal of this manager
        // can follow when the result is read.
        EXPECT_TRUE(test::runEventsUntil([&] { return alive.isNull(); }));
        end->deleted = alive.isNull();
        return *end;
    }

    static test::LocalService* service_;
    // Read when the fixture is constructed, which works because SetUpTestSuite() has created the
    // service before the first test object.
    test::ScopedEnvironment trust_{{{"NIMBORA_CA_BUNDLE", service_->caPath().string()}}};
    test::TempDir root_{"package-download"};
    fs::path folder_ = root_ / "cache" / "nimbora" / "update";
};

test::LocalService* PackageDownload::service_ = nullptr;

// The name in the address, Nimbora-7.2.0.deb, has no say in the name on disk. None of the folders
// under the temporary root exist beforehand, so the download has to make them, the last one with
// mode 0700.
TEST_F(PackageDownload, SignedBytesReachThePackageFolderUnderTheFixedName) {
    const std::string bytes = test::packageTestBytes(300000, 1);
    service_->putFile("/dl/Nimbora-7.2.0.deb", bytes);

    const End end = download("/dl/Nimbora-7.2.0.deb", qint64(bytes.size()), true);

    EXPECT_TRUE(end.finished);
    EXPECT_FALSE(end.failed);
    EXPECT_EQ(test::readPackageTestFile(folder_ / "NimboraUpdate.deb"), bytes);
    EXPECT_EQ(test::packageTestListing(folder_), std::vector<std::string>{"NimboraUpdate.deb"});
    struct stat status {};
    ASSERT_EQ(::lstat(folder_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// Every failed download leaves nothing behind: no package, no temporary file; an older package is
// not touched by a failed one.
TEST_F(PackageDownload, FailedDownloadsLeaveNoFile) {
    const std::string bytes = test::packageTestBytes(200000, 2);
    service_->putFile("/dl/pkg.deb", bytes);
    // `signedSize` is what the manager is told to expect, and `bend` changes the service's answer
    // just before the download.
    struct Case {
        const char* name;
        std::string path;
        qint64 signedSize;
        std::function<void()> bend;
    };
    // The package has 200000 bytes: signed as 199999 the answer runs one byte over, signed as
    // 200001 it ends one byte short. Both must fail although the transfer itself goes well.
    const std::vector<Case> cases = {
        {"beyond the signed size", "/dl/pkg.deb", qint64(bytes.size()) - 1, [] {}},
        {"fewer bytes than signed", "/dl/pkg.deb", qint64(bytes.size()) + 1, [] {}},
        {"404", "/dl/absent.deb", qint64(bytes.size()), [] {}},
        {"cut after 5000 bytes", "/dl/pkg.deb", qint64(bytes.size()),
         [] { service_->httpRoute("/dl/pkg.deb", 200, "", 5000); }},
        {"a redirect", "/dl/pkg.deb", qint64(bytes.size()),
         [] { service_->httpRoute("/dl/pkg.deb", 302, "/dl/pkg.deb"); }},
        {"a server error", "/dl/pkg.deb", qint64(bytes.size()),
         [] { service_->httpRoute("/dl/pkg.deb", 500); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the route of the row before, as most rows use the same path.
        service_->clearHooks();
        c.bend();
        fs::remove_all(folder_);
        const End end = download(c.path, c.signedSize);
        EXPECT_TRUE(end.failed);
        EXPECT_FALSE(end.finished);
        // The listing is also empty when the folder does not exist, so a failure before the folder
        // was made passes as well.
        EXPECT_TRUE(test::packageTestListing(folder_).empty());
    }
    // With an older package in place.
    service_->clearHooks();
    // The write does not create folders, so it relies on the one left by the last download in the
    // loop.
    test::writePackageTestFile(folder_ / "NimboraUpdate.deb", "older");
    EXPECT_TRUE(download("/dl/pkg.deb", qint64(bytes.size()) - 1).failed);
    EXPECT_EQ(test::readPackageTestFile(folder_ / "NimboraUpdate.deb"), "older");
    EXPECT_EQ(test::packageTestListing(folder_).size(), 1u);
}

TEST_F(PackageDownload, AnAddressThatIsNotHttpsFetchesNothing) {
    // The id of the last request so far; finding it unchanged at the end shows that no request
    // reached the service.
    const int before = service_->lastHttpRequestId();
    auto* manager = new DownloadManager(
        QUrl(QString::fromStdString("http://" + service_->bootstrapHost() + "/dl/pkg.deb")), 10,
        PackageFolder(QString::fromStdString(folder_.string())));
    QPointer<DownloadManager> alive(manager);
    bool failed = false;
    QObject::connect(manager, &DownloadManager::downloadErrorSignal, [&] { failed = true; });
    manager->start(false);
    EXPECT_FALSE(failed) << "reported from the event loop, after the caller's connections";
    // The manager deletes itself on this path too, although no transfer was ever begun.
    EXPECT_TRUE(test::runEventsUntil([&] { return alive.isNull(); }));
    EXPECT_TRUE(failed);
    EXPECT_EQ(service_->lastHttpRequestId(), before);
}

TEST_F(PackageDownload, AFolderThatIsNotPrivateGetsNoDownload) {
    const std::string bytes = test::packageTestBytes(1000, 3);
    service_->putFile("/dl/small.deb", bytes);
    // The folder exists before the download, with a mode that lets others read it, and the
    // download must fail instead of using it.
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0755);
    EXPECT_TRUE(download("/dl/small.deb", qint64(bytes.size())).failed);
    EXPECT_TRUE(test::packageTestListing(folder_).empty());

    fs::remove_all(folder_);
    test::makePackageTestFolder(root_ / "elsewhere");
    // Here the folder behind the link is private, so the link is the reason to refuse. A download
    // that followed it would show up in `elsewhere`.
    fs::create_directory_symlink(root_ / "elsewhere", folder_);
    EXPECT_TRUE(download("/dl/small.deb", qint64(bytes.size())).failed);
    EXPECT_TRUE(test::packageTestListing(root_ / "elsewhere").empty());
}

TEST_F(PackageDownload, RatesAndTheBusyBar) {
    struct Case {
        double rate;
        const char* shown;
    };
    // The unit is chosen before rounding: 1048575 is still below 1048576, so it is divided by 1024
    // to 1023.999 and shown as "1024.0 kB/s" and not as "1.0 MB/s".
    for (const Case& c : {Case{0, "0.0 bytes/sec"}, Case{1023.9, "1023.9 bytes/sec"}, Case{1024, "1.0 kB/s"},
                          Case{12.5 * 1024, "12.5 kB/s"}, Case{1048575, "1024.0 kB/s"},
                          Case{1048576, "1.0 MB/s"}, Case{3.3 * 1048576, "3.3 MB/s"}}) {
        EXPECT_EQ(DownloadManager::formatRate(c.rate), QString::fromLatin1(c.shown)) << c.rate;
    }

    // On the stack and never started, so it does not come to delete itself. The widgets are looked
    // up by object name, which ties this test to those names.
    DownloadManager manager(url("/dl/none"), 100, PackageFolder(QString::fromStdString(folder_.string())));
    auto* bar = manager.findChild<QProgressBar*>("downloadProgressBar");
    auto* status = manager.findChild<QLabel*>("statusLabel");
    ASSERT_TRUE(bar && status);
    EXPECT_EQ(manager.windowTitle(), "Nimbora Updater");
    EXPECT_EQ(manager.size(), QSize(400, 90));
    EXPECT_EQ(bar->minimum(), 0);
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator instead of a
    // percentage.
    EXPECT_EQ(bar->maximum(), 0) << "busy until the first progress report";
    EXPECT_EQ(status->text(), "0 bytes/sec");

    manager.downloadProgress(0, -1);
    EXPECT_EQ(bar->maximum(), 0) << "an unknown total keeps it busy";
    manager.downloadProgress(40, 100);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 40);
    // The rate depends on how much time has passed, so only its unit can be checked.
    EXPECT_TRUE(status->text().endsWith(" bytes/sec") || status->text().endsWith(" kB/s"));
    // The cast comes before the shift because 3 << 30 does not fit an int. The bar takes ints, so
    // the bytes are divided by 1024: 3 << 30 becomes 3 << 20, or 3145728.
    manager.downloadProgress(qint64(3) << 30, qint64(4) << 30);
    EXPECT_EQ(bar->maximum(), 4 << 20) << "packages beyond 2 GiB count in KiB";
    EXPECT_EQ(bar->value(), 3 << 20);
}

// The digest of packages on both sides of the block-size switch, as md5sum computes it.
TEST_F(PackageDownload, Md5AsMd5sumOnBothSidesOfTheBlockSizeSwitch) {
    fs::create_directories(root_ / "files");
    // 1048576 and 1048577 lie directly on either side of the switch, 3000000 takes more than one
    // block, and 0 must give the digest of empty input and not an empty string.
    for (std::size_t size :
         {std::size_t(0), std::size_t(1048576), std::size_t(1048577), std::size_t(3000000)}) {
        SCOPED_TRACE(size);
        const fs::path file = root_ / "files" / ("p" + std::to_string(size));
        test::writePackageTestFile(file, test::packageTestBytes(size, unsigned(size)));
        test::ChildProcess md5sum({"md5sum", file.string()});
        const std::optional<std::string> line = md5sum.readLine(std::chrono::seconds(30));
        ASSERT_TRUE(line);
        // md5sum prints the 32 hex digits first and the file name after them, so only the start of
        // the line is compared.
        EXPECT_EQ(computePackageMd5(QString::fromStdString(file.string())).toStdString(),
                  line->substr(0, 32));
    }
    // An empty result means the file could not be read, which keeps it apart from an empty file.
    EXPECT_TRUE(computePackageMd5(QString::fromStdString((root_ / "files" / "absent").string())).isEmpty());
}

// Each refusal changes one fact: a digest in capitals has the same value but other text, and the
// size is 5001 for 5000 bytes.
TEST_F(PackageDownload, SignedComparisonIsExact) {
    const std::string bytes = test::packageTestBytes(5000, 4);
    const PackageDigests digests{qint64(bytes.size()),
                                 test::packageTestDigest(bytes, QCryptographicHash::Md5),
                                 test::packageTestDigest(bytes, QCryptographicHash::Sha256)};
    QString problem;
    EXPECT_TRUE(matchesSigned(digests, digests.size, digests.md5, digests.sha256, &problem));
    EXPECT_FALSE(matchesSigned(digests, digests.size, digests.md5.toUpper(), digests.sha256, &problem));
    EXPECT_FALSE(matchesSigned(digests, digests.size, digests.md5, digests.sha256.toUpper(), &problem));
    EXPECT_FALSE(matchesSigned(digests, digests.size + 1, digests.md5, digests.sha256, &problem));
    EXPECT_FALSE(problem.isEmpty());
}

}  // namespace
}  // namespace nimbora
