/*
 * Checks the page where folders are added: what it shows while idle and uploading, and which
 * signals it emits for clicks, drops and suggestions. The fixture builds the page over scripted
 * prompts and a fake core, and its signals are turned into short texts in one list, so a test
 * compares what came out and in which order. Upload states are fed in as progress records, pointer
 * and drop input as events sent to the drop area. A second fixture adds a temporary home, so that
 * the suggestion buttons look for folders the test controls. Checks of visibility need the page
 * shown first, because a child of a hidden window counts as invisible.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUrl>
#include <memory>

#include "gui/main/ReduxUICloudifyWidget.h"
#include "gui/main/RxUIDialogStack.h"
#include "gui/main/RxUIDropArea.h"
#include "gui/shell/GuiSettings.h"
#include "tests/gui/main/DropTestContext.h"
#include "tests/gui/main/WidgetEvents.h"
#include "tests/support/core/ScopedEnvironment.h"

namespace {

using nimbora::ReduxUICloudifyWidget;
using nimbora::RxUIDialogStack;
using nimbora::RxUIDropArea;
using nimbora::NimboraConstants::ProgressInfo;
using nimbora::test::dragAndDrop;
using nimbora::test::DropTestContext;
using nimbora::test::pointerInto;
using nimbora::test::pointerOutOf;

// The two texts of the instruction line: at rest, and while the pointer is over the drop area.
constexpr char kIdle[] = "Drag & Drop a folder to add to Nimbora!";
constexpr char kHover[] = "Click to open Explorer";

// A progress record with just the four fields that these tests vary; the others keep their
// defaults.
ProgressInfo record(const QString& uuid, qint32 type, qint64 sent, qint64 total) {
    ProgressInfo info;
    info.uuid = uuid;
    info.type = type;
    info.sentBytes = sent;
    info.totalBytes = total;
    return info;
}

// Holds the page and a log of its signals. Nothing is shown by the constructor, so a test that
// asks for visibility calls show() itself, while clicks and drops also work on the hidden page.
class CloudifyWidgetTest : public ::testing::Test {
  protected:
    CloudifyWidgetTest() : page_(std::make_unique<ReduxUICloudifyWidget>(program_.context)) {
        // The help test computes the panel's position from this width of 630.
        page_->resize(630, 500);
        // Each signal gets its own prefix, so one list tells both the kind and the order. Two
        // folders dropped together become a single entry, "folders:" with the paths joined by "|",
        // which can't be mistaken for two "folder:" entries.
        QObject::connect(page_.get(), &ReduxUICloudifyWidget::folderDropped,
                         [this](const QString& path) { emitted_.append("folder:" + path); });
        QObject::connect(page_.get(), &ReduxUICloudifyWidget::foldersDropped,
                         [this](const QList<QString>& paths) {
                             emitted_.append("folders:" + QStringList(paths).join('|'));
                         });
        QObject::connect(page_.get(), &ReduxUICloudifyWidget::linkDropped,
                         [this](const QString& link) { emitted_.append("link:" + link); });
    }
    // Settings outlive the page, so a value left by one test would decide whether the next one
    // sees the suggestions.
    ~CloudifyWidgetTest() override { nimbora::GuiSettings::remove("HideSuggestions"); }

    template <class T>
    T* child(const char* name) {
        // Children are found by object name and type together, so a widget that is renamed or
        // changes its class is reported here with the name that was looked for.
        auto* found = page_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    RxUIDropArea* area() { return child<RxUIDropArea>("dropWidget"); }
    QProgressBar* bar() { return child<QProgressBar>("globalProgressBar"); }
    QString countText() { return child<QLabel>("globalProgressLabel")->text(); }
    QString instruction() { return child<QLabel>("instructionLabel")->text(); }
    // Tells whether the page is in its uploading state, and checks on the way that the widgets
    // agree: bar, count and active cloud are visible together, and the instruction line exactly
    // when they are not. With the page hidden that last check fails, since both sides are then
    // invisible.
    bool uploadingShown() {
        const bool shown = bar()->isVisible();
        EXPECT_EQ(child<QLabel>("globalProgressLabel")->isVisible(), shown);
        EXPECT_EQ(child<QLabel>("instructionLabel")->isVisible(), !shown);
        EXPECT_EQ(child<QLabel>("bgCloudiconActiveLabel")->isVisible(), shown);
        return shown;
    }
    // The suggestions and the widget around the drag hint have to appear and vanish together, so
    // one answer stands for both.
    bool suggestionsShown() {
        const bool shown = child<QWidget>("suggestionsArea")->isVisible();
        EXPECT_EQ(child<QWidget>("dragWidget")->isVisible(), shown);
        return shown;
    }
    // Drags `data` onto the drop area and drops it there; whether the drag was taken.
    bool dropOnArea(const QMimeData& data) { return dragAndDrop(*area(), data).dragAccepted; }
    // Sends only the release of the left button, without a press before it, so the area has to act
    // on the release alone. The event goes straight to the area, which is why the page need not be
    // visible.
    void clickArea() {
        QMouseEvent event(QEvent::MouseButtonRelease, QPointF(200, 130), QPointF(200, 130), Qt::LeftButton,
                          Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(area(), &event);
    }

    // Declared before page_, which is built from its context: members are destroyed in reverse
    // order, so the prompts and the core outlive the page.
    DropTestContext program_;
    std::unique_ptr<ReduxUICloudifyWidget> page_;
    QStringList emitted_;
};

TEST_F(CloudifyWidgetTest, ANewPageIsIdleWithFourSuggestionsAndItsPicturesLoad) {
    page_->show();
    EXPECT_FALSE(uploadingShown());
    EXPECT_EQ(instruction(), kIdle);
    EXPECT_TRUE(suggestionsShown());
    EXPECT_FALSE(child<QToolButton>("externalToolButton")->isVisible());
    EXPECT_FALSE(child<QLabel>("externalLabel")->isVisible());
    for (const char* name : {"musicToolButton", "videosToolButton", "photosToolButton", "docsToolButton"})
        EXPECT_TRUE(child<QToolButton>(name)->isVisible()) << name;
    EXPECT_EQ(area()->areaType(), 0);

    const QString helpStyle = child<QPushButton>("helpButton")->styleSheet();
    // A style sheet can name a picture that isn't in the resources without any error, so both
    // halves are checked: the style names the path, and the path loads.
    for (const char* picture : {"helpButton.png", "helpButton_Selected.png"}) {
        EXPECT_TRUE(helpStyle.contains(QString(":/reduxAssets/") + picture)) << picture;
        EXPECT_FALSE(QPixmap(QString(":/reduxAssets/") + picture).isNull()) << picture;
    }
    const struct {
        const char* button;
        const char* icon;
    } suggestions[] = {{"musicToolButton", "Music"},
                       {"videosToolButton", "Videos"},
                       {"photosToolButton", "Photos"},
                       {"docsToolButton", "Docs"},
                       {"externalToolButton", "External"}};
    // The external button is hidden on a new page, yet its pictures are checked like the others.
    for (const auto& s : suggestions) {
        const QString style = child<QToolButton>(s.button)->styleSheet();
        for (const char* kind : {"", "_Hover", "_Pressed"}) {
            // The second place takes the state, empty for the normal picture: "Music" with
            // "_Hover" gives dropMusicIcon_Hover.png, and with "" dropMusicIcon.png.
            const QString picture = QString(":/reduxAssets/drop%1Icon%2.png").arg(s.icon, kind);
            EXPECT_TRUE(style.contains(picture)) << s.button << " " << kind;
            EXPECT_FALSE(QPixmap(picture).isNull()) << picture.toStdString();
        }
    }
}

// Changes the setting between showings of one and the same page, so a value read once in the
// constructor would fail here. Each change is made while the page is hidden, because the next
// show() is what has to pick it up.
TEST_F(CloudifyWidgetTest, HideSuggestionsIsReadAtEveryShowing) {
    nimbora::GuiSettings::writeInt("HideSuggestions", 1);
    page_->show();
    EXPECT_FALSE(suggestionsShown());
    page_->hide();
    nimbora::GuiSettings::writeInt("HideSuggestions", 0);
    page_->show();
    EXPECT_TRUE(suggestionsShown());
    page_->hide();
    nimbora::GuiSettings::writeInt("HideSuggestions", 1);
    page_->show();
    EXPECT_FALSE(suggestionsShown());
    page_->hide();
    // A text that is no number counts as not set, so the suggestions stay visible.
    nimbora::GuiSettings::writeText("HideSuggestions", "yes");
    page_->show();
    EXPECT_TRUE(suggestionsShown());
}

// The bar shows the sum of sent bytes over the sum of totals, not the mean of the folders' own
// percentages, which would give 25 for the first two records.
TEST_F(CloudifyWidgetTest, TheBarSharesTheBytesSentOfAllFoldersInProgress) {
    page_->show();
    page_->updateGlobalProgress(record("a", ProgressInfo::Running, 50, 100));
    page_->updateGlobalProgress(record("b", ProgressInfo::Started, 0, 300));
    EXPECT_TRUE(uploadingShown());
    // (50 + 0) of (100 + 300) bytes is 12.5 percent, cut down to 12.
    EXPECT_EQ(bar()->value(), 12);
    EXPECT_EQ(countText(), "Uploading 2 folders.");

    page_->updateGlobalProgress(record("a", ProgressInfo::Done, 100, 100));
    EXPECT_TRUE(uploadingShown());
    // A finished folder leaves the sum together with its bytes. Only b is left with 0 of 300, so
    // the bar falls from 12 back to 0 instead of counting the 100 bytes of a.
    EXPECT_EQ(bar()->value(), 0);
    EXPECT_EQ(countText(), "Uploading 1 folders.");

    // With the last folder done the page goes back to idle, including the background picture of
    // the cloud.
    page_->updateGlobalProgress(record("b", ProgressInfo::Done, 300, 300));
    EXPECT_FALSE(uploadingShown());
    EXPECT_EQ(instruction(), kIdle);
    EXPECT_EQ(child<QLabel>("bgCloudiconLabel")->styleSheet(),
              "background-image: url(:/reduxAssets/dropAreaBG.png);");
}

// A share can't be computed from a total of 0, from negative counts or from more sent than there
// is. Such a folder still counts as uploading, but the bar keeps its last valid value.
TEST_F(CloudifyWidgetTest, CountsThatGiveNoShareKeepTheBarWhereItWas) {
    page_->show();
    page_->updateGlobalProgress(record("a", ProgressInfo::Running, 30, 100));
    EXPECT_EQ(bar()->value(), 30);
    // Takes the only folder away, so the cases below start with no valid counts in the sum. The
    // bar is hidden now but still holds 30, the value each case expects to find again.
    page_->updateGlobalProgress(record("a", ProgressInfo::Cancelled, 30, 100));
    EXPECT_FALSE(uploadingShown());

    const struct {
        const char* what;
        qint64 sent;
        qint64 total;
    } cases[] = {{"a total of 0", 0, 0},
                 {"more sent than the total", 500, 100},
                 {"counts of -1", -1, -1},
                 {"a negative sent count", -1, 100}};
    // The cases share the uuid "z", so each record replaces the one before and the count stays at
    // 1.
    for (const auto& c : cases) {
        page_->updateGlobalProgress(record("z", ProgressInfo::Started, c.sent, c.total));
        EXPECT_TRUE(uploadingShown()) << c.what;
        EXPECT_EQ(bar()->value(), 30) << c.what;
        EXPECT_EQ(countText(), "Uploading 1 folders.") << c.what;
    }
}

// Follows two folders through the record types. A record is matched by its uuid: a known one
// updates its folder, and one that ends a folder the page doesn't have changes nothing.
TEST_F(CloudifyWidgetTest, PausedFoldersStayCountedCancelledOnesGoAndUnknownRecordsChangeNothing) {
    page_->show();
    page_->updateGlobalProgress(record("a", ProgressInfo::Running, 10, 100));
    page_->updateGlobalProgress(record("b", ProgressInfo::Running, 10, 100));
    page_->updateGlobalProgress(record("a", ProgressInfo::Paused, 60, 100));
    EXPECT_EQ(countText(), "Uploading 2 folders.");
    // A paused folder keeps its place in both sums: (60 + 10) of 200 bytes is 35 percent.
    EXPECT_EQ(bar()->value(), 35);
    // The type 9 is none the page handles, so the counts that come with it must be ignored too.
    // Had they been taken, the bar would show (60 + 100) of 200, which is 80.
    page_->updateGlobalProgress(record("b", 9, 100, 100));
    EXPECT_EQ(countText(), "Uploading 2 folders.");
    EXPECT_EQ(bar()->value(), 35);
    page_->updateGlobalProgress(record("b", ProgressInfo::Cancelled, 0, 0));
    EXPECT_EQ(countText(), "Uploading 1 folders.");
    // Only a is left, with 60 of 100. The zero counts in the record that cancelled b don't enter
    // the sum.
    EXPECT_EQ(bar()->value(), 60);
    page_->updateGlobalProgress(record("unknown", ProgressInfo::Done, 0, 0));
    EXPECT_EQ(page_->foldersInProgress(), 1);
    page_->updateGlobalProgress(record("a", ProgressInfo::Cancelled, 0, 0));
    EXPECT_FALSE(uploadingShown());
    // An unhandled type must not start an upload either, now that a is no longer known.
    page_->updateGlobalProgress(record("a", 9, 0, 0));
    EXPECT_FALSE(uploadingShown());
}

// Entering the area replaces the instruction line and leaving puts back what stood there before,
// which need not be the idle text.
TEST_F(CloudifyWidgetTest, HoveringTheDropAreaExplainsTheClickAndLeavingRestoresTheLine) {
    page_->show();
    pointerInto(*area());
    EXPECT_EQ(instruction(), kHover);
    pointerOutOf(*area());
    EXPECT_EQ(instruction(), kIdle);

    child<QLabel>("instructionLabel")->setText("Almost there");
    pointerInto(*area());
    EXPECT_EQ(instruction(), kHover);
    // A second enter without a leave between them finds the hover text already in the line. The
    // leave then has to end at the idle text, so that the hover text can't stay behind as the
    // remembered line.
    pointerInto(*area());
    pointerOutOf(*area());
    EXPECT_EQ(instruction(), kIdle);

    // With one enter and one leave the custom line does come back.
    child<QLabel>("instructionLabel")->setText("Almost there");
    pointerInto(*area());
    pointerOutOf(*area());
    EXPECT_EQ(instruction(), "Almost there");
}

// Two clicks open two choosers. The second returns an empty choice, as when the user cancels, and
// must emit nothing, so the list holds just the first folder while two requests were made.
TEST_F(CloudifyWidgetTest, ClickingTheDropAreaPicksAFolderFromHome) {
    program_.prompts.choose({"/home/me/Projects"});
    program_.prompts.choose({});
    clickArea();
    clickArea();
    EXPECT_EQ(emitted_, QStringList{"folder:/home/me/Projects"});
    ASSERT_EQ(program_.prompts.fileRequests().size(), 2);
    const nimbora::FileRequest& request = program_.prompts.fileRequests().first();
    EXPECT_EQ(request.parent, page_.get());
    EXPECT_EQ(request.mode, nimbora::FileRequest::Mode::ExistingFolder);
    EXPECT_EQ(request.caption, "Select a Folder to make zededuvi");
    EXPECT_EQ(request.folder, QDir::homePath());
    EXPECT_TRUE(request.options.testFlag(QFileDialog::ShowDirsOnly));
}

TEST_F(CloudifyWidgetTest, DropsOnTheAreaArePassedOnUnchanged) {
    QTemporaryDir folders;
    QDir(folders.path()).mkpath("a");
    QDir(folders.path()).mkpath("b");
    const QString a = folders.filePath("a");
    const QString b = folders.filePath("b");
    QMimeData one, two, link;
    one.setUrls({QUrl::fromLocalFile(a)});
    // b stands before a on purpose: the paths have to arrive in the order of the drop, not sorted.
    two.setUrls({QUrl::fromLocalFile(b), QUrl::fromLocalFile(a)});
    link.setText("https://example.org/s/x");
    dropOnArea(one);
    dropOnArea(two);
    dropOnArea(link);
    EXPECT_EQ(emitted_,
              (QStringList{"folder:" + a, "folders:" + b + "|" + a, "link:https://example.org/s/x"}));
}

// While the help panel is open the drop area takes no drag, no hover and no click. The test closes
// the panel in both possible ways, by the help button and by the panel's own button, and expects
// the area to work again after each.
TEST_F(CloudifyWidgetTest, TheHelpButtonOpensAndClosesTheStorageHelpAndDropsWaitMeanwhile) {
    page_->show();
    auto* help = child<QPushButton>("helpButton");
    help->click();
    // A QPointer turns null when the panel is destroyed, which lets the test tell a deleted panel
    // from one that is merely hidden.
    QPointer<RxUIDialogStack> overlay = page_->findChild<RxUIDialogStack*>();
    ASSERT_FALSE(overlay.isNull());
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->currentIndex(), 0);
    // Centred across the page: the left edge is 315 minus half the panel's width, and the top is
    // at 100.
    EXPECT_EQ(overlay->pos(), QPoint(630 / 2 - overlay->width() / 2, 100));
    EXPECT_TRUE(page_->helpOpen());
    EXPECT_TRUE(help->isDown());

    QMimeData data;
    data.setText("https://example.org/s/x");
    // The same data is accepted once the help is closed, so it is the open panel that causes this
    // refusal and not the content.
    EXPECT_FALSE(dropOnArea(data));
    pointerInto(*area());
    EXPECT_EQ(instruction(), kIdle);
    clickArea();
    EXPECT_TRUE(emitted_.isEmpty());
    EXPECT_TRUE(help->isDown());

    help->click();
    EXPECT_FALSE(page_->helpOpen());
    EXPECT_FALSE(help->isDown());
    // No event loop runs in the test, so a deletion requested with deleteLater() happens only when
    // its posted event is delivered here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(overlay.isNull());
    EXPECT_TRUE(dropOnArea(data));
    // Exactly one entry: the drop made while the help was open is gone and isn't delivered
    // afterwards.
    EXPECT_EQ(emitted_, QStringList{"link:https://example.org/s/x"});

    // Its own CLOSE button ends the help the same way.
    help->click();
    overlay = page_->findChild<RxUIDialogStack*>();
    ASSERT_FALSE(overlay.isNull());
    overlay->findChild<QPushButton*>("p1CloseButton")->click();
    EXPECT_FALSE(page_->helpOpen());
    EXPECT_FALSE(help->isDown());
    EXPECT_TRUE(area()->dropEnabled());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(overlay.isNull());
}

// The suggestions read the desktop's folders of a home of the test's own.
class CloudifySuggestionsTest : public CloudifyWidgetTest {
  protected:
    // The base class has already built the page when the environment changes, so the page has to
    // look up its folders at the click and not in its constructor. USER gets a name that should
    // have no media folder on the machine running the test.
    CloudifySuggestionsTest()
        : environment_({{"HOME", home_.path().toStdString()},
                        {"XDG_CONFIG_HOME", home_.filePath(".config").toStdString()},
                        {"USER", "nobody-in-the-drop-tests"}}) {}

    // Makes the folder in the temporary home and returns the path the page is expected to emit.
    QString made(const QString& name) {
        QDir(home_.path()).mkpath(name);
        return home_.filePath(name);
    }
    // Writes the desktop's own file of folder names. The file is closed when the function returns,
    // so the lines are on disk before the page reads them.
    void writeUserDirs(const QByteArray& lines) {
        QDir(home_.path()).mkpath(".config");
        QFile file(home_.filePath(".config/user-dirs.dirs"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(lines);
    }

    // Must come before environment_, whose initialiser takes the paths from it.
    QTemporaryDir home_;
    nimbora::test::ScopedEnvironment environment_;
};

TEST_F(CloudifySuggestionsTest, EachSuggestionAddsItsDesktopFolderOrSaysItIsMissing) {
    const QString music = made("Music");
    const QString videos = made("Videos");
    const QString documents = made("Documents");
    // Only one answer is needed: Pictures is the one folder of the four that isn't made.
    program_.prompts.answer(QMessageBox::Ok);
    for (const char* button : {"musicToolButton", "videosToolButton", "photosToolButton", "docsToolButton"})
        child<QToolButton>(button)->click();
    // The missing folder leaves no gap and no empty entry, and the button after it still works.
    EXPECT_EQ(emitted_, (QStringList{"folder:" + music, "folder:" + videos, "folder:" + documents}));
    ASSERT_EQ(program_.prompts.messages().size(), 1);
    const nimbora::MessageRequest& box = program_.prompts.messages().first();
    EXPECT_EQ(box.parent, nullptr);
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.text, "Directory Not Found!");
    EXPECT_EQ(box.informativeText, "Nimbora couldn't find '" + home_.filePath("Pictures") + "'!");
}

// The desktop's file has precedence over the default names: Songs is emitted although a Music
// folder exists too. An entry that is just the home itself marks a folder as turned off, and the
// page then falls back to Pictures instead of offering the whole home. Films is named in the file
// but not made, so the message has to show that name and not Videos.
TEST_F(CloudifySuggestionsTest, TheDesktopsNamesForTheFoldersHoldAndATurnedOffFolderIsNeverTheHome) {
    const QString songs = made("Songs");
    const QString pictures = made("Pictures");
    made("Music");
    writeUserDirs(
        "XDG_MUSIC_DIR=\"$HOME/Songs\"\nXDG_PICTURES_DIR=\"$HOME/\"\nXDG_VIDEOS_DIR=\"$HOME/Films\"\n");
    program_.prompts.answer(QMessageBox::Ok);
    page_->cloudifyMusic();
    page_->cloudifyPhotos();
    page_->cloudifyVideos();
    EXPECT_EQ(emitted_, (QStringList{"folder:" + songs, "folder:" + pictures}));
    ASSERT_EQ(program_.prompts.messages().size(), 1);
    EXPECT_EQ(program_.prompts.messages().first().informativeText,
              "Nimbora couldn't find '" + home_.filePath("Films") + "'!");
}

TEST_F(CloudifySuggestionsTest, TheExternalDriveChooserStartsAtHomeWithoutAMediaFolder) {
    program_.prompts.choose({"/media/stick"});
    page_->cloudifyExternal();
    EXPECT_EQ(emitted_, QStringList{"folder:/media/stick"});
    ASSERT_EQ(program_.prompts.fileRequests().size(), 1);
    EXPECT_EQ(program_.prompts.fileRequests().first().caption, "Select a Folder");
    EXPECT_EQ(program_.prompts.fileRequests().first().folder, QDir::homePath());
    // Confirms that the home is the temporary one; otherwise the check before it would also pass
    // with the real home.
    EXPECT_EQ(QDir::homePath(), QDir(home_.path()).canonicalPath());
}

}  // namespace
