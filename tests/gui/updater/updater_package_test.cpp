// The updater's package steps over the local service's HTTPS, from a signed feed's offer on: the
// download (with its window in an explicit check), the check of the package against the record,
// the retry question, a package downloaded before, and the hand-over to the installer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <memory>

#include "gui/updater/DownloadManager.h"
#include "gui/updater/NimboraUpdater.h"
#include "gui/updater/NimboraUpdaterViewer.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/gui/updater/PackageTestSupport.h"
#include "tests/gui/updater/UpdateFeedSupport.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LocalService.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;

// An installer that hashes the copy it gets.
class PackageRecordingInstaller : public Installer {
  public:
    explicit PackageRecordingInstaller(bool starts) : starts_(starts) {}
    // Keeps the digest rather than the path, so a test can compare it however long the copy itself
    // lives. A copy that cannot be read is recorded as an empty string, so the list still has one
    // entry for each call, including the calls that refuse to start. `problem` is written only on
    // a refusal and must then be non-null.
    bool start(const QString& packageCopy, QString* problem) override {
        const std::optional<std::string> bytes = test::readPackageTestFile(packageCopy.toStdString());
        sha256.push_back(bytes ? test::packageTestDigest(*bytes, QCryptographicHash::Sha256) : QString());
        if (!starts_) *problem = QStringLiteral("no installer here");
        return starts_;
    }
    std::vector<QString> sha256;

  private:
    bool starts_;
};

// The facts the signed record states about the package.
struct PackageRecord {
    // The digests go into the feed exactly as they stand here; the retry test relies on this when
    // it states the MD5 in capitals.
    std::string md5;
    std::string sha256;
    qint64 size = 0;
};

// One local service is shared by the whole suite, while the folder, signing key, prompts and
// updater belong to a single test. A test first puts a package and a signed offer on the service,
// then calls check(), which builds the updater and returns once the offer is known.
class UpdaterPackage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The suite owns this raw pointer and deletes it in TearDownTestSuite. It has to be set
        // before any fixture object is built, because the initializer of trust_ already
        // dereferences it.
        service_ = std::make_unique<test::LocalService>(test::singleProcessArguments()).release();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override { service_->clearHooks(); }
    void TearDown() override {
        // The updater goes first, while the context, core and prompts it was built with are still
        // alive. The windows left over are then deleted, so that they cannot be counted by a later
        // test. topLevelWidgets() returns a list of its own, so deleting a window does not disturb
        // the loop.
        updater_.reset();
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<NimboraUpdaterViewer*>(window) || qobject_cast<DownloadManager*>(window))
                delete window;
        }
    }

    // `path` must begin with a slash, since it follows the host directly.
    static std::string address(const std::string& path) {
        return "https://" + service_->bootstrapHost() + path;
    }
    // Gives the true record of `bytes`. Tests that need a mismatch serve other bytes or change one
    // field of the result.
    static PackageRecord recordOf(const std::string& bytes) {
        return {test::packageTestDigest(bytes, QCryptographicHash::Md5).toStdString(),
                test::packageTestDigest(bytes, QCryptographicHash::Sha256).toStdString(),
                qint64(bytes.size())};
    }

    // Serves a signed feed that offers the package at `packagePath` as `record` states it.
    void serveOffer(const std::string& packagePath, const PackageRecord& record) {
        // The text is built once because the signature covers these exact bytes: the same string
        // must be both signed and served.
        const std::string feed =
            "<?xml version=\"1.0\"?>\n<updates><Nimbora><title>Nimbora 999</title><version>999.0.0</version>"
            "<pubDate>Thu, 17 Dec 2026</pubDate><platform>linux</platform><releaseNotesLink>" +
            address("/feed/notes.html") + "</releaseNotesLink><downloadLink>" + address(packagePath) +
            "</downloadLink><md5Sum>" + record.md5 + "</md5Sum><sha256>" + record.sha256 + "</sha256><size>" +
            std::to_string(record.size) + "</size></Nimbora></updates>\n";
        service_->putFile("/feed/update.xml", feed);
        service_->putFile("/feed/update.xml.sig", signer_.sign(feed));
        service_->putFile("/feed/notes.html", "Notes.");
    }

    // Checks the feed (explicitly or not) until the offer is there.
    NimboraUpdater& check(bool explicitCheck, bool installerStarts = true) {
        auto installer = std::make_unique<PackageRecordingInstaller>(installerStarts);
        // The updater takes ownership of the installer in the move below, so this pointer is only
        // a view. It is valid until updater_ is reset or replaced.
        installer_ = installer.get();
        UpdateSettings settings;
        settings.feedAddress = QUrl(QString::fromStdString(address("/feed/update.xml")));
        settings.publicKey = signer_.publicKey();
        settings.packageFolder = QString::fromStdString(folder_.string());
        updater_ = std::make_unique<NimboraUpdater>(context_, std::move(installer), settings);
        // Both counters are connected before the check starts, so the first signal is counted as
        // well. They add up over several checks unless a test sets them back to zero.
        QObject::connect(updater_.get(), &UpdaterApi::updateAvailableSignal, [this] { ++available_; });
        QObject::connect(updater_.get(), &UpdaterApi::installUpdateSignal, [this] { ++install_; });
        updater_->startListeningForUpdates(explicitCheck, NimboraUpdater::kDefaultIntervalMs);
        // Waits for the offer only, not for a package. After a periodic check the download may
        // still be under way when this returns, so the tests wait for its outcome themselves.
        EXPECT_TRUE(test::runEventsUntil([&] { return updater_->offeredUpdate() != nullptr; }));
        return *updater_;
    }

    // The GETs of `path` since request `since`.
    static int requestsOf(const std::string& path, int since) {
        // The service's log runs on through the suite, so a count needs a starting point: the
        // callers take lastHttpRequestId() just before the step they measure. Each matching path
        // adds 1, the others 0.
        int count = 0;
        for (const test::HttpRequestSeen& request : service_->httpLog(since)) count += request.path == path;
        return count;
    }
    static int visibleDownloadWindows() {
        int count = 0;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            // A window that exists but is hidden does not count. PeriodicFailureAsksNothing looks
            // for existing windows instead, because a periodic download has one that is never
            // shown.
            count += qobject_cast<DownloadManager*>(window) && window->isVisible();
        }
        return count;
    }
    // The package is stored under this fixed name whatever the link calls it: /dl/quiet.deb also
    // ends up as NimboraUpdate.deb.
    bool packageIsThere() const { return fs::exists(folder_ / "NimboraUpdate.deb"); }

    static test::LocalService* service_;
    test::ScopedEnvironment trust_{{{"NIMBORA_CA_BUNDLE", service_->caPath().string()}}};
    test::TempDir root_{"updater-package"};
    // Only the path is set here; the folder is not created. Tests that start with earlier files
    // make it themselves, and the last test checks that it still does not exist.
    fs::path folder_ = root_ / "cache" / "nimbora" / "update";
    test::TestFeedKey signer_;
    test::FakeCore core_;
    test::ScriptedPrompts prompts_;
    // Declared after core_ and prompts_, which it refers to, and before updater_, which is built
    // from it. Members are destroyed in reverse order, so this order must be kept. The last
    // argument ignores the address it is given, so no browser opens.
    ShellContext context_{core_, prompts_, CommandContext{&core_, QString()}, [](const QUrl&) {}};
    std::unique_ptr<NimboraUpdater> updater_;
    PackageRecordingInstaller* installer_ = nullptr;
    int available_ = 0;
    int install_ = 0;
};

test::LocalService* UpdaterPackage::service_ = nullptr;

// An explicit check: the user accepted before the download, so a matching package goes straight to
// the installer request; the hand-over then gives the installer a copy with the signed SHA-256.
TEST_F(UpdaterPackage, ExplicitMatchingPackageIsHandedOver) {
    const std::string bytes = test::packageTestBytes(400000, 11);
    service_->putFile("/dl/pkg.deb", bytes);
    serveOffer("/dl/pkg.deb", recordOf(bytes));
    NimboraUpdater& updater = check(true);
    // The offer in the feed gives the first signal. The downloaded and checked package gives the
    // second, which is why the count below is 2.
    EXPECT_EQ(available_, 1);

    updater.downloadUpdate();  // the viewer's "Update!"
    EXPECT_EQ(visibleDownloadWindows(), 1);
    ASSERT_TRUE(test::runEventsUntil([&] { return install_ > 0; }));
    EXPECT_EQ(install_, 1);
    EXPECT_EQ(available_, 2);
    EXPECT_EQ(visibleDownloadWindows(), 0);
    EXPECT_TRUE(prompts_.messages().isEmpty());

    QString problem;
    // The calls follow the order of a real hand-over: the package is checked against the record
    // first, and then the installer gets its copy.
    ASSERT_TRUE(updater.checkPackage(&problem)) << problem.toStdString();
    ASSERT_TRUE(updater.startInstaller(&problem)) << problem.toStdString();
    ASSERT_EQ(installer_->sha256.size(), 1u);
    EXPECT_EQ(installer_->sha256[0].toStdString(), recordOf(bytes).sha256);
}

// A periodic check downloads without a window and offers the checked package (in a viewer, where
// the user decides).
TEST_F(UpdaterPackage, PeriodicMatchingPackageIsOfferedInAViewer) {
    const std::string bytes = test::packageTestBytes(50000, 12);
    service_->putFile("/dl/quiet.deb", bytes);
    serveOffer("/dl/quiet.deb", recordOf(bytes));
    check(false);
    EXPECT_EQ(visibleDownloadWindows(), 0);
    // Unlike in an explicit check, the offer in the feed gives no signal of its own here. The only
    // one comes with the checked package, so the count is 1 and not 2.
    ASSERT_TRUE(test::runEventsUntil([&] { return available_ > 0; }));
    EXPECT_EQ(install_, 0);
    EXPECT_EQ(available_, 1);
    EXPECT_TRUE(packageIsThere());
}

// Packages that do not match, or downloads that fail: the package is deleted and never offered; in
// an explicit check the user is asked whether to try again, and Yes starts a whole new download.
TEST_F(UpdaterPackage, BadPackagesAreDeletedAndTheUserMayRetry) {
    const std::string bytes = test::packageTestBytes(120000, 13);
    // As long as `bytes`, so the size agrees with the record and only the digests can tell the two
    // apart.
    const std::string other = test::packageTestBytes(120000, 14);
    struct Case {
        const char* name;
        std::string served;  // the bytes at the link ("": none)
        PackageRecord record;
        // Runs after the package and the feed are in place, so it can change how the link answers.
        std::function<void()> bend;
        bool secondSucceeds;  // the retry gets the matching package
    };
    PackageRecord capitals = recordOf(bytes);
    // The cast matters because std::toupper is undefined for negative values other than EOF, and
    // char may be signed.
    for (char& c : capitals.md5) c = char(std::toupper(static_cast<unsigned char>(c)));
    PackageRecord smaller = recordOf(bytes);
    // The record now states 119999 bytes while 120000 are served; the digests still match, so the
    // size alone must lead to the refusal.
    smaller.size -= 1;
    const std::vector<Case> cases = {
        {"other bytes", other, recordOf(bytes), [] {}, false},
        {"md5Sum in capitals", bytes, capitals, [] {}, false},
        {"beyond the signed size", bytes, smaller, [] {}, false},
        {"404", "", recordOf(bytes), [] {}, false},
        {"cut", bytes, recordOf(bytes), [] { service_->httpRoute("/dl/bad.deb", 200, "", 1000); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the hooks, folder and counters of the case before are
        // cleared here. The prompts are not, hence questionsBefore below.
        service_->clearHooks();
        fs::remove_all(folder_);
        available_ = install_ = 0;
        // Nothing is ever put at /dl/absent.deb, so the service has no file to give for it.
        const std::string path = c.served.empty() ? "/dl/absent.deb" : "/dl/bad.deb";
        if (!c.served.empty()) service_->putFile(path, c.served);
        serveOffer(path, c.record);
        c.bend();
        NimboraUpdater& updater = check(true);
        const int since = service_->lastHttpRequestId();
        // Yes answers the question after the first failure. If the second download fails too, No
        // ends the attempts. When the second succeeds, no further answer may be queued, because
        // ScriptedPrompts fails a test that leaves one unused.
        prompts_.answer(QMessageBox::Yes);
        if (!c.secondSucceeds) prompts_.answer(QMessageBox::No);
        const int questionsBefore = int(prompts_.messages().size());

        updater.downloadUpdate();
        const int questions = c.secondSucceeds ? 1 : 2;
        // The question comes before the second download has finished, so in the case that succeeds
        // the wait also needs the installer request.
        ASSERT_TRUE(test::runEventsUntil([&] {
            return int(prompts_.messages().size()) - questionsBefore == questions &&
                   (!c.secondSucceeds || install_);
        }));
        const MessageRequest& question = prompts_.messages().back();
        EXPECT_EQ(question.icon, QMessageBox::Information);
        EXPECT_EQ(question.text, "Downloading update failed! Would you like to try again?");
        EXPECT_TRUE(question.informativeText.startsWith("If this problem persists, please visit https://"));
        EXPECT_TRUE(question.informativeText.endsWith("/downloads and download the newest installer."));
        EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(question.defaultButton, QMessageBox::Yes);
        EXPECT_EQ(requestsOf(path, since), 2) << "Yes: a second, whole download";
        EXPECT_EQ(install_, c.secondSucceeds ? 1 : 0);
        EXPECT_EQ(packageIsThere(), c.secondSucceeds);
        if (!c.secondSucceeds) {
            // The whole folder must be empty, so a partial download left under another name fails
            // the test as well.
            EXPECT_EQ(test::packageTestListing(folder_), std::vector<std::string>{});
            QString problem;
            EXPECT_FALSE(updater.checkPackage(&problem));
            EXPECT_FALSE(updater.startInstaller(&problem));
            EXPECT_TRUE(installer_->sha256.empty());
        }
        // Ends this updater before the next case removes its folder. installer_ must not be used
        // again until check() sets it anew.
        updater_.reset();
    }
}

TEST_F(UpdaterPackage, PeriodicFailureAsksNothing) {
    const std::string bytes = test::packageTestBytes(30000, 15);
    service_->putFile("/dl/other.deb", test::packageTestBytes(30000, 16));
    serveOffer("/dl/other.deb", recordOf(bytes));
    const int since = service_->lastHttpRequestId();
    check(false);
    ASSERT_TRUE(test::runEventsUntil([&] { return requestsOf("/dl/other.deb", since) == 1; }));
    // The download window exists unseen while the periodic download lasts, and its disappearance
    // marks the end. Without this wait the checks below could pass merely because the package had
    // not been judged yet.
    EXPECT_TRUE(test::runEventsUntil([] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<DownloadManager*>(window)) return false;
        }
        return true;
    }));
    EXPECT_FALSE(packageIsThere());
    EXPECT_EQ(available_, 0);
    EXPECT_TRUE(prompts_.messages().isEmpty());
}

// A matching package of an earlier download is offered at once, without fetching it again; what
// else earlier runs left goes.
TEST_F(UpdaterPackage, PackageDownloadedBeforeIsOfferedWithoutARequest) {
    const std::string bytes = test::packageTestBytes(70000, 17);
    service_->putFile("/dl/before.deb", bytes);
    serveOffer("/dl/before.deb", recordOf(bytes));
    test::makePackageTestFolder(folder_);
    test::writePackageTestFile(folder_ / "NimboraUpdate.deb", bytes);
    // What an earlier run left: a cut download and the installer's copy.
    test::writePackageTestFile(folder_ / "download-abc.part", "cut");
    test::writePackageTestFile(folder_ / "install-abc.deb", bytes);
    test::writePackageTestFile(folder_ / "notes.txt", "not ours to remove");
    const int since = service_->lastHttpRequestId();
    check(true);
    // The clearing up is done by the time the offer is known. It removes the partial download and
    // the installer's copy but leaves a file with a foreign name alone.
    EXPECT_EQ(test::packageTestListing(folder_),
              (std::vector<std::string>{"NimboraUpdate.deb", "notes.txt"}));
    ASSERT_TRUE(test::runEventsUntil([&] { return available_ > 0; }));
    EXPECT_EQ(install_, 0) << "offered in a viewer: the user has not accepted yet";
    // The condition never holds, so this simply runs the event loop for half a second, which gives
    // an unwanted download time to show up in the log.
    test::runEventsUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(requestsOf("/dl/before.deb", since), 0);
    EXPECT_EQ(requestsOf("/feed/update.xml", since), 1);
}

TEST_F(UpdaterPackage, AnInstallerThatCannotStartDeletesThePackage) {
    const std::string bytes = test::packageTestBytes(20000, 18);
    // No file is put at this link; the package comes only from the folder filled below.
    serveOffer("/dl/x.deb", recordOf(bytes));
    test::makePackageTestFolder(folder_);
    test::writePackageTestFile(folder_ / "NimboraUpdate.deb", bytes);
    NimboraUpdater& updater = check(false, false);
    QString problem;
    ASSERT_TRUE(updater.checkPackage(&problem)) << problem.toStdString();
    EXPECT_FALSE(updater.startInstaller(&problem));
    EXPECT_EQ(problem, "no installer here");
    // The installer did get a readable copy before it refused, and afterwards both that copy and
    // the package are gone.
    EXPECT_EQ(installer_->sha256.size(), 1u);
    EXPECT_TRUE(test::packageTestListing(folder_).empty());
}

TEST_F(UpdaterPackage, NothingToHandOverWithoutAnOffer) {
    UpdateSettings settings;
    settings.packageFolder = QString::fromStdString(folder_.string());
    // A local updater that never starts listening, so there is no offer. Each step must then
    // refuse or do nothing, and downloadUpdate() must not even create the folder.
    NimboraUpdater updater(context_, std::make_unique<PackageRecordingInstaller>(true), settings);
    QString problem;
    EXPECT_FALSE(updater.checkPackage(&problem));
    EXPECT_FALSE(problem.isEmpty());
    EXPECT_FALSE(updater.startInstaller(&problem));
    updater.downloadUpdate();
    EXPECT_FALSE(fs::exists(folder_));
}

}  // namespace
}  // namespace nimbora
