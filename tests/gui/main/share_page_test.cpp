// The Send page over the fake core: its looks, the share it starts, its progress, the link and the
// addresses its buttons open (recorded), with a folder name and a link that hold URL and markup
// syntax.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QMovie>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>
#include <functional>
#include <memory>
#include <utility>

#include "gui/main/ReduxUIShareWidget.h"
#include "gui/main/RxUIDialogStack.h"
#include "gui/main/RxUIDropArea.h"
#include "gui/shell/GuiSettings.h"
#include "tests/gui/main/DropTestContext.h"
#include "tests/gui/main/WidgetEvents.h"
#include "tests/support/core/ScopedEnvironment.h"

namespace {

using nimbora::ReduxUIShareWidget;
using nimbora::RxUIDialogStack;
using nimbora::RxUIDropArea;
using nimbora::NimboraConstants::ProgressInfo;
using nimbora::test::dragAndDrop;
using nimbora::test::DropTestContext;
using nimbora::test::FakeCore;
using nimbora::test::pointerInto;
using nimbora::test::pointerOutOf;
using ShareQuery = QList<std::pair<QString, QString>>;

constexpr char kShareIdle[] = "Drag & Drop anything here to send it to your friends!";
constexpr char kShareCreating[] = "Creating a Share Link...";
constexpr char kSharePortal[] = "portal.test:4003";
const QString kShareKeys = QString(64, 'a') + '/' + QString(64, 'b');
const QString kPortalLink = QStringLiteral("https://portal.test:4003/send/") + kShareKeys;

ProgressInfo shareRecord(qint32 type, qint64 sent, qint64 total, const QString& uuid = "u-1") {
    ProgressInfo info;
    info.uuid = uuid;
    info.type = type;
    info.sentBytes = sent;
    info.totalBytes = total;
    return info;
}

// The query of `url` as pairs, each value decoded as a form would decode it ("+" a blank), so that
// a "+" meant literally must arrive percent-encoded.
ShareQuery shareQueryItems(const QUrl& url) {
    ShareQuery items;
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QString& pair : query.split('&', Qt::SkipEmptyParts)) {
        const qsizetype equals = pair.indexOf('=');
        const auto decoded = [](QString text) {
            return QUrl::fromPercentEncoding(text.replace('+', ' ').toLatin1());
        };
        items.append({decoded(pair.left(equals)), decoded(pair.mid(equals + 1))});
    }
    return items;
}

class SharePageTest : public ::testing::Test {
  protected:
    SharePageTest() : page_(std::make_unique<ReduxUIShareWidget>(program_.context)) {
        page_->resize(630, 500);
        page_->show();
    }
    ~SharePageTest() override { nimbora::GuiSettings::remove("CurrentDeviceID1"); }

    template <class T = QWidget>
    T* child(const char* name) {
        auto* found = page_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    RxUIDropArea* area() { return child<RxUIDropArea>("dropWidget"); }
    QString instruction() { return child<QLabel>("instructionLabel")->text(); }
    QString progressText() { return child<QLabel>("progressInfoLabel")->text(); }
    bool areaActive() { return child("bgCloudiconActiveLabel")->isVisible(); }
    // The names of `names` that are on show.
    QStringList shown(const QStringList& names) {
        QStringList visible;
        for (const QString& name : names)
            if (child(name.toLatin1().constData())->isVisible()) visible.append(name);
        return visible;
    }
    bool dropOnArea(const QMimeData& data) { return dragAndDrop(*area(), data).dragAccepted; }
    void hoverArea() { pointerInto(*area()); }
    void leaveArea() { pointerOutOf(*area()); }
    void click(const char* button) { child<QPushButton>(button)->click(); }
    // The link as the core delivers it: queued from another thread.
    void deliverLink(const QString& shown, const QString& link) {
        program_.core.emitFromOtherThread(
            [shown, link](FakeCore& core) { emit core.shareLinkSignal(shown, link); });
        QCoreApplication::processEvents();
    }
    QUrl lastOpened() { return program_.openedUrls.isEmpty() ? QUrl() : program_.openedUrls.last(); }

    nimbora::test::ScopedEnvironment portal_{{{"NIMBORA_PORTAL_HOST", kSharePortal}}};
    DropTestContext program_;
    std::unique_ptr<ReduxUIShareWidget> page_;
};

const QStringList kShareParts = {"instructionLabel", "progressBar", "progressInfoLabel", "cancelShareButton",
                                 "shareLinkArea",    "socialArea",  "spinnerArea",       "clearLinkButton"};

TEST_F(SharePageTest, EachLookShowsItsPartsAndTheDropAreaFollows) {
    const struct {
        const char* look;
        std::function<void()> reach;
        QStringList shown;
        const char* instruction;  // null: not checked
        bool dropsOn;
        bool active;
    } looks[] = {
        {"idle", [] {}, {"instructionLabel"}, kShareIdle, true, false},
        {"link requested",
         [this] { page_->showLinkRequested(); },
         {"instructionLabel", "spinnerArea"},
         kShareCreating,
         true,
         false},
        {"sharing",
         [this] { page_->updateSharingProgress(shareRecord(ProgressInfo::Started, 10, 100)); },
         {"progressBar", "progressInfoLabel", "cancelShareButton"},
         nullptr,
         false,
         true},
        {"link shown",
         [this] { deliverLink("/home/me/Holiday Pictures", kPortalLink); },
         {"instructionLabel", "shareLinkArea", "socialArea", "clearLinkButton"},
         "Holiday Pictures",
         true,
         false},
        {"link shown while the share runs, then done",
         [this] {
             page_->showLinkRequested();
             page_->updateSharingProgress(shareRecord(ProgressInfo::Started, 0, 100));
             deliverLink("/home/me/Holiday Pictures", kPortalLink);
             EXPECT_TRUE(areaActive());
             page_->updateSharingProgress(shareRecord(ProgressInfo::Done, 100, 100));
         },
         {"instructionLabel", "shareLinkArea", "socialArea", "clearLinkButton"},
         "Holiday Pictures",
         true,
         false},
        {"failed link after a request",
         [this] {
             page_->showLinkRequested();
             deliverLink("/home/me/Holiday Pictures", QString());
         },
         {"instructionLabel"},
         kShareIdle,
         true,
         false},
        {"cleared",
         [this] {
             deliverLink("/home/me/Holiday Pictures", kPortalLink);
             click("clearLinkButton");
         },
         {"instructionLabel"},
         kShareIdle,
         true,
         false},
    };
    for (const auto& look : looks) {
        SCOPED_TRACE(look.look);
        page_ = std::make_unique<ReduxUIShareWidget>(program_.context);
        page_->show();
        look.reach();
        EXPECT_EQ(shown(kShareParts), look.shown);
        if (look.instruction) {
            EXPECT_EQ(instruction(), look.instruction);
        }
        EXPECT_EQ(area()->dropEnabled(), look.dropsOn);
        EXPECT_EQ(areaActive(), look.active);
        EXPECT_EQ(area()->areaType(), 2);
        EXPECT_EQ(child<QLabel>("loadingLabel")->movie()->state() == QMovie::Running,
                  QString(look.look) == "link requested");
    }
}

TEST_F(SharePageTest, ThePicturesOfThePageLoad) {
    const struct {
        const char* button;
        QStringList pictures;
    } buttons[] = {
        {"helpButton", {"helpButton.png", "helpButton_Selected.png"}},
        {"clearLinkButton", {"clearLinkButton.png", "clearLinkButton_Pressed.png"}},
        {"shareEmailButton", {"shareEmailIcon_Hover.png"}},
        {"shareFacebookButton", {"shareFacebookIcon_Hover.png"}},
        {"shareTwitterButton", {"shareTwitterIcon_Hover.png"}},
    };
    for (const auto& b : buttons) {
        for (const QString& picture : b.pictures) {
            const QString name = ":/reduxAssets/" + picture;
            EXPECT_TRUE(child<QPushButton>(b.button)->styleSheet().contains(name)) << b.button;
            EXPECT_FALSE(QPixmap(name).isNull()) << picture.toStdString();
        }
    }
    EXPECT_TRUE(child<QLabel>("loadingLabel")->movie()->isValid());
    EXPECT_EQ(child<QLabel>("loadingLabel")->movie()->fileName(), ":/reduxAssets/loading4.gif");
}

// The pages' busy spinners are drawn over the page: in every frame the page shows through around the
// dots (no frame brings a white square of its own).
TEST(SpinnerPicturesTest, EveryFrameLeavesThePageVisibleAroundTheDots) {
    for (const char* name : {":/reduxAssets/loading4.gif", ":/reduxAssets/loading3.gif"}) {
        QImageReader spinner{QString::fromLatin1(name)};
        int frames = 0;
        for (QImage frame = spinner.read(); !frame.isNull(); frame = spinner.read(), ++frames) {
            frame = frame.convertToFormat(QImage::Format_ARGB32);
            const int right = frame.width() - 1;
            const int bottom = frame.height() - 1;
            for (const QPoint corner :
                 {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)})
                EXPECT_EQ(qAlpha(frame.pixel(corner)), 0) << name << " frame " << frames;
            int opaqueWhite = 0;
            for (int y = 0; y <= bottom; ++y) {
                for (int x = 0; x <= right; ++x)
                    opaqueWhite += frame.pixel(x, y) == qRgba(255, 255, 255, 255);
            }
            EXPECT_EQ(opaqueWhite, 0) << name << " frame " << frames;
        }
        EXPECT_GT(frames, 1) << name;
    }
}

TEST_F(SharePageTest, ADroppedOrChosenFolderIsSentAndSeveralFoldersAreRefused) {
    QTemporaryDir folders;
    QDir(folders.path()).mkpath("a");
    QDir(folders.path()).mkpath("b");
    QMimeData one, two;
    one.setUrls({QUrl::fromLocalFile(folders.filePath("a"))});
    two.setUrls({QUrl::fromLocalFile(folders.filePath("a")), QUrl::fromLocalFile(folders.filePath("b"))});

    child<QPushButton>("copyButton")->setText("Link Copied!");
    dropOnArea(one);
    EXPECT_EQ(child<QPushButton>("copyButton")->text(), "Copy to Clipboard");
    ASSERT_TRUE(program_.core.waitForCalls("getSendThisReqLink1", 1));

    program_.prompts.answer(QMessageBox::Ok);
    dropOnArea(two);
    ASSERT_EQ(program_.prompts.messages().size(), 1);
    EXPECT_EQ(program_.prompts.messages().first().text, "You cannot send multiple folders simultaneously!");

    program_.prompts.choose({"relative/folder"});
    program_.prompts.choose({});
    page_->onDropWidgetClicked();
    page_->onDropWidgetClicked();
    ASSERT_TRUE(program_.core.waitForCalls("getSendThisReqLink1", 2));
    EXPECT_EQ(
        program_.core.callTexts("getSendThisReqLink1"),
        (QStringList{"getSendThisReqLink1(" + folders.filePath("a") + ")",
                     "getSendThisReqLink1(" + QDir::current().absoluteFilePath("relative/folder") + ")"}));
    const nimbora::FileRequest& chooser = program_.prompts.fileRequests().first();
    EXPECT_EQ(chooser.caption, "Select a Folder to Send");
    EXPECT_EQ(chooser.folder, QDir::homePath());
    EXPECT_TRUE(chooser.options.testFlag(QFileDialog::ShowDirsOnly));
}

TEST_F(SharePageTest, ProgressShowsThePercentAndTheEstimateAndCancelCancelsTheShare) {
    auto* bar = child<QProgressBar>("progressBar");
    page_->updateSharingProgress(shareRecord(ProgressInfo::Started, 0, 0));
    EXPECT_EQ(progressText(), kShareCreating);
    EXPECT_EQ(bar->value(), bar->minimum() - 1);  // reset

    // Within the first second of the clock the estimate is empty.
    page_->updateSharingProgress(shareRecord(ProgressInfo::Running, 375, 1000, "u-2"));
    EXPECT_EQ(progressText(), "Creating a Share Link...\nTime Remaining: ");
    EXPECT_EQ(bar->value(), 37);
    page_->updateSharingProgress(shareRecord(ProgressInfo::Running, 2000, 1000, QString()));
    EXPECT_EQ(bar->value(), 37);  // more than the total keeps the bar

    click("cancelShareButton");
    EXPECT_TRUE(program_.core.waitForCalls("cancelCloudification", 1));
    EXPECT_EQ(program_.core.callTexts("cancelCloudification"), QStringList{"cancelCloudification(u-2)"});
    EXPECT_TRUE(child("cancelShareButton")->isVisible());  // until the cancelled record

    page_->updateSharingProgress(shareRecord(ProgressInfo::Cancelled, 0, 0));
    EXPECT_EQ(shown(kShareParts), QStringList{"instructionLabel"});
    click("cancelShareButton");
    EXPECT_EQ(program_.core.callTexts("cancelCloudification").last(), "cancelCloudification()");
}

TEST_F(SharePageTest, HoverTextsAndTheCopyButtonsText) {
    hoverArea();
    EXPECT_EQ(instruction(), "Click to open Explorer");
    leaveArea();
    EXPECT_EQ(instruction(), kShareIdle);

    page_->showLinkRequested();
    hoverArea();
    EXPECT_EQ(instruction(), kShareCreating);

    deliverLink("/home/me/Work", kPortalLink);
    hoverArea();
    leaveArea();
    EXPECT_EQ(instruction(), "Work");

    click("copyButton");
    EXPECT_EQ(child<QPushButton>("copyButton")->text(), "Link Copied!");
    page_->hide();
    page_->show();
    EXPECT_EQ(child<QPushButton>("copyButton")->text(), "Copy to Clipboard");
}

TEST_F(SharePageTest, HelpTakesTheDropsWhileOpenAndGivesThemBackEvenDuringAShare) {
    click("helpButton");
    QPointer<RxUIDialogStack> overlay = page_->findChild<RxUIDialogStack*>();
    ASSERT_FALSE(overlay.isNull());
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->currentIndex(), 1);
    EXPECT_EQ(overlay->pos(), QPoint(630 / 2 - overlay->width() / 2, 100));
    EXPECT_TRUE(child<QPushButton>("helpButton")->isDown());
    EXPECT_FALSE(area()->dropEnabled());

    page_->updateSharingProgress(shareRecord(ProgressInfo::Started, 0, 100));
    click("helpButton");
    EXPECT_FALSE(child<QPushButton>("helpButton")->isDown());
    EXPECT_TRUE(area()->dropEnabled());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(overlay.isNull());

    click("helpButton");
    overlay = page_->findChild<RxUIDialogStack*>();
    ASSERT_FALSE(overlay.isNull());
    overlay->findChild<QPushButton*>("p2CloseButton")->click();
    EXPECT_TRUE(area()->dropEnabled());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(overlay.isNull());
    click("helpButton");
    EXPECT_NE(page_->findChild<RxUIDialogStack*>(), nullptr);
}

// A name with URL syntax and a link with markup: both shown as they are, the link escaped in the
// viewer, and every address the buttons open decoding to the composed texts.
TEST_F(SharePageTest, NamesAndLinksStayWholeInTheViewerTheClipboardAndEveryAddress) {
    nimbora::GuiSettings::writeText("CurrentDeviceID1", "me@example.org");
    const QString folder = "a&b#c+d";
    const QString link = kPortalLink + "?x=<b>1</b>&y=%41";
    deliverLink("/home/me/" + folder, link);

    EXPECT_EQ(instruction(), folder);
    EXPECT_EQ(child<QLabel>("instructionLabel")->textFormat(), Qt::PlainText);
    auto* viewer = child<QLabel>("shareLinkViewer");
    EXPECT_FALSE(viewer->text().contains("<b>"));
    EXPECT_TRUE(viewer->text().contains(link.toHtmlEscaped()));
    EXPECT_EQ(viewer->toolTip(), link);

    click("copyButton");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);

    const QString headline = "me@example.org has shared 'a&b#c+d' with you using Nimbora!";
    const struct {
        const char* button;
        const char* scheme;
        QString authority;
        const char* path;
        ShareQuery query;
    } addresses[] = {
        {"shareEmailButton",
         "mailto",
         "",
         "",
         {{"subject", headline},
          {"body", headline + "\nClick on the link below for instructions on how to access the folder: \n\n" +
                       link + "\n\nEnjoy!\n- The Nimbora Team"}}},
        {"shareFacebookButton",
         "https",
         "www.facebook.com",
         "/dialog/send",
         {{"app_id", "0"},
          {"name", "Link to instantly access 'a&b#c+d'"},
          {"link", link},
          {"redirect_uri", "http://www.nimbora.invalid/"},
          {"description", "Click on the link above to instantly access a&b#c+d via Nimbora!"},
          {"picture", "https://www.nimbora.invalid/images/nimboraIcon.png"}}},
        {"shareTwitterButton",
         "https",
         "twitter.com",
         "/intent/tweet",
         {{"url", link}, {"text", "Nimbora link to instantly access 'a&b#c+d'!"}}},
    };
    for (const auto& a : addresses) {
        SCOPED_TRACE(a.button);
        program_.openedUrls.clear();
        click(a.button);
        ASSERT_EQ(program_.openedUrls.size(), 1);
        const QUrl url = lastOpened();
        EXPECT_TRUE(url.isValid());
        EXPECT_EQ(url.scheme(), a.scheme);
        EXPECT_EQ(url.authority(), a.authority);
        EXPECT_EQ(url.path(), a.path);
        EXPECT_FALSE(url.hasFragment());
        EXPECT_EQ(shareQueryItems(url), a.query);
    }
}

TEST_F(SharePageTest, OnlyAnHttpsLinkOnThePortalHostOpensFromTheViewer) {
    const struct {
        QString link;
        bool opens;
    } links[] = {
        {kPortalLink, true},
        {"HTTPS://PORTAL.TEST:4003/send/" + kShareKeys, true},
        {"http://portal.test:4003/send/" + kShareKeys, false},
        {"https://portal.test/send/" + kShareKeys, false},
        {"https://portal.test:4003@elsewhere.test/send/" + kShareKeys, false},
        {"javascript:alert(1)//portal.test:4003", false},
        {"https://elsewhere.test/\"><a href=\"https://portal.test:4003/\">x</a>", false},
    };
    for (const auto& l : links) {
        SCOPED_TRACE(l.link.toStdString());
        program_.openedUrls.clear();
        deliverLink("/home/me/Work", l.link);
        auto* viewer = child<QLabel>("shareLinkViewer");
        emit viewer->linkActivated(l.link);
        ASSERT_EQ(program_.openedUrls.size(), l.opens ? 1 : 0);
        if (l.opens) {
            EXPECT_EQ(lastOpened(), QUrl(l.link));
        }
    }
}

TEST_F(SharePageTest, TheShownTextNamesTheFolderAndARootGivesAnEmptyName) {
    nimbora::GuiSettings::writeText("CurrentDeviceID1", "me@example.org");
    const struct {
        const char* shown;
        const char* name;
    } cases[] = {{"/home/me/Photos", "Photos"}, {"Photos of the Sea", "Photos of the Sea"}, {"/", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        deliverLink(c.shown, kPortalLink);
        EXPECT_EQ(instruction(), c.name);
        click("shareEmailButton");
        EXPECT_EQ(shareQueryItems(lastOpened()).value(0).second,
                  QString("me@example.org has shared '%1' with you using Nimbora!").arg(c.name));
    }
    // Without a stored address the mail begins with the text after it.
    nimbora::GuiSettings::remove("CurrentDeviceID1");
    click("shareEmailButton");
    EXPECT_EQ(shareQueryItems(lastOpened()).value(0).second, " has shared '' with you using Nimbora!");
}

}  // namespace
