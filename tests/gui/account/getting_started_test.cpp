// The getting-started dialog: the carousel's places and its lock, the box that keeps the dialog
// from opening, and, against a local TLS portal of the test authority, the incentive status and
// the social actions' sign-in and hand-over to the browser (encoding, paths by kind of login,
// redirects, session keys).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QEnterEvent>
#include <QFrame>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMovie>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/account/GettingStartedDialog.h"
#include "gui/account/GettingStartedSingleVideo.h"
#include "gui/account/GettingStartedVideosWidget.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/RecordingWebServer.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/HttpTestHandler.h"
#include "tests/support/service/LogCapture.h"
#include "tests/support/service/TestCertificates.h"

namespace nimbora {
namespace {

using test::TestHttpRequest;
using test::TestHttpResponse;

// A few local TLS round trips, or a 300 ms animation, take well under a second, also under the
// sanitizers.
constexpr int kGettingStartedWaitMs = 20000;

// The path without its query. Requests carry the email after it, so comparisons either append the
// query or test for this prefix.
const QString kGettingStartedStatusPath = QStringLiteral("/client/user-incentive-status");

// The portal's requests that were posts.
std::vector<TestHttpRequest> gettingStartedPosts(const test::RecordingWebServer& server) {
    // Keeps the order of the server's list. The incentive-status request is a GET, so it drops out
    // and the sign-in's steps remain.
    std::vector<TestHttpRequest> found;
    for (const TestHttpRequest& request : server.requests())
        if (request.method == "POST") found.push_back(request);
    return found;
}

// The portal's answer where a test sets none: 200 without a body.
TestHttpResponse gettingStartedEmptyAnswer(const TestHttpRequest&) {
    // For the status request this means no completed action, so the three social buttons stay
    // enabled. For a sign-in it is an empty session key.
    return TestHttpResponse{200, ""};
}

// An empty `location` leaves the Location header out altogether, which gives the redirect without
// a target that some cases need.
TestHttpResponse gettingStartedRedirect(const std::string& location) {
    TestHttpResponse response{301, "moved\n"};
    if (!location.empty()) response.headers = {{"Location", location}};
    return response;
}

// Returning the object works although QSettings cannot be copied, because it is built directly in
// the caller's place. Each call opens the same stored settings, so a test sees what the dialog
// wrote.
QSettings gettingStartedSettings() {
    return QSettings(NimboraConstants::kSettingsOrganization, NimboraConstants::kSettingsApplication);
}

// A local portal stands in for the real one, and the addresses the dialog opens are collected in
// opened_. Tests set the login and the portal's route first, then open a dialog, since opening it
// already sends a request.
class GettingStartedTest : public ::testing::Test {
  protected:
    GettingStartedTest() {
        // The setting is kept outside the fixture's objects, so it is removed before and after
        // each test; otherwise one test's tick would be another's starting state.
        gettingStartedSettings().remove(NimboraConstants::kDontShowGettingStarted);
        // The three values are the email, the password hash and the kind of social login; an empty
        // kind is a plain login.
        core_.setLoginInfo({"ann@example.test", "hash-of-ann", ""});
        portal_.setRoute(gettingStartedEmptyAnswer);
    }
    ~GettingStartedTest() override {
        gettingStartedSettings().remove(NimboraConstants::kDontShowGettingStarted);
    }

    // A dialog whose incentive-status request has ended.
    std::unique_ptr<GettingStartedDialog> openDialog() {
        // Making the dialog sends the status request. The spy is connected before the event loop
        // runs again, so the answer cannot slip by between these two lines.
        auto dialog = std::make_unique<GettingStartedDialog>(context_);
        QSignalSpy checked(dialog.get(), &GettingStartedDialog::incentivesChecked);
        EXPECT_TRUE(checked.wait(kGettingStartedWaitMs));
        return dialog;
    }

    // Presses the social button `button` and waits for the page the browser opens.
    QUrl pressAndWait(GettingStartedDialog& dialog, const char* button) {
        // The spy exists before the click, so its size below counts the hand-overs of this press
        // from the start.
        QSignalSpy ended(&dialog, &GettingStartedDialog::handedOver);
        opened_.clear();
        dialog.findChild<QPushButton*>(button)->click();
        EXPECT_TRUE(ended.wait(kGettingStartedWaitMs));
        EXPECT_EQ(ended.size(), 1);
        EXPECT_EQ(opened_.size(), 1u);
        // After a failed expectation opened_ may be empty, and back() on an empty vector is
        // undefined; the empty QUrl makes the caller's comparison fail instead.
        return opened_.empty() ? QUrl() : opened_.back();
    }

    QUrl portalPage(const QString& pathAndQuery) const {
        return QUrl("https://" + portal_.host() + pathAndQuery);
    }

    // The order of these members matters. The certificate is written into folders_ by authority_,
    // the environment needs the portal's host, and context_ refers to core_, prompts_ and opened_.
    // Destruction runs the other way round.
    test::TempDir folders_{"getting-started"};
    test::TestCertificateAuthority authority_;
    test::RecordingWebServer portal_{authority_};
    test::ScopedEnvironment environment_{
        {{"NIMBORA_CA_BUNDLE", authority_.writeCertificate(folders_ / "ca.pem").string()},
         {"NIMBORA_PORTAL_HOST", portal_.host().toStdString()},
         {"NIMBORA_WEB_HOST", "web.example.test"}}};
    test::FakeCore core_;
    test::ScriptedPrompts prompts_;
    std::vector<QUrl> opened_;
    // The last member of the context is what opens web pages; here it records the address, so no
    // browser starts.
    ShellContext context_{core_, prompts_, CommandContext{&core_, QString()},
                          [this](const QUrl& url) { opened_.push_back(url); }};
};

// --- The carousel ---

class GettingStartedCarouselTest : public GettingStartedTest {
  protected:
    GettingStartedCarouselTest() {
        dialog_->show();
        videos_ = dialog_->findChild<GettingStartedVideosWidget*>("gettingStartedVideosWidget");
        frame_ = videos_->findChild<QFrame*>("videosFrame");
        // The names are listed from left to right, so an index into tiles_ is also the carousel's
        // index.
        for (const char* name : {"square_A", "square_B", "square_C", "square_D"})
            tiles_.push_back(videos_->findChild<GettingStartedSingleVideo*>(name));
    }

    // The tiles' places with tile `index` selected: the large one 190 x 100, the others 104 x 60.
    static std::vector<QRect> placesFor(int index) {
        // A row is the selected tile, a column the tile placed. Neighbours are 20 px apart: with
        // tile 0 selected the second starts at 190 + 20 = 210 and the third at 210 + 104 + 20 =
        // 334. With tile 1 selected the second starts at 104 + 20 = 124.
        static const int kLefts[4][4] = {
            {0, 210, 334, 458}, {0, 124, 334, 458}, {0, 124, 248, 458}, {0, 124, 248, 372}};
        std::vector<QRect> places;
        for (int tile = 0; tile < 4; ++tile) {
            // The small tiles start at y = 20, which centres their 60 px in the height of 100:
            // (100 - 60) / 2.
            places.push_back(tile == index ? QRect(kLefts[index][tile], 0, 190, 100)
                                           : QRect(kLefts[index][tile], 20, 104, 60));
        }
        return places;
    }
    std::vector<QRect> tileGeometries() const {
        std::vector<QRect> geometries;
        for (const GettingStartedSingleVideo* tile : tiles_) geometries.push_back(tile->geometry());
        return geometries;
    }
    // Waits until the moves to tile `index` have ended and the arrows answer again.
    void settleAt(int index) {
        // One step moves the frame by a small tile and a gap, 104 + 20 = 124 px. Index 0 puts it
        // at 175, index 3 at 175 - 372 = -197.
        const QRect frameAt(175 - 124 * index, 0, 571, 100);
        // qWaitFor keeps the event loop running, which the animations need. Where an arrow moves
        // nothing, the places match at once and the wait is for the lock alone.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return !videos_->isLocked() && tileGeometries() == placesFor(index) &&
                       frame_->geometry() == frameAt;
            },
            kGettingStartedWaitMs))
            << "index " << index;
        EXPECT_EQ(videos_->currentIndex(), index);
        for (int tile = 0; tile < 4; ++tile)
            EXPECT_EQ(tiles_[size_t(tile)]->isActive(), tile == index) << tile;
        // The selected tile's centre is the centre of the 540 px wide carousel.
        const GettingStartedSingleVideo* selected = tiles_[size_t(index)];
        // With tile 2 the frame is at 175 - 248 = -73, the tile at 248 and half its width is 95,
        // which sums to 270.
        EXPECT_EQ(frame_->x() + selected->x() + selected->width() / 2, 270);
    }
    void clickTile(int tile) { QTest::mouseClick(tiles_[size_t(tile)], Qt::LeftButton); }
    void pressArrow(const char* name) { dialog_->findChild<QPushButton*>(name)->click(); }

    // This initializer runs after the base class is complete, so the portal's route and the login
    // are set, and before the constructor's body, which looks up the widgets in the dialog.
    std::unique_ptr<GettingStartedDialog> dialog_ = openDialog();
    // These pointers and those in tiles_ refer to widgets that belong to the dialog, so they are
    // valid only as long as dialog_ is.
    GettingStartedVideosWidget* videos_ = nullptr;
    QFrame* frame_ = nullptr;
    std::vector<GettingStartedSingleVideo*> tiles_;
};

TEST_F(GettingStartedCarouselTest, ArrowsStepThroughTheTilesAndTheSelectedOneOpensItsVideo) {
    const std::vector<QUrl> videos = {QUrl("https://web.example.test/videos/#storageVideo!"),
                                      QUrl("https://web.example.test/videos/#syncVideo!"),
                                      QUrl("https://web.example.test/videos/#backupVideo!"),
                                      QUrl("https://web.example.test/videos/#sendVideo!")};
    // Comparing with a list of one address checks both the page and that the click opened it once.
    // Call it only when the carousel is unlocked, since a locked tile ignores the click.
    const auto openSelected = [&](int index) {
        opened_.clear();
        clickTile(index);
        EXPECT_EQ(opened_, std::vector<QUrl>{videos[size_t(index)]}) << "index " << index;
    };
    openSelected(0);
    for (int index = 1; index <= 3; ++index) {
        pressArrow("rightButton");
        settleAt(index);
        openSelected(index);
    }
    // At the last tile the right arrow moves nothing.
    pressArrow("rightButton");
    // The place is already right, so this waits for the lock to end; without it the next left
    // arrow would come too early.
    settleAt(3);
    for (int index = 2; index >= 0; --index) {
        pressArrow("leftButton");
        settleAt(index);
        openSelected(index);
    }
}

TEST_F(GettingStartedCarouselTest, LeftArrowAtTheFirstTileOnlyLocksTheSelectedTile) {
    // The geometry before the arrow is the reference, so the check below holds whatever places the
    // tiles start from.
    const std::vector<QRect> designed = tileGeometries();
    const test::LogCapture log;

    pressArrow("leftButton");
    // Sent straight after the arrow, with no wait between, so it arrives while the lock is still
    // on.
    clickTile(0);

    EXPECT_TRUE(opened_.empty()) << "a click during the 300 ms after an arrow opens nothing";
    EXPECT_EQ(videos_->currentIndex(), 0);
    EXPECT_EQ(tileGeometries(), designed);
    // A step that ends where it began would leave the geometry alone but still log the new tile,
    // so the log is checked as well.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("Current Tutorial Set To"), std::string::npos);
    // The lock has to end by itself although no tile moved. The same click then opens the video,
    // which shows that the lock alone held it back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !videos_->isLocked(); }, kGettingStartedWaitMs));
    clickTile(0);
    EXPECT_EQ(opened_, std::vector<QUrl>{QUrl("https://web.example.test/videos/#storageVideo!")});
}

TEST_F(GettingStartedCarouselTest, ATileFurtherRightMovesTheCarouselOneStep) {
    // From tile 0 a click on tile 2 selects tile 1, not the clicked one. The same holds to the
    // left: from tile 2 a click on tile 0 goes back to 1.
    clickTile(2);
    settleAt(1);
    clickTile(3);
    settleAt(2);
    clickTile(0);
    settleAt(1);
    // None of the three clicks hit the tile selected at that moment, so they moved the carousel
    // and opened no video.
    EXPECT_TRUE(opened_.empty());
}

TEST_F(GettingStartedCarouselTest, OnlyTheSelectedTilePlaysWhileThePointerRestsOnIt) {
    auto* const playLabel = dialog_->findChild<QLabel*>("playVideoLabel");
    // The events are sent directly, so the real pointer's position plays no part, and sendEvent
    // returns after the tile has handled them, so the checks need no wait.
    const auto enter = [](QWidget* tile) {
        QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(tile, &event);
    };
    const auto leave = [](QWidget* tile) {
        QEvent event(QEvent::Leave);
        QCoreApplication::sendEvent(tile, &event);
    };

    enter(tiles_[1]);
    EXPECT_EQ(playLabel->text(), "");
    EXPECT_FALSE(tiles_[1]->isPlaying());
    enter(tiles_[0]);
    EXPECT_EQ(playLabel->text(), "Click to play video!");
    EXPECT_TRUE(tiles_[0]->isPlaying());
    leave(tiles_[0]);
    EXPECT_EQ(playLabel->text(), "");
    EXPECT_FALSE(tiles_[0]->isPlaying());
    // The animation runs again and no leave event follows, so it is the arrow that has to stop it.
    enter(tiles_[0]);
    pressArrow("rightButton");
    EXPECT_FALSE(tiles_[0]->isPlaying()) << "moving stops every animation";
}

// --- The box and the pictures ---

TEST_F(GettingStartedTest, FirstShowingStoresThatTheDialogOpensAgainUntilTheBoxIsTicked) {
    std::unique_ptr<GettingStartedDialog> dialog = openDialog();
    auto* box = dialog->findChild<QCheckBox*>("check_DontShowGettingStarted");
    // Making the dialog stores nothing; the value 0 is written when it is first shown.
    EXPECT_FALSE(gettingStartedSettings().contains(NimboraConstants::kDontShowGettingStarted));

    dialog->show();
    EXPECT_EQ(gettingStartedSettings().value(NimboraConstants::kDontShowGettingStarted), 0);
    EXPECT_FALSE(box->isChecked());
    box->click();
    // The tick is stored at the click itself, before the dialog closes.
    EXPECT_EQ(gettingStartedSettings().value(NimboraConstants::kDontShowGettingStarted), 1);
    dialog->close();
    EXPECT_TRUE(dialog->findChild<QPushButton*>("continueButton") != nullptr);

    // The new dialog is made before the assignment destroys the old one. `box` then points into
    // the destroyed dialog, so it has to be looked up again.
    dialog = openDialog();
    box = dialog->findChild<QCheckBox*>("check_DontShowGettingStarted");
    dialog->show();
    EXPECT_TRUE(box->isChecked());
    box->click();
    EXPECT_EQ(gettingStartedSettings().value(NimboraConstants::kDontShowGettingStarted), 0);
}

TEST_F(GettingStartedTest, CloseButtonOnlyHidesTheWindow) {
    std::unique_ptr<GettingStartedDialog> dialog = openDialog();
    QSignalSpy closed(dialog.get(), &GettingStartedDialog::closeSignal);
    dialog->show();
    EXPECT_EQ(dialog->windowTitle(), "Getting Started with Nimbora");

    dialog->findChild<QPushButton*>("continueButton")->click();

    // The unique_ptr still owns the dialog, so it can be asked after the button has hidden it.
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(closed.size(), 1);
}

TEST(GettingStartedPicturesTest, EveryPictureIsCompiledIn) {
    // A picture missing from the resources does not stop the build; it would just load as a null
    // pixmap. The loops below complete this list to 24 pictures, and the four animations are
    // checked apart.
    QStringList pictures = {"viralDivider.png", "viralFacebookIcon.png", "viralTwitterIcon.png",
                            "viralInviteIcon.png"};
    for (const char* side : {"Left", "Right"}) {
        pictures << QStringLiteral("viralNavArrow%1.png").arg(side)
                 << QStringLiteral("viralNavArrow%1_Hover.png").arg(side);
    }
    for (const char* action : {"Facebook", "Twitter", "Invite"}) {
        // The empty state is the button at rest, as in viralFacebookButton.png.
        for (const char* state : {"", "_Hover", "_Pressed", "_Complete"})
            pictures << QStringLiteral("viral%1Button%2.png").arg(action, state);
    }
    for (const char* video : {"Storage", "Sync", "Backup", "Send"}) {
        pictures << QStringLiteral("viralVideo%1.png").arg(video);
        QMovie animation(QStringLiteral(":/reduxAssets/viralVideo%1.gif").arg(video));
        EXPECT_TRUE(animation.isValid()) << video;
        // A count above one tells an animation from a GIF with a single picture; QMovie gives 0
        // where the number of frames is unknown.
        EXPECT_GT(animation.frameCount(), 1) << video;
    }
    for (const QString& picture : pictures)
        EXPECT_FALSE(QPixmap(":/reduxAssets/" + picture).isNull()) << picture.toStdString();
}

// Each help video's animation starts from its still picture exactly: the drawings' flat colours fit
// a GIF frame's palette whole, so no pixel of the first frame differs from the still (a palette short
// of colours bands a gradient and fringes the edges of the text and the icons).
TEST(GettingStartedPicturesTest, TheAnimationsStartFromTheirStillsPixelForPixel) {
    for (const char* video : {"Storage", "Sync", "Backup", "Send"}) {
        SCOPED_TRACE(video);
        QImageReader animation(QStringLiteral(":/reduxAssets/viralVideo%1.gif").arg(video));
        // The reader's first read() gives the first frame. Both images are brought to one format,
        // so that their colours compare channel by channel. A picture that failed to load stays
        // null through the conversion and is caught below.
        const QImage frame = animation.read().convertToFormat(QImage::Format_RGB32);
        const QImage still = QImage(QStringLiteral(":/reduxAssets/viralVideo%1.png").arg(video))
                                 .convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(frame.isNull());
        // The loop reads both images at the same coordinates, so different sizes have to end the
        // test here.
        ASSERT_EQ(frame.size(), still.size());
        int differing = 0;
        int worst = 0;
        for (int y = 0; y < frame.height(); ++y) {
            for (int x = 0; x < frame.width(); ++x) {
                const QRgb shown = frame.pixel(x, y);
                const QRgb drawn = still.pixel(x, y);
                // The distance is the largest difference in one channel, not the sum: (10, 20, 30)
                // against (12, 20, 25) is 5.
                const int off =
                    std::max({std::abs(qRed(shown) - qRed(drawn)), std::abs(qGreen(shown) - qGreen(drawn)),
                              std::abs(qBlue(shown) - qBlue(drawn))});
                if (off > 0) ++differing;
                worst = std::max(worst, off);
            }
        }
        EXPECT_EQ(differing, 0) << "worst by " << worst << " levels";
    }
}

// --- The portal ---

TEST_F(GettingStartedTest, EmailsAndHashesAreEncodedWholeInTheQueryAndTheForm) {
    struct EncodingCase {
        QString email;
        const char* query;
        const char* form;
    };
    // Characters with a meaning of their own in a form: + can stand for a space, = and & separate
    // fields and values, and % starts an escape. Encoded whole, this becomes h%2Ba%2Fsh%3D%26%25.
    const QString hash = QStringLiteral("h+a/sh=&%");
    const std::vector<EncodingCase> cases = {
        {"a+b@x.y", "email=a%2Bb%40x.y", "email=a%2Bb%40x.y&password=h%2Ba%2Fsh%3D%26%25"},
        {"a&b%c@x.y", "email=a%26b%25c%40x.y", "email=a%26b%25c%40x.y&password=h%2Ba%2Fsh%3D%26%25"},
    };
    portal_.setRoute([](const TestHttpRequest& request) {
        return TestHttpResponse{200, request.method == "POST" ? "key-1" : ""};
    });
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.email.toStdString());
        // The login has to be set before the dialog opens, since its status request already
        // carries the email.
        core_.setLoginInfo({c.email, hash, ""});
        const size_t before = portal_.requests().size();

        const std::unique_ptr<GettingStartedDialog> dialog = openDialog();
        pressAndWait(*dialog, "inviteButton");

        const std::vector<TestHttpRequest> requests = portal_.requests();
        // The portal keeps the earlier cases' requests, so the count is relative: one GET from
        // opening the dialog and one POST from the button.
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before].method, "GET");
        EXPECT_EQ(requests[before].target, kGettingStartedStatusPath.toStdString() + "?" + c.query);
        const TestHttpRequest& post = requests[before + 1];
        EXPECT_EQ(post.body, c.form);
        EXPECT_EQ(post.headers.at("content-type"), "application/x-www-form-urlencoded");
        // Decoding the form has to give back the original values. QUrlQuery does not read a plain
        // + as a space, so it is the exact comparison of the body above that would catch an
        // unencoded plus.
        const QUrlQuery form(QString::fromStdString(post.body));
        EXPECT_EQ(form.queryItemValue("email", QUrl::FullyDecoded), c.email);
        EXPECT_EQ(form.queryItemValue("password", QUrl::FullyDecoded), hash);
    }
}

TEST_F(GettingStartedTest, IncentiveStatusMarksTheCompletedActions) {
    struct StatusCase {
        const char* name;
        std::function<TestHttpResponse(const TestHttpRequest&)> route;
        std::vector<bool> enabled;  // facebook, twitter, invite
        // How many requests reach the portal: 2 where the redirect is followed, 1 where the first
        // answer ends it.
        size_t requests;
    };
    // It uses the same test authority as the portal, so its certificate gives no reason to refuse
    // it. The redirect has to be turned down because it leads to another server.
    test::RecordingWebServer elsewhere(authority_);
    const auto answer = [](int status, std::string body) {
        return [=](const TestHttpRequest&) { return TestHttpResponse{status, body}; };
    };
    // The status path gets the redirect and any other path gets `body`. The prefix comparison is
    // needed because the target also holds the query with the email.
    const auto redirectOnce = [](std::string location, std::string body) {
        return [=](const TestHttpRequest& request) {
            if (request.target.rfind(kGettingStartedStatusPath.toStdString(), 0) == 0)
                return gettingStartedRedirect(location);
            return TestHttpResponse{200, body};
        };
    };
    // A marker counts by being in the text, not by its value, so "link_facebook": false still
    // disables the button. Letter case matters, and a body that comes with 403 or 500 is ignored.
    const std::vector<StatusCase> cases = {
        {"the facebook marker with a false value",
         answer(200, "{\"link_facebook\": false}"),
         {false, true, true},
         1},
        {"twitter, referrals and sending",
         answer(200, "link_twitter referrals send_folder"),
         {true, false, false},
         1},
        {"markers in other letters", answer(200, "LINK_FACEBOOK Referrals"), {true, true, true}, 1},
        {"an empty answer", answer(200, ""), {true, true, true}, 1},
        {"403", answer(403, "link_facebook"), {true, true, true}, 1},
        {"a server error", answer(500, "link_facebook"), {true, true, true}, 1},
        {"a redirect on the portal",
         redirectOnce(portal_.url("/status/again"), "link_facebook"),
         {false, true, true},
         2},
        {"a redirect without target", redirectOnce("", "link_facebook"), {true, true, true}, 1},
        {"a redirect to HTTP on the portal host",
         redirectOnce("http://" + portal_.host().toStdString() + "/status", "link_facebook"),
         {true, true, true},
         1},
        {"a redirect to another server",
         redirectOnce("https://localhost:" + std::to_string(elsewhere.port()) + "/status", "link_facebook"),
         {true, true, true},
         1},
    };
    // This answer would disable all three buttons, so following the redirect would show in the
    // buttons as well as in the request count.
    elsewhere.setRoute(answer(200, "link_facebook link_twitter referrals"));
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        portal_.setRoute(c.route);
        const size_t before = portal_.requests().size();

        const std::unique_ptr<GettingStartedDialog> dialog = openDialog();

        // openDialog() returned after the check had ended, so no request is still on its way when
        // this is counted.
        EXPECT_EQ(portal_.requests().size() - before, c.requests);
        const char* buttons[] = {"facebookButton", "twitterButton", "inviteButton"};
        for (size_t i = 0; i < 3; ++i) {
            const QPushButton* button = dialog->findChild<QPushButton*>(buttons[i]);
            EXPECT_EQ(button->isEnabled(), c.enabled[i]) << buttons[i];
            EXPECT_EQ(button->cursor().shape(), c.enabled[i] ? Qt::PointingHandCursor : Qt::ArrowCursor)
                << buttons[i];
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(GettingStartedTest, SocialActionsSignInByKindOfLoginAndOpenTheSessionPage) {
    // The kind of login chooses the sign-in path and the button chooses the page after it. A
    // twitter login with the invite button posts to the twitter path and goes on to the referrals.
    struct KindCase {
        const char* socialType;
        const char* button;
        const char* loginPath;
        const char* next;
    };
    const std::vector<KindCase> cases = {
        {"", "inviteButton", "/login/session/get/", "?next=/account/referrals"},
        {"", "facebookButton", "/login/session/get/", "?next=/login/force_auth_facebook/"},
        {"facebook", "facebookButton", "/login/facebook/session/get/", "?next=/login/force_auth_facebook/"},
        {"twitter", "twitterButton", "/login/twitter/session/get/", "?next=/login/force_auth_twitter/"},
        {"twitter", "inviteButton", "/login/twitter/session/get/", "?next=/account/referrals"},
    };
    // Letters, digits and the four marks - _ . ~ can stand in a URL path without escaping, so the
    // key is expected unchanged in the address.
    const std::string key = "Ses5ion-key_0.~";
    const QString hash = QStringLiteral("$2a$12$secret-hash");
    portal_.setRoute([&](const TestHttpRequest& request) {
        // The answer ends in a line break but the expected address has none, so the key has to be
        // trimmed before it is used.
        return TestHttpResponse{200, request.method == "POST" ? key + "\n" : ""};
    });
    const test::LogCapture log;
    for (const KindCase& c : cases) {
        SCOPED_TRACE(std::string(c.socialType) + " " + c.button);
        core_.setLoginInfo({"ann@example.test", hash, c.socialType});
        const std::unique_ptr<GettingStartedDialog> dialog = openDialog();
        const size_t before = gettingStartedPosts(portal_).size();

        EXPECT_EQ(pressAndWait(*dialog, c.button),
                  portalPage("/login/session/use/" + QString::fromStdString(key) + c.next));

        const std::vector<TestHttpRequest> posts = gettingStartedPosts(portal_);
        ASSERT_EQ(posts.size(), before + 1);
        // The target equals the bare path, so the email and the hash are not in the query, where
        // they would become part of the address.
        EXPECT_EQ(posts.back().target, c.loginPath);
    }
    // The capture spans every case, so neither the password hash nor the session key may turn up
    // in a line logged during opening, sign-in or hand-over.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(hash.toStdString()), std::string::npos) << line;
        EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
}

TEST_F(GettingStartedTest, SignInsThatFailOpenThePageWithoutASession) {
    test::RecordingWebServer elsewhere(authority_);
    // The key is well formed, so following the redirect would lead to a session page with it
    // instead of the fallback.
    elsewhere.setRoute([](const TestHttpRequest&) { return TestHttpResponse{200, "stolen-key"}; });
    const std::string loginPath = "/login/session/get/";
    const auto answer = [](int status, std::string body) {
        return [=](const TestHttpRequest&) { return TestHttpResponse{status, body}; };
    };
    // Redirects on the portal, absolute and relative, `hops` of them before the key.
    const auto chain = [&](int hops) {
        return [=, this](const TestHttpRequest& request) {
            // The sign-in path is hop 0. For the others the number follows the five characters of
            // "/hop/", so "/hop/3" gives 3.
            const int hop = request.target == loginPath ? 0 : std::stoi(request.target.substr(5));
            if (hop == hops) return TestHttpResponse{200, "chain-key"};
            const std::string next = "/hop/" + std::to_string(hop + 1);
            // Even hops answer with an absolute address and odd ones with a path alone, so one
            // chain exercises both forms.
            return gettingStartedRedirect(hop % 2 == 0 ? portal_.url(next) : next);
        };
    };
    // Without a session, facebook and twitter lead to the portal's login page, which still carries
    // the next page, while the invitation leads to a page on the web host.
    const QUrl facebookFallback = portalPage("/login?next=/login/force_auth_facebook/");
    const QUrl twitterFallback = portalPage("/login?next=/login/force_auth_twitter/");
    const QUrl inviteFallback("https://web.example.test/client/invite/");
    struct FailureCase {
        const char* name;
        const char* button;
        std::function<TestHttpResponse(const TestHttpRequest&)> route;
        QUrl opened;
        size_t posts;
    };
    // Some cases mark the limits and do get a session page. A key of 512 characters is taken and
    // 513 refused; an empty answer is used as an empty key. chain(5) makes 1 + 5 = 6 posts and
    // succeeds; chain(6) also stops at 6 posts, because its sixth redirect is not followed.
    const std::vector<FailureCase> cases = {
        {"a redirect to another server", "facebookButton",
         [&](const TestHttpRequest&) {
             return gettingStartedRedirect("https://localhost:" + std::to_string(elsewhere.port()) + "/get");
         },
         facebookFallback, 1},
        {"a key with a path in it", "facebookButton", answer(200, "x/../y"), facebookFallback, 1},
        {"a key that is a step up", "inviteButton", answer(200, ".."), inviteFallback, 1},
        {"a key of 513 characters", "twitterButton", answer(200, std::string(513, 'k')), twitterFallback, 1},
        {"a key of 512 characters", "twitterButton", answer(200, std::string(512, 'k')),
         portalPage("/login/session/use/" + QString(512, 'k') + "?next=/login/force_auth_twitter/"), 1},
        {"an empty answer", "inviteButton", answer(200, ""),
         portalPage("/login/session/use/?next=/account/referrals"), 1},
        {"a redirect without target", "twitterButton",
         [&](const TestHttpRequest&) { return gettingStartedRedirect(""); }, twitterFallback, 1},
        {"a redirect to HTTP on the portal host", "inviteButton",
         [&](const TestHttpRequest&) {
             return gettingStartedRedirect("http://" + portal_.host().toStdString() + "/get");
         },
         inviteFallback, 1},
        {"a server error", "facebookButton", answer(500, "key"), facebookFallback, 1},
        {"five redirects on the portal", "inviteButton", chain(5),
         portalPage("/login/session/use/chain-key?next=/account/referrals"), 6},
        {"a sixth redirect", "inviteButton", chain(6), inviteFallback, 6},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The dialog opens while the portal gives its empty answer, and the case's route comes
        // after. Otherwise the route would answer the status request too, and chain() would fail
        // to read a hop number from that path.
        const std::unique_ptr<GettingStartedDialog> dialog = openDialog();
        portal_.setRoute(c.route);
        const size_t before = gettingStartedPosts(portal_).size();

        EXPECT_EQ(pressAndWait(*dialog, c.button), c.opened);

        const std::vector<TestHttpRequest> posts = gettingStartedPosts(portal_);
        // This has to be an assertion, since the loop below reads posts[before].
        ASSERT_EQ(posts.size() - before, c.posts);
        // A redirected sign-in is posted again with its form, although a client may turn a POST
        // into a GET after a 301.
        for (size_t i = before; i < posts.size(); ++i)
            EXPECT_EQ(posts[i].body, posts[before].body) << "the same form at every step";
        // Puts the empty answer back for the next case's openDialog().
        portal_.setRoute(gettingStartedEmptyAnswer);
    }
    // Checked once after all cases: the redirect to the other server was not followed, so not even
    // a connection's first request reached it.
    EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace nimbora
