// Usage reports against the local service's "/track" over TLS, signed in as a seeded account with
// temporary home and application folders: what a flush sends, a counter recorded while a POST is
// held, a lost report, and the reporting thread's login wait, interval and stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/Analytics.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/Sha256.h"
#include "core/session/AnalyticsReporter.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/MachineID.h"
#include "tests/session/AccountTestFixture.h"
#include "tests/support/core/LoopbackListener.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using Entries = std::map<std::string, std::string>;

const std::string kAdapter("\x02\x00\x5e\x10\x00\x2a", 6);

Analytics& usageCounters() {
    return *SafeSingleton<Analytics>::instance();
}

Entries entriesOf(const test::UsageReport& report) {
    return Entries(report.data.begin(), report.data.end());
}

// The threads of this process.
std::size_t threadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// True once the process has `count` threads again. A joined thread can still be listed for a
// moment: the join returns when the thread has ended, the kernel removes its entry after that.
bool threadsBackTo(std::size_t count) {
    return test::waitUntil([count] { return threadCount() == count; }, 10s);
}

class AnalyticsReporterTest : public test::AccountTest {
  protected:
    void SetUp() override {
        folders_ = std::make_unique<test::ScopedEnvironment>(
            std::map<std::string, std::string>{{"NIMBORAHOMEDIR", (home_.path() / "home").string()},
                                               {"APPDATA", (home_.path() / "appdata").string()}});
        setAdapterAddressSource([] { return std::vector<std::string>{kAdapter}; });
        resetMachineIdForTesting();
        AccountTest::SetUp();
        // ThreadSanitizer starts a helper thread of its own with the process's first thread.
        std::thread([] {}).join();
        account_ = signInSeeded();
        usageCounters().takeCounters();  // what the sign-in recorded
    }

    void TearDown() override {
        AccountTest::TearDown();
        setAdapterAddressSource({});
        resetMachineIdForTesting();
        folders_.reset();
    }

    // Waits until the service holds `count` reports; they in the order received.
    std::vector<test::UsageReport> waitForReports(std::size_t count) {
        std::vector<test::UsageReport> reports;
        test::waitUntil([&] { return (reports = service_->reports()).size() >= count; }, 30s);
        return reports;
    }

    test::TempDir home_{"nimbora-reports"};
    std::unique_ptr<test::ScopedEnvironment> folders_;
};

TEST_F(AnalyticsReporterTest, FlushSendsEveryCounterOnceAndEmptiesTheTable) {
    AnalyticsReporter reporter;
    usageCounters().addToCounter("PutCount", 1);
    usageCounters().setValue("CacheSize", 7);
    usageCounters().addToCounter("CacheSize", 5);
    usageCounters().addToCounter("TotalSendThisRecvBytes", -3);
    reporter.flush();

    const std::vector<test::UsageReport> reports = service_->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].userUuid, account_.uuid);
    EXPECT_EQ(reports[0].deviceUuid, currentMachineId());
    EXPECT_EQ(reports[0].deviceUuid, saltedSha256Hex(kAdapter));
    EXPECT_EQ(reports[0].data.size(), 3u);
    EXPECT_EQ(entriesOf(reports[0]),
              (Entries{{"PutCount", "1"}, {"CacheSize", "12"}, {"TotalSendThisRecvBytes", "-3"}}));
    EXPECT_TRUE(usageCounters().counters().empty());

    // Without counters there is nothing to report.
    reporter.flush();
    EXPECT_EQ(service_->reports().size(), 1u);
}

TEST_F(AnalyticsReporterTest, ACounterRecordedWhileAPostIsHeldGoesIntoTheNextReport) {
    AnalyticsReporter reporter;
    service_->setTrack("slow", 5, 1);
    usageCounters().addToCounter("GetCount", 1);
    auto held = std::async(std::launch::async, [&reporter] { reporter.flush(); });
    ASSERT_EQ(waitForReports(1).size(), 1u);  // stored; its answer is held for 5 s

    usageCounters().addToCounter("HasCount", 1);
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the recording waited for the POST";
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(usageCounters().counters(), (Analytics::Counters{{"HasCount", "1"}}));

    reporter.flush();
    const std::vector<test::UsageReport> reports = service_->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(entriesOf(reports[0]), (Entries{{"GetCount", "1"}}));
    EXPECT_EQ(entriesOf(reports[1]), (Entries{{"HasCount", "1"}}));
}

TEST_F(AnalyticsReporterTest, AReportThatCannotBeDeliveredIsLost) {
    AnalyticsReporter reporter;
    std::uint16_t closedPort = 0;
    ::close(test::listenOnLoopback(1, closedPort));
    {
        test::ScopedEnvironment nowhere(
            {{"NIMBORA_BOOTSTRAP_HOST", "127.0.0.1:" + std::to_string(closedPort)}});
        resetNetworkingForTesting();
        usageCounters().addToCounter("PutCount", 1);
        reporter.flush();
        EXPECT_TRUE(usageCounters().counters().empty());
    }
    resetNetworkingForTesting();
    usageCounters().addToCounter("GetCount", 1);
    reporter.flush();
    const std::vector<test::UsageReport> reports = service_->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(entriesOf(reports[0]), (Entries{{"GetCount", "1"}}));
}

TEST_F(AnalyticsReporterTest, TheThreadReportsOncePerIntervalFromTheLoginUntilTheStop) {
    constexpr auto kInterval = 300ms;
    const auto loginState = std::make_shared<LoginState>();
    AnalyticsReporter reporter(loginState);
    reporter.setReportIntervalForTesting(kInterval);
    const std::size_t threadsBefore = threadCount();
    reporter.start();
    reporter.start();
    EXPECT_EQ(threadCount(), threadsBefore + 1);

    usageCounters().addToCounter("PutCount", 1);
    std::this_thread::sleep_for(3 * kInterval);
    EXPECT_TRUE(service_->reports().empty()) << "reported before the login";

    loginState->setLoggedIn();
    std::vector<test::UsageReport> reports = waitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(entriesOf(reports[0]), (Entries{{"PutCount", "1"}}));
    usageCounters().addToCounter("GetCount", 2);
    reports = waitForReports(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(entriesOf(reports[1]), (Entries{{"GetCount", "2"}}));
    // The next interval starts when the first report's POST has ended.
    EXPECT_GE(reports[1].received - reports[0].received, 0.001 * kInterval.count());

    reporter.stop();
    EXPECT_TRUE(threadsBackTo(threadsBefore));
    usageCounters().addToCounter("HasCount", 1);
    reporter.stop();
    reporter.start();
    EXPECT_EQ(threadCount(), threadsBefore);
    std::this_thread::sleep_for(3 * kInterval);
    EXPECT_EQ(service_->reports().size(), 2u) << "reported after the stop";
    EXPECT_EQ(usageCounters().counters(), (Analytics::Counters{{"HasCount", "1"}}));
}

// Where the thread is when the stop comes.
enum class StopPoint { BeforeTheLogin, InTheIntervalWait, InAHeldPost };

class AnalyticsReporterStopTest : public AnalyticsReporterTest,
                                  public ::testing::WithParamInterface<StopPoint> {};

TEST_P(AnalyticsReporterStopTest, StopEndsTheThreadPromptly) {
    const auto loginState = std::make_shared<LoginState>();
    AnalyticsReporter reporter(loginState);
    if (GetParam() != StopPoint::BeforeTheLogin) loginState->setLoggedIn();
    if (GetParam() == StopPoint::InAHeldPost) {
        reporter.setReportIntervalForTesting(10ms);
        service_->setTrack("slow", 60);
        usageCounters().addToCounter("PutCount", 1);
    }
    const std::size_t threadsBefore = threadCount();
    reporter.start();
    if (GetParam() == StopPoint::InAHeldPost) {
        ASSERT_EQ(waitForReports(1).size(), 1u);
    }

    const auto stopStarted = std::chrono::steady_clock::now();
    reporter.stop();
    // Far below the held answer's 60 s, the POST's own 10 s limit and the interval of 300 s; a
    // wait for the login takes up to a second.
    EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, 5s);
    EXPECT_TRUE(threadsBackTo(threadsBefore));
}

INSTANTIATE_TEST_SUITE_P(Points, AnalyticsReporterStopTest,
                         ::testing::Values(StopPoint::BeforeTheLogin, StopPoint::InTheIntervalWait,
                                           StopPoint::InAHeldPost),
                         [](const ::testing::TestParamInfo<StopPoint>& info) {
                             switch (info.param) {
                                 case StopPoint::BeforeTheLogin:
                                     return "BeforeTheLogin";
                                 case StopPoint::InTheIntervalWait:
                                     return "InTheIntervalWait";
                                 default:
                                     return "InAHeldPost";
                             }
                         });

}  // namespace
}  // namespace nimbora
