// The update check over the local service's HTTPS: the signed feed and what each kind of check does
// with it, the feeds that are no feed, the redirects and the check timer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gui/shell/BuildVersion.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/ShellParts.h"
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
#include "tests/support/service/LogCapture.h"

namespace nimbora {
namespace {

using test::TestFeedRecord;

// A check is two local TLS round trips: well under a second, also under the sanitizers.
constexpr int kFeedCheckWaitMs = 30000;

// Looks for `text` anywhere within a captured line, so the lines may carry a prefix. The lines are
// kept in a local vector because begin() and end() must belong to the same one.
bool feedLogHas(const test::LogCapture& log, const std::string& text) {
    const std::vector<std::string> lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Finds the viewers through the application's top-level widgets, whichever updater opened them.
// One that is closed but not yet deleted is not visible and does not count.
std::vector<NimboraUpdaterViewer*> openUpdateViewers() {
    std::vector<NimboraUpdaterViewer*> viewers;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* viewer = qobject_cast<NimboraUpdaterViewer*>(widget); viewer && viewer->isVisible()) {
            viewers.push_back(viewer);
        }
    }
    return viewers;
}

// Each test puts a feed and its signature on the shared service, lets an updater of its own read
// them, and judges the outcome by the updater's signals, the open viewers, the recorded prompts,
// the log and the service's request log. The updaters of one test share a package folder; those of
// different tests do not.
class UpdateFeedTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { service_ = new test::LocalService(test::singleProcessArguments()); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    UpdateFeedTest() {
        service_->clearHooks();
        // The ignored version is a stored setting that outlives an updater, so it is removed both
        // before and after a test.
        GuiSettings::remove(NimboraConstants::kIgnoredVersion);
        // Each test its own feed path, so that no request of another test can answer it.
        static int testNumber = 0;
        // The first test gets /updates/t1/feed.xml and /updates/t1/NimboraUpdate-9.deb, the second
        // the same names under t2.
        const std::string folder = "/updates/t" + std::to_string(++testNumber);
        feedPath_ = folder + "/feed.xml";
        packagePath_ = folder + "/NimboraUpdate-9.deb";
        service_->putFile(packagePath_, package_);
    }
    ~UpdateFeedTest() override {
        // The loop runs over a returned copy of the list, so closing a viewer cannot disturb it.
        // The members the viewers may depend on are still alive here, as they are destroyed after
        // this body.
        for (NimboraUpdaterViewer* viewer : openUpdateViewers()) {
            viewer->close();
        }
        GuiSettings::remove(NimboraConstants::kIgnoredVersion);
    }

    std::string base() const { return "https://" + service_->bootstrapHost(); }
    QUrl url(const std::string& path) const { return QUrl(QString::fromStdString(base() + path)); }

    // A record of a release newer than the running program, with links to the local service and
    // the signed facts of the package served there.
    TestFeedRecord newerRecord() const {
        // The version stays the default 9.0.0.1. Tests of bad feeds start from this record and
        // spoil one part, so the rest cannot be the cause of a refusal.
        TestFeedRecord record;
        record.releaseNotesLink = base() + "/updates/notes.html";
        record.downloadLink = base() + packagePath_;
        record.md5Sum = test::packageTestDigest(package_, QCryptographicHash::Md5).toStdString();
        record.sha256 = test::packageTestDigest(package_, QCryptographicHash::Sha256).toStdString();
        record.size = std::to_string(package_.size());
        return record;
    }

    // Serves `feed` at `path` with a signature of `key` (none when `key` is null).
    void serveFeed(const std::string& path, const std::string& feed, const test::TestFeedKey* key) {
        service_->putFile(path, feed);
        if (key) {
            service_->putFile(path + ".sig", key->sign(feed));
        }
    }
    void serveFeed(const std::string& feed) { serveFeed(feedPath_, feed, &key_); }

    // Every updater made here gets the same package folder, so a second one in the same test finds
    // what the first has downloaded. `context_` is handed over from the fixture, so the updaters
    // must not outlive it.
    std::unique_ptr<NimboraUpdater> makeUpdater(QByteArray publicKey) {
        UpdateSettings settings;
        settings.feedAddress = url(feedPath_);
        settings.publicKey = std::move(publicKey);
        settings.packageFolder = QString::fromStdString((folders_ / "update").string());
        return std::make_unique<NimboraUpdater>(context_, nullptr, settings);
    }
    std::unique_ptr<NimboraUpdater> makeUpdater() { return makeUpdater(key_.publicKey()); }

    // Covers only the reading of the feed. A package download begun by the check may still be
    // running afterwards, so a test that needs its result has to wait for the viewer or a signal.
    // It returns at once when no check is running.
    static void waitForCheck(NimboraUpdater& updater) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !updater.isChecking(); }, kFeedCheckWaitMs));
    }
    // `count` is the number of viewers open in total, not of new ones. After a timeout the result
    // is null, so callers test it before use.
    static NimboraUpdaterViewer* waitForViewer(std::size_t count = 1) {
        EXPECT_TRUE(test::runEventsUntil([&] { return openUpdateViewers().size() >= count; },
                                         std::chrono::milliseconds(kFeedCheckWaitMs)));
        const std::vector<NimboraUpdaterViewer*> viewers = openUpdateViewers();
        return viewers.size() >= count ? viewers.back() : nullptr;
    }

    // The paths the service was asked for since `since`.
    static std::vector<std::string> pathsAsked(int since) {
        std::vector<std::string> paths;
        // The answer is kept whole while its entries are read.
        const nlohmann::json answer = service_->admin({{"cmd", "http-log"}, {"since", since}});
        for (const nlohmann::json& request : answer.at("requests")) {
            paths.push_back(request.at("path").get<std::string>());
        }
        return paths;
    }

    static inline test::LocalService* service_ = nullptr;
    // The order of declaration matters here: `environment_` reads from the running service, and
    // `context_` is built from `core_` and `prompts_`, so both must come before it.
    test::TempDir folders_{"update-feed"};
    test::ScopedEnvironment environment_{{{"NIMBORA_CA_BUNDLE", service_->caPath().string()}}};
    test::TestFeedKey key_;
    test::FakeCore core_;
    test::ScriptedPrompts prompts_;
    std::vector<QUrl> openedUrls_;
    ShellContext context_{core_, prompts_, CommandContext{&core_, QString()},
                          [this](const QUrl& url) { openedUrls_.push_back(url); }};
    std::string feedPath_;
    std::string packagePath_;
    const std::string package_ = test::packageTestBytes(5000, 7);
};

// A periodic check goes from feed to silent download to offer, and the viewer opens only when the
// package is there. Accepting then leads straight to the install signal.
TEST_F(UpdateFeedTest, APeriodicCheckDownloadsANewerReleaseSilentlyAndOffersItOnceChecked) {
    serveFeed(newerRecord().feed());
    const auto updater = makeUpdater();
    // The spies must exist before the check starts, since they count only what is emitted after
    // their construction.
    QSignalSpy downloads(updater.get(), &NimboraUpdater::downloadUpdateSignal);
    QSignalSpy available(updater.get(), &NimboraUpdater::updateAvailableSignal);
    QSignalSpy unavailable(updater.get(), &NimboraUpdater::updateUnavailableSignal);
    QSignalSpy installs(updater.get(), &NimboraUpdater::installUpdateSignal);

    updater->startListeningForUpdates(false, NimboraUpdater::kDefaultIntervalMs);
    waitForCheck(*updater);
    EXPECT_EQ(downloads.count(), 1);
    // The offer is already set when the feed has been read, before the package has arrived.
    ASSERT_NE(updater->offeredUpdate(), nullptr);
    EXPECT_EQ(updater->offeredVersion(), "9.0.0.1");
    EXPECT_EQ(updater->offeredUpdate()->size, qint64(package_.size()));
    // The periodic checks go on after a feed was read.
    EXPECT_TRUE(updater->isCheckTimerActive());

    NimboraUpdaterViewer* viewer = waitForViewer();
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(available.count(), 1);
    EXPECT_EQ(installs.count(), 0);
    // Looks only for a visible window, as the download manager is itself a widget and may exist
    // hidden.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(qobject_cast<DownloadManager*>(widget) && widget->isVisible()) << "a download window";
    }
    // The service offers it as NimboraUpdate-9.deb, yet it is stored under the fixed name.
    EXPECT_EQ(test::readPackageTestFile(folders_ / "update" / "NimboraUpdate.deb"), package_);

    // Stands for the user accepting the offer. No events are run before the next line, so the
    // install signal has to come from within this call.
    emit viewer->acceptUpdateSignal();
    EXPECT_EQ(installs.count(), 1);
    EXPECT_EQ(unavailable.count(), 0);
    EXPECT_TRUE(prompts_.messages().isEmpty());
}

// An explicit check turns the order round: the offer comes first, with nothing downloaded, and
// accepting starts the download. Its end leads to the install signal without a second question.
TEST_F(UpdateFeedTest, AnExplicitCheckOffersANewerReleaseFirstAndDownloadsItInAWindowOnAccept) {
    serveFeed(newerRecord().feed());
    const auto updater = makeUpdater();
    QSignalSpy downloads(updater.get(), &NimboraUpdater::downloadUpdateSignal);
    QSignalSpy available(updater.get(), &NimboraUpdater::updateAvailableSignal);
    QSignalSpy installs(updater.get(), &NimboraUpdater::installUpdateSignal);

    updater->startListeningForUpdates(true, NimboraUpdater::kDefaultIntervalMs);
    waitForCheck(*updater);
    EXPECT_EQ(available.count(), 1);
    EXPECT_EQ(downloads.count(), 0);
    NimboraUpdaterViewer* viewer = waitForViewer();
    ASSERT_NE(viewer, nullptr);

    emit viewer->acceptUpdateSignal();
    EXPECT_EQ(downloads.count(), 1);
    // Read directly after accepting, without running events, so the window has to be shown at
    // once.
    bool windowShown = false;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        windowShown = windowShown || (qobject_cast<DownloadManager*>(widget) && widget->isVisible());
    }
    EXPECT_TRUE(windowShown);
    EXPECT_TRUE(test::runEventsUntil([&] { return installs.count() > 0; },
                                     std::chrono::milliseconds(kFeedCheckWaitMs)));
    EXPECT_EQ(installs.count(), 1);
    EXPECT_TRUE(prompts_.messages().isEmpty());
}

TEST_F(UpdateFeedTest, APackageDownloadedBeforeIsOfferedWithoutARequest) {
    serveFeed(newerRecord().feed());
    {
        const auto first = makeUpdater();
        QSignalSpy available(first.get(), &NimboraUpdater::updateAvailableSignal);
        first->startListeningForUpdates(false, NimboraUpdater::kDefaultIntervalMs);
        ASSERT_NE(waitForViewer(), nullptr);
    }
    ASSERT_TRUE(openUpdateViewers().empty());
    // Taken after the first updater is gone, so its requests for the feed and the package do not
    // appear in the list below.
    const int before = service_->lastHttpRequestId();
    const auto updater = makeUpdater();
    QSignalSpy downloads(updater.get(), &NimboraUpdater::downloadUpdateSignal);
    QSignalSpy available(updater.get(), &NimboraUpdater::updateAvailableSignal);

    updater->startListeningForUpdates(false, NimboraUpdater::kDefaultIntervalMs);
    waitForCheck(*updater);

    // No wait for a viewer is needed: with the package already in the folder, the offer is made
    // before the check ends.
    EXPECT_EQ(available.count(), 1);
    EXPECT_EQ(downloads.count(), 0);
    EXPECT_EQ(openUpdateViewers().size(), 1u);
    // Only the feed and its signature are asked for, in that order; the package's path would
    // appear here if it were fetched again.
    EXPECT_EQ(pathsAsked(before), (std::vector<std::string>{feedPath_, feedPath_ + ".sig"}));
}

// The first viewer stays open when the second check ends, so the wait is for one viewer in the
// first round and for two in the second.
TEST_F(UpdateFeedTest, ASecondExplicitCheckShowsASecondViewer) {
    serveFeed(newerRecord().feed());
    const auto updater = makeUpdater();
    QSignalSpy available(updater.get(), &NimboraUpdater::updateAvailableSignal);
    for (std::size_t check = 1; check <= 2; ++check) {
        updater->startListeningForUpdates(true, NimboraUpdater::kDefaultIntervalMs);
        waitForCheck(*updater);
        EXPECT_NE(waitForViewer(check), nullptr);
    }
    EXPECT_EQ(available.count(), 2);
    EXPECT_EQ(openUpdateViewers().size(), 2u);
}

TEST_F(UpdateFeedTest, AnExplicitCheckOfAReleaseNotNewerSaysSo) {
    TestFeedRecord record = newerRecord();
    record.version = "0.0.1";
    serveFeed(record.feed());
    const auto updater = makeUpdater();
    QSignalSpy unavailable(updater.get(), &NimboraUpdater::updateUnavailableSignal);
    // Queued before the check, because the message box is asked for while the check is being
    // completed.
    prompts_.answer(QMessageBox::Ok);

    updater->startListeningForUpdates(true, NimboraUpdater::kDefaultIntervalMs);
    waitForCheck(*updater);

    EXPECT_EQ(unavailable.count(), 1);
    ASSERT_EQ(prompts_.messages().size(), 1);
    const MessageRequest& box = prompts_.messages().front();
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.text, "You have the most current version of Nimbora!");
    EXPECT_EQ(box.informativeText, "Current version of nimbora is 0.0.1");
    EXPECT_EQ(updater->offeredUpdate(), nullptr);
}

// A periodic check that finds nothing to offer stays silent: even the signal for "no update" is
// left out, which an explicit check does emit.
TEST_F(UpdateFeedTest, APeriodicCheckOffersNeitherTheIgnoredVersionNorAnOlderOne) {
    struct Case {
        const char* name;
        std::string version;
        bool ignore;
    };
    // The ignored version is newer than the running one, so only the setting can hold it back. The
    // running version itself shows that an equal version is no update.
    const std::vector<Case> cases = {
        {"the ignored version", "9.0.0.1", true},
        {"an older version", "0.0.1", false},
        {"the running version", buildVersionString().toStdString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFeedRecord record = newerRecord();
        record.version = c.version;
        serveFeed(record.feed());
        if (c.ignore) {
            GuiSettings::writeText(NimboraConstants::kIgnoredVersion, QString::fromStdString(c.version));
        }
        const auto updater = makeUpdater();
        QSignalSpy downloads(updater.get(), &NimboraUpdater::downloadUpdateSignal);
        QSignalSpy available(updater.get(), &NimboraUpdater::updateAvailableSignal);
        QSignalSpy unavailable(updater.get(), &NimboraUpdater::updateUnavailableSignal);

        updater->startListeningForUpdates(false, NimboraUpdater::kDefaultIntervalMs);
        waitForCheck(*updater);

        // Counts cannot be negative, so a sum of 0 means that none of the three signals came.
        EXPECT_EQ(downloads.count() + available.count() + unavailable.count(), 0);
        EXPECT_EQ(updater->offeredUpdate(), nullptr);
        EXPECT_TRUE(updater->isCheckTimerActive());
        // Removed within the loop so that the setting does not reach the next row.
        GuiSettings::remove(NimboraConstants::kIgnoredVersion);
    }
}

// Each row must fail for both kinds of check without a signal, a viewer or a prompt, and leave the
// timer running for another try. The log line tells at which stage the feed was refused.
TEST_F(UpdateFeedTest, AFeedThatCannotBeReadOrTrustedOffersNothingAndAsksForATimedCheck) {
    const test::TestFeedKey otherKey;
    const std::string good = newerRecord().feed();
    // The change is made before the feed is signed, so the signature is right and the refusal must
    // come from the record's content.
    const auto withRecord = [&](auto change) {
        TestFeedRecord record = newerRecord();
        change(record);
        return record.feed();
    };
    struct Case {
        const char* name;
        std::string feed;
        const test::TestFeedKey* signer;  // null: no signature file
        std::string logLine;
        std::string signedText = {};  // what the signature is of; empty: the feed
    };
    std::string flipped = good;
    // The title holds only "9.0", so the first match is in the version element, which becomes
    // 8.0.0.1. The feed stays well-formed and differs from the signed text in a single byte.
    flipped[flipped.find("9.0.0.1")] = '8';
    const std::string twoRecords = "<?xml version=\"1.0\"?>\n<updates>\n" + newerRecord().element() +
                                   newerRecord().element() + "</updates>\n";
    // The numbers lie just past the limits: "9." and 63 digits make 65 characters, 2147483649 is 2
    // GiB plus one byte, and the comment of 1048576 characters alone fills 1 MiB before the rest
    // of the feed is added. The control character is written as a character reference, so the XML
    // itself stays valid.
    const std::vector<Case> cases = {
        {"an empty md5Sum", withRecord([](TestFeedRecord& r) { r.md5Sum.clear(); }), &key_,
         "encountered an error reading the xml data feed"},
        {"an empty pubDate", withRecord([](TestFeedRecord& r) { r.pubDate.clear(); }), &key_,
         "encountered an error reading the xml data feed"},
        {"a truncated feed", good.substr(0, good.size() / 2), &key_, "Error parsing xml feed"},
        {"bad XML", withRecord([](TestFeedRecord& r) { r.title = "a < b"; }), &key_,
         "Feed parsing failed at line"},
        {"a DTD",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE updates [<!ENTITY v \"9.0.0.1\">]>\n" +
             good.substr(good.find("<updates>")),
         &key_, "Feed parsing failed at line"},
        {"two records", twoRecords, &key_, "encountered an error reading the xml data feed"},
        {"no signature", good, nullptr, "Feed download failed"},
        {"a flipped byte", flipped, &key_, "Error parsing xml feed", good},
        {"another key's signature", good, &otherKey, "Error parsing xml feed"},
        {"a version of 65 characters",
         withRecord([](TestFeedRecord& r) { r.version = "9." + std::string(63, '1'); }), &key_,
         "encountered an error reading the xml data feed"},
        {"a version with a control character", withRecord([](TestFeedRecord& r) { r.version = "9.0&#9;1"; }),
         &key_, "encountered an error reading the xml data feed"},
        {"an http download link",
         withRecord([](TestFeedRecord& r) { r.downloadLink = "http://localhost/NimboraUpdate.deb"; }), &key_,
         "encountered an error reading the xml data feed"},
        {"a relative notes link", withRecord([](TestFeedRecord& r) { r.releaseNotesLink = "/notes.html"; }),
         &key_, "encountered an error reading the xml data feed"},
        {"a sha256 in capitals", withRecord([](TestFeedRecord& r) { r.sha256 = std::string(64, 'A'); }),
         &key_, "encountered an error reading the xml data feed"},
        {"a sha256 too short", withRecord([](TestFeedRecord& r) { r.sha256 = std::string(63, 'a'); }), &key_,
         "encountered an error reading the xml data feed"},
        {"a size of 0", withRecord([](TestFeedRecord& r) { r.size = "0"; }), &key_,
         "encountered an error reading the xml data feed"},
        {"a size beyond 2 GiB", withRecord([](TestFeedRecord& r) { r.size = "2147483649"; }), &key_,
         "encountered an error reading the xml data feed"},
        {"a size that is no number", withRecord([](TestFeedRecord& r) { r.size = "-1"; }), &key_,
         "encountered an error reading the xml data feed"},
        {"a feed beyond 1 MiB",
         "<?xml version=\"1.0\"?>\n<updates>\n<!--" + std::string(1024 * 1024, 'x') + "-->\n" +
             newerRecord().element() + "</updates>\n",
         &key_, "Feed download failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->clearHooks();
        serveFeed(feedPath_, c.feed, c.signer);
        // Must follow serveFeed(), which has just put a signature of the changed feed there; this
        // one, made over the unchanged text, replaces it.
        if (!c.signedText.empty()) {
            service_->putFile(feedPath_ + ".sig", c.signer->sign(c.signedText));
        }
        // All rows use the same path, so a signature put there by an earlier row could still be
        // served. The 404 makes it truly absent.
        if (!c.signer) {
            service_->httpRoute(feedPath_ + ".sig", 404);
        }
        // A new capture for each row, so that a line logged by an earlier row cannot satisfy this
        // one.
        test::LogCapture log;
        // The explicit pass matters as much as the periodic one: even then a bad feed must not be
        // reported as "no update".
        for (const bool explicitCheck : {false, true}) {
            const auto updater = makeUpdater();
            QSignalSpy downloads(updater.get(), &NimboraUpdater::downloadUpdateSignal);
            QSignalSpy available(updater.get(), &NimboraUpdater::updateAvailableSignal);
            QSignalSpy unavailable(updater.get(), &NimboraUpdater::updateUnavailableSignal);

            updater->startListeningForUpdates(explicitCheck, NimboraUpdater::kDefaultIntervalMs);
            waitForCheck(*updater);

            EXPECT_EQ(downloads.count() + available.count() + unavailable.count(), 0);
            EXPECT_EQ(updater->offeredUpdate(), nullptr);
            EXPECT_TRUE(openUpdateViewers().empty());
            EXPECT_TRUE(updater->isCheckTimerActive());
            EXPECT_TRUE(feedLogHas(log, c.logLine));
            // Set again for the second pass, so that the row does not depend on a route lasting
            // beyond the request it answered.
            if (!c.signer) {
                service_->httpRoute(feedPath_ + ".sig", 404);
            }
        }
    }
    EXPECT_TRUE(prompts_.messages().isEmpty());
}

// Each piece of text is trimmed before it is joined. The spaces on both sides of the CDATA
// boundary are lost, while the one inside "Nimbora &" stays, which gives "Nimbora &<friends>". The
// version is put together from "9.", "0" and ".0.1".
TEST_F(UpdateFeedTest, TextsSplitByEntitiesAndCdataAreJoinedPieceByPiece) {
    TestFeedRecord record = newerRecord();
    record.title = " Nimbora &amp; <![CDATA[ <friends> ]]> ";
    record.version = "9.<![CDATA[0]]>.0.1";
    serveFeed(record.feed());
    const auto updater = makeUpdater();

    updater->startListeningForUpdates(false, NimboraUpdater::kDefaultIntervalMs);
    waitForCheck(*updater);

    ASSERT_NE(updater->offeredUpdate(), nullptr);
    EXPECT_EQ(updater->offeredUpdate()->title, "Nimbora &<friends>");
    EXPECT_EQ(updater->offeredVersion(), "9.0.0.1");
}

TEST_F(UpdateFeedTest, ASameHostRedirectBecomesTheFeedAddressForLaterChecks) {
    const std::string moved = feedPath_ + ".moved";
    // The feed and its signature exist only at the new path, so the signature has to be looked for
    // beside the address the redirect led to.
    serveFeed(moved, newerRecord().feed(), &key_);
    service_->httpRoute(feedPath_, 302, base() + moved);
    const auto updater = makeUpdater();
    QSignalSpy downloads(updater.get(), &NimboraUpdater::downloadUpdateSignal);

    updater->startListeningForUpdates(false, NimboraUpdater::kDefaultIntervalMs);
    waitForCheck(*updater);
    EXPECT_EQ(downloads.count(), 1);
    EXPECT_EQ(updater->feedAddress(), url(moved));

    const int before = service_->lastHttpRequestId();
    // The same updater checks again. The old path is missing from the list below because the new
    // address was kept, not because the redirect was followed a second time.
    updater->checkForUpdates();
    waitForCheck(*updater);
    std::vector<std::string> feedPaths = pathsAsked(before);
    // The package download of either check may put its request after `before`, depending on
    // timing, so that path is dropped before comparing.
    std::erase(feedPaths, packagePath_);
    EXPECT_EQ(feedPaths, (std::vector<std::string>{moved, moved + ".sig"}));
}

TEST_F(UpdateFeedTest, RedirectsAreFollowedOnlyToHttpsOnTheSameHostAndPortFiveTimesAtMost) {
    // Keeps the colon: from "localhost:1234" it takes ":1234", which can be put directly behind
    // another host name.
    const std::string port = service_->bootstrapHost().substr(service_->bootstrapHost().rfind(':'));
    struct Case {
        const char* name;
        int hops;              // redirects in a row, each to the next path
        std::string lastHost;  // where the last one points ("" : the service as it is)
        std::string scheme;
        bool followed;
    };
    // The last row points to the same machine and port under another name, so the host has to be
    // compared as written and not by where it leads.
    const std::vector<Case> cases = {
        {"five in a row", 5, "", "https", true},
        {"six in a row", 6, "", "https", false},
        {"to http", 1, "", "http", false},
        {"to 127.0.0.1 for localhost", 1, "127.0.0.1" + port, "https", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->clearHooks();
        const std::string target = feedPath_ + ".hop" + std::to_string(c.hops);
        // In every row a valid, signed, newer feed waits at the end of the chain, so only the
        // redirect rule can keep it from being offered.
        serveFeed(target, newerRecord().feed(), &key_);
        std::string from = feedPath_;
        // With five hops the chain runs from the feed path over .hop1 to .hop5, which is `target`.
        // Only the last hop may point to another host.
        for (int hop = 1; hop <= c.hops; ++hop) {
            const std::string to = feedPath_ + ".hop" + std::to_string(hop);
            const std::string host =
                hop == c.hops && !c.lastHost.empty() ? c.lastHost : service_->bootstrapHost();
            service_->httpRoute(from, 302, c.scheme + "://" + host + to);
            from = to;
        }
        test::LogCapture log;
        const auto updater = makeUpdater();
        QSignalSpy downloads(updater.get(), &NimboraUpdater::downloadUpdateSignal);

        updater->startListeningForUpdates(false, NimboraUpdater::kDefaultIntervalMs);
        waitForCheck(*updater);

        EXPECT_EQ(downloads.count(), c.followed ? 1 : 0);
        // After a refused redirect the address is still the original one, not one from the middle
        // of the chain, so the next check starts from the beginning.
        EXPECT_EQ(updater->feedAddress(), c.followed ? url(target) : url(feedPath_));
        EXPECT_TRUE(updater->isCheckTimerActive());
        EXPECT_EQ(feedLogHas(log, "Feed download failed"), !c.followed);
    }
}

TEST_F(UpdateFeedTest, AnExplicitCheckDuringAPeriodicFetchAbortsItAndStartsANewOne) {
    serveFeed(newerRecord().feed());
    const auto updater = makeUpdater();
    QSignalSpy downloads(updater.get(), &NimboraUpdater::downloadUpdateSignal);
    QSignalSpy available(updater.get(), &NimboraUpdater::updateAvailableSignal);
    test::LogCapture log;

    updater->startListeningForUpdates(false, NimboraUpdater::kDefaultIntervalMs);
    // No events have run since the start, so the first fetch cannot have ended yet and the second
    // call is sure to meet it.
    ASSERT_TRUE(updater->isChecking());
    updater->startListeningForUpdates(true, NimboraUpdater::kDefaultIntervalMs);
    waitForCheck(*updater);
    // Time for a reply of the aborted fetch to come, were it still heard.
    QTest::qWait(200);

    EXPECT_TRUE(feedLogHas(log, "There was xml update data being downloaded. Cancelling it."));
    // One offer and no download is the result of the explicit check alone. Had the periodic fetch
    // been heard as well, it would have started a download.
    EXPECT_EQ(available.count(), 1);
    EXPECT_EQ(downloads.count(), 0);
    EXPECT_EQ(openUpdateViewers().size(), 1u);
}

TEST_F(UpdateFeedTest, WithoutAPublicKeyNothingIsFetched) {
    serveFeed(newerRecord().feed());
    const int before = service_->lastHttpRequestId();
    test::LogCapture log;
    // The feed on the service is valid and signed, so the empty key is the only reason to leave it
    // unread.
    const auto updater = makeUpdater(QByteArray());
    QSignalSpy unavailable(updater.get(), &NimboraUpdater::updateUnavailableSignal);
    QSignalSpy downloads(updater.get(), &NimboraUpdater::downloadUpdateSignal);

    updater->startListeningForUpdates(false, NimboraUpdater::kDefaultIntervalMs);
    // Neither call is followed by a wait: the periodic one stays silent, and the explicit one
    // reports "no update" before it returns.
    EXPECT_EQ(unavailable.count(), 0);
    updater->startListeningForUpdates(true, NimboraUpdater::kDefaultIntervalMs);
    EXPECT_EQ(unavailable.count(), 1);

    // Leaves time for a request that might have been started after all to reach the service's log.
    QTest::qWait(200);
    EXPECT_FALSE(updater->isChecking());
    // Unlike after a failed check, the timer is off, as a later try would lack the key just the
    // same.
    EXPECT_FALSE(updater->isCheckTimerActive());
    EXPECT_EQ(downloads.count(), 0);
    EXPECT_TRUE(pathsAsked(before).empty());
    EXPECT_TRUE(feedLogHas(log, "no update key"));

    // The program makes no updater without a key: the about box then offers no check.
    UpdateSettings keyless;
    // A feed address alone is not enough. The second settings differ from these only in the key,
    // which shows that the key decides.
    keyless.feedAddress = url(feedPath_);
    EXPECT_EQ(createUpdaterFor(context_, keyless), nullptr);
    UpdateSettings keyed = keyless;
    keyed.publicKey = key_.publicKey();
    EXPECT_NE(createUpdaterFor(context_, keyed), nullptr);
}

}  // namespace
}  // namespace nimbora
