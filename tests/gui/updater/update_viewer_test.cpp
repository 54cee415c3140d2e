// The update viewer against a loopback HTTPS distribution host of a test authority: its window and
// the toggle of its details, the release notes in their forms (plain, HTML, Latin-1, through
// redirects it may and may not follow, too large, refused, untrusted), links and resources of the
// notes, the accept and cancel signals and the stored auto-install choice.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "gui/updater/AvailableUpdate.h"
#include "gui/updater/NimboraUpdaterViewer.h"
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

using test::TestHttpResponse;

// A loopback round trip takes well under a second, also under the sanitizers.
constexpr int kViewerWaitMs = 20000;
// What the notes browser shows after every kind of failure: a bad status, a refused redirect, an
// oversized body or an untrusted certificate. The tests compare the whole text, so a partly shown
// body fails them as well.
constexpr char kViewerFailureText[] =
    "Nimbora has encountered problems downloading changelog for this update.";
// The start of the log line for a failed download. It is searched for as a part of the captured
// line, so the reason that follows may change without breaking the test.
constexpr char kViewerFailureLog[] = "NimboraUpdater: Changelog feed download failed: ";

// Builds one scripted answer. The Location header is added only for a non-empty `location`, which
// is how `viewerReply(301)` comes to be a redirect without a target.
TestHttpResponse viewerReply(int status, std::string body = {}, std::string location = {},
                             std::string contentType = "text/plain") {
    TestHttpResponse response{status, std::move(body), std::move(contentType)};
    if (!location.empty()) response.headers = {{"Location", std::move(location)}};
    return response;
}

// The members depend on their declaration order: the bundle needs the folder and the authority,
// the server needs the authority, and the environment needs the bundle path and the server's host.
// A viewer created in a test therefore finds both variables already set. The context comes last
// because it holds the core and the prompts declared above it.
class UpdateViewerTest : public ::testing::Test {
  protected:
    // The auto-install choice outlives a viewer, so each test starts with none stored.
    UpdateViewerTest() { GuiSettings::remove(QString::fromLatin1(NimboraConstants::kAutoInstallUpdate)); }

    // With an empty path the link stays unset, which makes the viewer fall back to the default
    // notes address on the distribution host. Any other path is turned into an address on the
    // fixture's own server.
    AvailableUpdate offer(const std::string& notesPath = "/notes.html") const {
        AvailableUpdate update;
        update.version = QStringLiteral("2.4.1");
        if (!notesPath.empty()) update.releaseNotesLink = QString::fromStdString(server_.url(notesPath));
        return update;
    }

    // A viewer of `update` whose notes request has ended.
    std::unique_ptr<NimboraUpdaterViewer> viewerWithNotes(const AvailableUpdate& update) {
        // Constructing the viewer starts the request, so the server must have its route or script
        // before this is called. The wait runs the event loop, which lets the reply arrive. EXPECT
        // is used because ASSERT cannot return from a function with a result; after a timeout the
        // viewer is still handed back.
        auto viewer = std::make_unique<NimboraUpdaterViewer>(context_, update);
        EXPECT_TRUE(QTest::qWaitFor([&] { return viewer->notesFinished(); }, kViewerWaitMs));
        return viewer;
    }

    // The browser is looked up by its object name, so renaming the widget in the viewer breaks
    // these tests at run time and not at compile time.
    static QTextBrowser* notesOf(NimboraUpdaterViewer& viewer) {
        return viewer.findChild<QTextBrowser*>(QStringLiteral("changelogBrowser"));
    }

    // Request targets in the order the server recorded them, over its whole life. Comparing with a
    // full list thus also proves that nothing further was asked for.
    std::vector<std::string> targets() const {
        std::vector<std::string> result;
        for (const auto& request : server_.requests()) result.push_back(request.target);
        return result;
    }

    test::TempDir folders_{"update-viewer"};
    test::TestCertificateAuthority authority_;
    const std::filesystem::path bundle_ = authority_.writeCertificate(folders_ / "ca.pem");
    test::RecordingWebServer server_{authority_};
    test::ScopedEnvironment environment_{
        {{"NIMBORA_CA_BUNDLE", bundle_.string()}, {"NIMBORA_DIST_HOST", server_.host().toStdString()}}};
    test::FakeCore core_;
    test::ScriptedPrompts prompts_;
    // Addresses the viewer hands over for opening. The callback of the context records them here
    // in place of starting a real browser, so a test can check exactly what would have been
    // opened.
    std::vector<QUrl> opened_;
    ShellContext context_{core_, prompts_, CommandContext{&core_, QString()},
                          [this](const QUrl& url) { opened_.push_back(url); }};
};

// Checks the collapsed window first, then opens and closes the details once, and looks at the
// notes only at the end, because the window has to be usable before they have arrived.
TEST_F(UpdateViewerTest, WindowShowsTheOfferAndTogglesItsDetails) {
    server_.setRoute([](const auto&) { return viewerReply(200, "Faster sync."); });
    AvailableUpdate update = offer();
    // A version with markup in it: the label has to show the tags as characters and not render
    // them as bold.
    update.version = QStringLiteral("<b>3.0</b>");
    NimboraUpdaterViewer viewer(context_, update);
    viewer.show();

    EXPECT_EQ(viewer.windowTitle(), "Nimbora Update Available!");
    EXPECT_EQ(viewer.windowModality(), Qt::ApplicationModal);
    auto* version = viewer.findChild<QLabel*>(QStringLiteral("versionLabel"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), "Version <b>3.0</b>");
    // `text()` returns the same string whether or not the label renders it, so only the format
    // proves that the tags stay plain.
    EXPECT_EQ(version->textFormat(), Qt::PlainText);
    auto* update_button = viewer.findChild<QPushButton*>(QStringLiteral("updateButton"));
    ASSERT_NE(update_button, nullptr);
    EXPECT_TRUE(update_button->isDefault());
    EXPECT_FALSE(viewer.findChild<QCheckBox*>(QStringLiteral("check_AutoInstallUpdate"))->isVisible());

    auto* toggle = viewer.findChild<QPushButton*>(QStringLiteral("toggleDetailsButton"));
    ASSERT_NE(toggle, nullptr);
    auto* notes = notesOf(viewer);
    // Used before the first click and after the second, so that collapsing must restore the very
    // state the window opened in. Equal minimum and maximum sizes mean the user cannot resize it.
    const auto expectCollapsed = [&] {
        EXPECT_FALSE(viewer.isExpanded());
        EXPECT_EQ(viewer.size(), QSize(450, 150));
        EXPECT_EQ(viewer.minimumSize(), viewer.maximumSize());
        EXPECT_EQ(toggle->text(), "Show Details");
        EXPECT_FALSE(notes->isVisible());
    };
    expectCollapsed();
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(viewer.isExpanded());
    EXPECT_EQ(viewer.size(), QSize(450, 400));
    EXPECT_EQ(toggle->text(), "Hide Details");
    EXPECT_TRUE(notes->isVisible());
    QTest::mouseClick(toggle, Qt::LeftButton);
    expectCollapsed();

    // The notes were fetched once, at construction, whether shown or not.
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewer.notesFinished(); }, kViewerWaitMs));
    EXPECT_EQ(targets(), std::vector<std::string>{"/notes.html"});
    EXPECT_EQ(notes->toPlainText(), "Faster sync.");
}

// A picture missing from the resources would only load as a null pixmap, without any error at
// build time. Paths with and without the slash after the colon are both tried and both have to
// resolve.
TEST_F(UpdateViewerTest, PicturesOfTheWindowAreCompiledIn) {
    for (const char* name : {":/reduxAssets/updateIconLarge.png", ":/reduxAssets/arrowDown.png",
                             ":reduxAssets/arrowDown.png", ":reduxAssets/arrowUp.png"}) {
        EXPECT_FALSE(QPixmap(QString::fromLatin1(name)).isNull()) << name;
    }
}

TEST_F(UpdateViewerTest, ReleaseNotesInTheirForms) {
    // One row is a complete exchange: the replies in the order they are used, and what must be
    // visible and recorded afterwards.
    struct NotesCase {
        const char* name;
        // One reply for each request expected, except in "six redirects", where the sixth reply is
        // itself a redirect that must not be followed.
        std::vector<TestHttpResponse> responses;
        std::string notesPath;  // the offer's link; empty: the distribution host's default
        QString shown;          // the browser's plain text; the failure text when empty
        std::vector<std::string> targets;
        std::string finalPath;  // of the notes address at the end
    };
    const std::string port = std::to_string(server_.port());
    const std::string html = "<html><body><h1>Nimbora 2.4.1</h1><p>Faster <b>sync</b>.</p></body></html>";
    // Lines of 64 bytes: a megabyte on one line would take the text layout minutes.
    std::string limit;
    while (limit.size() < NimboraUpdaterViewer::kMaxNotesSize) limit += std::string(63, 'x') + "\n";
    // The first request and five followed redirects make six targets. The same list serves the
    // five and the six redirect cases, since the sixth redirect is refused and adds no request.
    const std::vector<std::string> sixRedirects = {"/notes.html", "/r1", "/r2", "/r3", "/r4", "/r5"};
    std::vector<TestHttpResponse> redirectChain;
    // Reply number i points to "/r" and i: the answer to /notes.html leads to /r1, and the answer
    // to /r5 leads to /r6, which must never be requested.
    for (int i = 1; i <= 6; ++i) redirectChain.push_back(viewerReply(302, "", "/r" + std::to_string(i)));
    // The size cases need `limit` to be exactly the maximum, which holds while that is a multiple
    // of 64: 1048576 bytes are 16384 lines, and one more "x" goes over. In the Latin-1 case the
    // lone byte 0xE9 is not valid UTF-8, so the expected é appears only if the text is decoded as
    // Latin-1. Refused redirects expect the path of the last address actually requested.
    const std::vector<NotesCase> cases = {
        {"plain text",
         {viewerReply(200, "Fixes:\n- faster sync")},
         "/notes.html",
         "Fixes:\n- faster sync",
         {"/notes.html"},
         "/notes.html"},
        {"HTML",
         {viewerReply(200, html, "", "text/html")},
         "/notes.html",
         "Nimbora 2.4.1\nFaster sync.",
         {"/notes.html"},
         "/notes.html"},
        {"Latin-1",
         {viewerReply(200, "caf\xe9")},
         "/notes.html",
         QStringLiteral("caf\u00e9"),
         {"/notes.html"},
         "/notes.html"},
        {"the default address",
         {viewerReply(200, "default notes")},
         "",
         "default notes",
         {"/releaseNotes.html"},
         "/releaseNotes.html"},
        {"1 MiB exactly",
         {viewerReply(200, limit)},
         "/notes.html",
         QString::fromStdString(limit),
         {"/notes.html"},
         "/notes.html"},
        {"same host, relative then absolute",
         {viewerReply(301, "", "/moved"), viewerReply(302, "", server_.url("/moved2")),
          viewerReply(200, "moved notes")},
         "/notes.html",
         "moved notes",
         {"/notes.html", "/moved", "/moved2"},
         "/moved2"},
        {"five redirects",
         {redirectChain[0], redirectChain[1], redirectChain[2], redirectChain[3], redirectChain[4],
          viewerReply(200, "far notes")},
         "/notes.html",
         "far notes",
         sixRedirects,
         "/r5"},
        {"six redirects", redirectChain, "/notes.html", "", sixRedirects, "/r5"},
        {"a redirect to http",
         {viewerReply(301, "", "http://127.0.0.1:" + port + "/moved")},
         "/notes.html",
         "",
         {"/notes.html"},
         "/notes.html"},
        // localhost reaches the same server with a certificate naming it: only the rule stops it.
        {"a redirect to another host",
         {viewerReply(301, "", "https://localhost:" + port + "/moved")},
         "/notes.html",
         "",
         {"/notes.html"},
         "/notes.html"},
        {"a redirect to a file",
         {viewerReply(301, "", "file:///etc/hostname")},
         "/notes.html",
         "",
         {"/notes.html"},
         "/notes.html"},
        {"a redirect without target", {viewerReply(301)}, "/notes.html", "", {"/notes.html"}, "/notes.html"},
        {"404", {viewerReply(404, "missing")}, "/notes.html", "", {"/notes.html"}, "/notes.html"},
        {"500", {viewerReply(500, "broken")}, "/notes.html", "", {"/notes.html"}, "/notes.html"},
        {"1 MiB and a byte",
         {viewerReply(200, limit + "x")},
         "/notes.html",
         "",
         {"/notes.html"},
         "/notes.html"},
    };
    for (const NotesCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingWebServer& server = server_;
        // The server is shared by all cases and its record keeps growing, so the case's own
        // requests are those from this index on.
        const std::size_t before = server.requests().size();
        server.script(c.responses);
        // Has to exist before the viewer, because the failure is logged while the notes are being
        // fetched. A new capture for each case keeps the lines of earlier ones out.
        const test::LogCapture log;
        const auto viewer = viewerWithNotes(offer(c.notesPath));
        std::vector<std::string> sent;
        const auto requests = server.requests();
        for (std::size_t i = before; i < requests.size(); ++i) sent.push_back(requests[i].target);
        EXPECT_EQ(sent, c.targets);
        // Relative links in the notes are resolved against this address, so it must follow
        // accepted redirects (/moved2 after two of them) and stay put on a refused one.
        EXPECT_EQ(viewer->notesAddress().path().toStdString(), c.finalPath);
        // An empty `shown` marks a failing case; it selects the failure text here and the expected
        // log line below.
        const bool failed = c.shown.isEmpty();
        EXPECT_EQ(notesOf(*viewer)->toPlainText(),
                  failed ? QString::fromLatin1(kViewerFailureText) : c.shown);
        const auto lines = log.lines();
        const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find(kViewerFailureLog) != std::string::npos;
        });
        // Checked in both directions: a failure must be logged, and a successful download must not
        // leave a failure line.
        EXPECT_EQ(logged, failed);
    }
}

// The second server's certificate comes from an authority that is absent from the bundle in
// NIMBORA_CA_BUNDLE. It would answer 200 with readable notes, so only the certificate check can
// lead to the failure text.
TEST_F(UpdateViewerTest, NotesFromAnUntrustedServerAreNotShown) {
    test::TestCertificateAuthority stranger;
    test::RecordingWebServer untrusted{stranger};
    untrusted.setRoute([](const auto&) { return viewerReply(200, "untrusted notes"); });
    AvailableUpdate update = offer();
    update.releaseNotesLink = QString::fromStdString(untrusted.url("/notes.html"));
    const auto viewer = viewerWithNotes(update);
    EXPECT_EQ(notesOf(*viewer)->toPlainText(), kViewerFailureText);
}

TEST_F(UpdateViewerTest, OnlyHttpsLinksOfTheNotesReachTheBrowser) {
    server_.setRoute([](const auto&) {
        return viewerReply(200,
                           "<p><a href=\"https://example.org/changes\">changes</a> "
                           "<a href=\"file:///etc/passwd\">passwords</a> "
                           "<a href=\"javascript:alert(1)\">script</a> "
                           "<a href=\"http://example.org/plain\">plain</a> "
                           "<a href=\"/more.html\">more</a></p>",
                           "", "text/html");
    });
    const auto viewer = viewerWithNotes(offer());
    viewer->show();
    // The notes are hidden while the window is collapsed, and the click below needs them visible
    // and laid out.
    viewer->onToggleDetailsButtonClicked();
    auto* notes = notesOf(*viewer);
    // With both properties off, QTextBrowser only emits `anchorClicked` and leaves the decision to
    // the viewer. The test stops here otherwise, as the clicks below could then open or load the
    // links directly.
    ASSERT_FALSE(notes->openLinks());
    ASSERT_FALSE(notes->openExternalLinks());
    // Kept for comparison at the end, to show that no link replaced the text.
    const QString shown = notes->toPlainText();

    // A real click on the first link, then every link as the browser reports it.
    const int at = shown.indexOf(QStringLiteral("changes"));
    ASSERT_GE(at, 0);
    QTextCursor cursor(notes->document());
    // Two characters in is inside the word and so on the link. The notes are a single paragraph,
    // so the index in the plain text is also the position in the document.
    cursor.setPosition(at + 2);
    const QPoint point = notes->cursorRect(cursor).center();
    // The cursor rectangle is in viewport coordinates, so the click goes to the viewport and not
    // to the browser widget around it.
    QTest::mouseClick(notes->viewport(), Qt::LeftButton, {}, point);
    EXPECT_EQ(opened_, std::vector<QUrl>{QUrl("https://example.org/changes")});

    // The real click already recorded the first address; without clearing, it would be counted
    // twice below.
    opened_.clear();
    for (const char* link : {"https://example.org/changes", "file:///etc/passwd", "javascript:alert(1)",
                             "http://example.org/plain", "/more.html"}) {
        // Emitting the signal reaches the viewer's handler without depending on where each link
        // was laid out. The links are passed as written in the notes, so "/more.html" arrives
        // still relative.
        emit notes->anchorClicked(QUrl(QString::fromLatin1(link)));
    }
    // Two of the five remain: the https link as it was, and the relative one completed with the
    // https address of the notes. The file, javascript and plain http links are dropped.
    EXPECT_EQ(opened_, (std::vector<QUrl>{QUrl("https://example.org/changes"),
                                          QUrl(QString::fromStdString(server_.url("/more.html")))}));
    // Nothing was followed inside the window either.
    EXPECT_TRUE(notes->source().isEmpty());
    EXPECT_EQ(notes->toPlainText(), shown);
    EXPECT_EQ(targets(), std::vector<std::string>{"/notes.html"});
}

TEST_F(UpdateViewerTest, NotesLoadNoResources) {
    // A real picture on disk, one in the program's resources, one on the notes' host, a style sheet
    // on disk and pictures as data: addresses: the notes draw none of them.
    const QString picture = QString::fromStdString((folders_ / "secret.png").string());
    QImage secret(16, 16, QImage::Format_ARGB32);
    // A valid picture, 16 pixels wide, so a load that did happen could be told from a placeholder
    // by its width.
    secret.fill(Qt::red);
    ASSERT_TRUE(secret.save(picture));
    const QString sheet = QString::fromStdString((folders_ / "style.css").string());
    {
        QFile file(sheet);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("p { color: red; }");
    }
    // The same picture encoded in memory, for the data: address that needs neither disk nor
    // network.
    const QByteArray png = [&] {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        secret.save(&buffer, "PNG");
        return bytes.toBase64();
    }();
    // Five ways to name a picture: a file address, a bare path, a compiled-in resource, an https
    // address and inline data. The compiled-in one exists, as the test of the pictures shows, so
    // its absence from the notes is a refusal and not a missing file.
    const QStringList pictures = {QUrl::fromLocalFile(picture).toString(), picture,
                                  QStringLiteral(":/reduxAssets/updateIconLarge.png"),
                                  QString::fromStdString(server_.url("/picture.png")),
                                  QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png)};
    QString html =
        QStringLiteral("<html><head><link rel=\"stylesheet\" href=\"%1\"></head><body><p>Notes</p>")
            .arg(QUrl::fromLocalFile(sheet).toString());
    for (const QString& name : pictures) html += QStringLiteral("<img src=\"%1\">").arg(name);
    html += QStringLiteral("</body></html>");
    // Any other target is answered too, so a request for the picture would succeed and show up in
    // the recorded targets.
    server_.setRoute([html = html.toStdString()](const test::TestHttpRequest& request) {
        return request.target == "/notes.html" ? viewerReply(200, html, "", "text/html")
                                               : viewerReply(200, "not to be asked");
    });

    const auto viewer = viewerWithNotes(offer());
    viewer->show();
    viewer->onToggleDetailsButtonClicked();
    auto* notes = notesOf(*viewer);
    (void)viewer->grab();  // lays out and draws the pictures

    for (const QString& name : pictures) {
        SCOPED_TRACE(name.left(60).toStdString());
        // Asks the document in the same way as its layout does, by the address as written in the
        // img tag.
        const QVariant resource = notes->document()->resource(QTextDocument::ImageResource, QUrl(name));
        const QImage image = resource.value<QImage>();
        // Allows a null image, whose width is 0, or a one-pixel placeholder, but not the 16-pixel
        // original.
        EXPECT_LE(image.width(), 1);
    }
    EXPECT_FALSE(
        notes->document()->resource(QTextDocument::StyleSheetResource, QUrl::fromLocalFile(sheet)).isValid());
    const QTextCharFormat text = notes->document()->begin().charFormat();
    // A format without a colour of its own reports black, so red could only come from the style
    // sheet on disk.
    EXPECT_NE(text.foreground().color(), QColor(Qt::red));
    // The picture's address on the notes' host was never requested, not even while drawing.
    EXPECT_EQ(targets(), std::vector<std::string>{"/notes.html"});
}

// Runs each way of closing the window against a stored value. The signals belong to the two
// buttons alone, while the choice is written on every way out, including those that emit nothing.
TEST_F(UpdateViewerTest, ButtonsSignalAndEveryCloseStoresTheAutoInstallChoice) {
    enum class Ending { Update, NotNow, CloseButton, Escape };
    struct CloseCase {
        const char* name;
        Ending ending;
        std::optional<int> stored;  // before the window is shown
        bool tick;                  // the box is flipped while shown
        bool checkedAtShow;
        int accepted, cancelled;
        int storedAfter;
    };
    // Only a stored 1 ticks the box; absent, 0 and 2 leave it unticked. For example, "window
    // closed, stored 1, unticked" opens ticked, is flipped, and must leave 0 behind with neither
    // signal sent. "Update!, stored 2" opens unticked and is written back as 0.
    const std::vector<CloseCase> cases = {
        {"Update!, absent", Ending::Update, std::nullopt, false, false, 1, 0, 0},
        {"Not Now, stored 1", Ending::NotNow, 1, false, true, 0, 1, 1},
        {"window closed, stored 1, unticked", Ending::CloseButton, 1, true, true, 0, 0, 0},
        {"Escape, stored 0, ticked", Ending::Escape, 0, true, false, 0, 0, 1},
        {"Update!, stored 2", Ending::Update, 2, false, false, 1, 0, 0},
    };
    server_.setRoute([](const auto&) { return viewerReply(200, "notes"); });
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = QString::fromLatin1(NimboraConstants::kAutoInstallUpdate);
        if (c.stored) {
            GuiSettings::writeInt(key, *c.stored);
        } else {
            // Every case leaves a value behind, so "absent" has to be made by removing the key and
            // not by merely writing nothing.
            GuiSettings::remove(key);
        }
        // Created after the setting is prepared, so that the box can take its state from it. The
        // notes are not waited for: closing must work while they may still be loading.
        NimboraUpdaterViewer viewer(context_, offer());
        QSignalSpy accepted(&viewer, &NimboraUpdaterViewer::acceptUpdateSignal);
        QSignalSpy cancelled(&viewer, &NimboraUpdaterViewer::cancelUpdateSignal);
        viewer.show();
        auto* box = viewer.findChild<QCheckBox*>(QStringLiteral("check_AutoInstallUpdate"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->isChecked(), c.checkedAtShow);
        // Flipped in code because the box is not visible while the details are collapsed, so there
        // is nothing to click.
        if (c.tick) box->setChecked(!box->isChecked());
        switch (c.ending) {
            case Ending::Update:
                QTest::mouseClick(viewer.findChild<QPushButton*>(QStringLiteral("updateButton")),
                                  Qt::LeftButton);
                break;
            case Ending::NotNow:
                QTest::mouseClick(viewer.findChild<QPushButton*>(QStringLiteral("cancelButton")),
                                  Qt::LeftButton);
                break;
            case Ending::CloseButton:
                // `close()` returns false when the window refuses to close, so this also checks
                // that the viewer accepts it.
                EXPECT_TRUE(viewer.close());
                break;
            case Ending::Escape:
                QTest::keyClick(&viewer, Qt::Key_Escape);
                break;
        }
        EXPECT_FALSE(viewer.isVisible());
        EXPECT_EQ(accepted.size(), c.accepted);
        EXPECT_EQ(cancelled.size(), c.cancelled);
        // The comparison is with a filled optional, so a key that was never written fails here
        // even where 0 is expected.
        EXPECT_EQ(GuiSettings::readInt(key), std::optional<int>(c.storedAfter));
    }
}

}  // namespace
}  // namespace nimbora
