/*
 * Checks how a drop area turns drops, pointer moves and mouse releases into signals and background
 * pictures. A test usually takes an area from the fixture, tied to the fixture's prompts and core,
 * and attaches a recorder that writes the area's signals as texts into one list. Events then go
 * straight to the widget, and the list, the label's style sheet and the calls noted by prompts and
 * core are compared with what is expected. The recorder must be attached before the events it
 * should see, and answers must be laid down before the drop that asks for them.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <functional>
#include <memory>

#include "gui/main/RxUIDropArea.h"
#include "tests/gui/main/DropTestContext.h"
#include "tests/gui/main/WidgetEvents.h"

namespace {

using nimbora::RxUIDropArea;
using nimbora::test::dragAndDrop;
using nimbora::test::DropResult;
using nimbora::test::DropTestContext;
using nimbora::test::pointerInto;
using nimbora::test::pointerOutOf;

// The quotes and the part after the semicolon belong to the format's name, so the text must match
// in full for the area to find the data.
constexpr char kShellItems[] = "application/x-qt-windows-mime;value=\"Shell IDList Array\"";

// The signals of an area, in order, as texts: "folder:<path>", "folders:<a|b>", "share:<path>",
// "link:<text>", "hover", "unhover", "click".
struct Emitted {
    QStringList events;

    // The lambdas capture this and are connected without a receiver object, so the connections
    // last as long as the area does. An Emitted must therefore stay at its address and must not be
    // outlived by further signals of the area.
    explicit Emitted(RxUIDropArea& area) {
        QObject::connect(&area, &RxUIDropArea::folderDropped,
                         [this](const QString& path) { events.append("folder:" + path); });
        // One signal gives one event however many paths it carries: two folders become
        // "folders:/a|/b", a single one "folders:/a".
        QObject::connect(&area, &RxUIDropArea::foldersDropped, [this](const QList<QString>& paths) {
            events.append("folders:" + QStringList(paths).join('|'));
        });
        QObject::connect(&area, &RxUIDropArea::shareFolderDropped,
                         [this](const QString& path) { events.append("share:" + path); });
        QObject::connect(&area, &RxUIDropArea::linkDropped,
                         [this](const QString& link) { events.append("link:" + link); });
        QObject::connect(&area, &RxUIDropArea::hoverSignal, [this] { events.append("hover"); });
        QObject::connect(&area, &RxUIDropArea::unhoverSignal, [this] { events.append("unhover"); });
        QObject::connect(&area, &RxUIDropArea::singleClickSignal, [this] { events.append("click"); });
    }
};

// The label is found by its object name and shows both the idle and the hover picture, so the
// style sheet tells which of the two is set. It can be read while the area is hidden.
QString idleStyle(RxUIDropArea& area) {
    return area.findChild<QLabel*>("bgCloudiconLabel")->styleSheet();
}

// The whole style sheet is compared, so one more property or blank on the label's side makes a
// test fail, not only a different picture.
QString style(const char* picture) {
    return QStringLiteral("background-image: url(:/reduxAssets/%1);").arg(QLatin1String(picture));
}

// Sends a release with no press before it, so a click counted here rests on the release alone. The
// held buttons are NoButton because the released one is no longer down. sendEvent returns after
// the handler has run, so signals are already recorded by then.
void release(QWidget& area, QPoint at) {
    QMouseEvent event(QEvent::MouseButtonRelease, at, area.mapToGlobal(at), Qt::RightButton, Qt::NoButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&area, &event);
}

// GoogleTest builds a new fixture for each test, so folders, prompts and calls never carry over
// from one to the next. Areas are locals of the test bodies and are gone before program_ is
// destroyed.
class DropAreaTest : public ::testing::Test {
  protected:
    // The blank in "My Photos" matters: a file URL writes it as %20, and the tests expect it back
    // as a blank in the reported path.
    DropAreaTest() {
        QDir(folders_.path()).mkpath("Music");
        QDir(folders_.path()).mkpath("My Photos");
        music_ = folders_.filePath("Music");
        photos_ = folders_.filePath("My Photos");
    }

    // The type selects pictures and rules: 0 is the plain drop area, 1 the sync area, 2 the share
    // area. The caller owns the area.
    std::unique_ptr<RxUIDropArea> makeArea(int type) {
        auto area = std::make_unique<RxUIDropArea>();
        area->setContext(program_.context);
        area->setAreaType(type);
        return area;
    }

    QTemporaryDir folders_;
    DropTestContext program_;
    QString music_;
    QString photos_;
};

// Link text is tried before URLs and wins on a share area too. Without such text the number of
// URLs decides between the single and the plural signal, and only a single local one depends on
// the area type.
TEST_F(DropAreaTest, EachDropIsSortedByTheFirstRuleThatMatches) {
    const auto text = [](const QString& value) { return [value](QMimeData& data) { data.setText(value); }; };
    const auto urls = [](const QList<QUrl>& value) {
        return [value](QMimeData& data) { data.setUrls(value); };
    };
    const QUrl music = QUrl::fromLocalFile(music_);
    const QUrl photos = QUrl::fromLocalFile(photos_);
    const QUrl web("https://www.example.org/s/abc");
    // The prefix has 20 characters and 1 << 20 is 1048576, so the link is 1048596 characters long
    // and must arrive uncut.
    const QString bigLink = "https://example.org/" + QString(1 << 20, 'x');
    // Content is given as a function that fills a QMimeData, since that class is a QObject and
    // cannot be copied into a table. The plural signal depends on the URLs before filtering: web,
    // music and ftp are three, so the one path left is still reported as "folders:", not
    // "folder:".
    const struct {
        const char* what;
        int type;
        std::function<void(QMimeData&)> fill;
        QStringList events;
    } cases[] = {
        {"link in capitals", 0, text("HTTPS://Example.org/S/Ab"), {"link:HTTPS://Example.org/S/Ab"}},
        {"plain link on a share area", 2, text("http://example.org/a b"), {"link:http://example.org/a b"}},
        {"a megabyte of link", 0, text(bigLink), {"link:" + bigLink}},
        {"blank before the scheme", 0, text(" https://example.org"), {}},
        {"text shorter than a scheme", 0, text("http:/"), {}},
        {"other text", 0, text("/home/me/Music"), {}},
        {"file URL as text", 0, text(music.toString()), {}},
        {"browser link: text and URLs",
         0,
         [&](QMimeData& data) {
             // Both formats are present. Only the text yields the link, as a lone web URL without
             // text gives no event in the cases below.
             data.setUrls({web});
             data.setText(web.toString());
         },
         {"link:" + web.toString()}},
        {"a file manager's folder: its URL and a text form",
         0,
         [&](QMimeData& data) {
             // The text here is a bare path without a scheme, so it fails the link rule and the
             // URL has to decide. If any text ended the search, folders dragged from such file
             // managers would be lost.
             data.setUrls({music});
             data.setText(music_);
         },
         {"folder:" + music_}},
        {"HTML with text",
         0,
         [](QMimeData& data) {
             data.setHtml("<a href=\"https://example.org\">x</a>");
             data.setText("https://example.org");
         },
         {"link:https://example.org"}},
        {"HTML alone names no link", 0, [](QMimeData& data) { data.setHtml("<b>x</b>"); }, {}},
        {"one folder", 0, urls({photos}), {"folder:" + photos_}},
        {"one folder on a sync area", 1, urls({photos}), {"folder:" + photos_}},
        {"one folder on a share area", 2, urls({photos}), {"share:" + photos_}},
        {"one file URL of no folder",
         0,
         urls({QUrl::fromLocalFile("/nowhere/x.txt")}),
         {"folder:/nowhere/x.txt"}},
        {"one web URL", 0, urls({web}), {}},
        {"one web URL on a share area", 2, urls({web}), {}},
        {"two folders in drop order", 0, urls({photos, music}), {"folders:" + photos_ + "|" + music_}},
        {"two folders on a sync area", 1, urls({music, photos}), {"folders:" + music_ + "|" + photos_}},
        {"web URLs are left out", 0, urls({web, music, QUrl("ftp://host/x")}), {"folders:" + music_}},
        {"unknown content of a megabyte",
         0,
         [](QMimeData& data) { data.setData("application/x-unknown", QByteArray(1 << 20, '\xff')); },
         {}},
        {"nothing at all", 0, [](QMimeData&) {}, {}},
    };
    for (const auto& c : cases) {
        // A new area for each case keeps the state left by one drop from changing the next.
        auto area = makeArea(c.type);
        const Emitted emitted(*area);
        QMimeData data;
        c.fill(data);
        const DropResult result = dragAndDrop(*area, data);
        // The drag is accepted in every case, even with no data at all: entering does not depend
        // on whether the drop will later give a signal.
        EXPECT_TRUE(result.dragAccepted) << c.what;
        EXPECT_EQ(emitted.events, c.events) << c.what;
    }
    // program_ serves all the cases, so one check after the loop shows that none of them opened a
    // box or asked the core.
    EXPECT_TRUE(program_.prompts.messages().isEmpty());
    EXPECT_TRUE(program_.core.calls().isEmpty());
}

// The leading blank keeps this text from being a link, and the table above expects no event for
// it. The drop is accepted all the same, so acceptance must not be read as a sign that something
// was reported.
TEST_F(DropAreaTest, TextIsTakenEvenWhenItNamesNoLink) {
    auto area = makeArea(0);
    QMimeData data;
    data.setText(" https://example.org");
    EXPECT_TRUE(dragAndDrop(*area, data).dropAccepted);
}

TEST_F(DropAreaTest, SeveralFoldersCannotBeSharedAtOnceAndTheAreaStaysUsable) {
    auto area = makeArea(2);
    const Emitted emitted(*area);
    QMimeData two;
    two.setUrls({QUrl::fromLocalFile(music_), QUrl::fromLocalFile(photos_)});
    // The answer is set first because the box is asked for while the drop is being handled, before
    // dragAndDrop returns.
    program_.prompts.answer(QMessageBox::Ok);
    dragAndDrop(*area, two);
    EXPECT_TRUE(emitted.events.isEmpty());
    // An assertion that stops the test, because first() on an empty list is not allowed.
    ASSERT_EQ(program_.prompts.messages().size(), 1);
    const nimbora::MessageRequest& box = program_.prompts.messages().first();
    EXPECT_EQ(box.parent, nullptr);
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.text, "You cannot send multiple folders simultaneously!");
    EXPECT_EQ(box.informativeText, "Please send each folder one by one.");
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_EQ(idleStyle(*area), style("shareAreaBG.png"));

    // The same area takes a single folder afterwards, which shows that the refusal leaves nothing
    // behind that blocks the next drop.
    QMimeData one;
    one.setUrls({QUrl::fromLocalFile(music_)});
    dragAndDrop(*area, one);
    EXPECT_EQ(emitted.events, QStringList{"share:" + music_});
}

TEST_F(DropAreaTest, ShellItemsAreResolvedByTheCoreWhateverTheAreaType) {
    // The second byte is zero, so the length must be given: without it the array would end after
    // one byte.
    const QByteArray items("\x14\x00\x1f\x50\xe0\x4f", 6);
    // Type 2 is included to show that a resolved path is reported as "folder:" there too, not as
    // "share:" like a folder URL.
    for (int type : {0, 2}) {
        auto area = makeArea(type);
        const Emitted emitted(*area);
        QMimeData data;
        data.setData(kShellItems, items);
        // Two answers for two drops, used in order. The first gives the folder event, while the
        // empty second one must give none, so one event is expected from two drops.
        program_.core.queueAnswer("resolveDroppedPath", QStringLiteral("/home/me/Network Place"));
        program_.core.queueAnswer("resolveDroppedPath", QString());
        dragAndDrop(*area, data);
        dragAndDrop(*area, data);
        EXPECT_EQ(emitted.events, QStringList{"folder:/home/me/Network Place"}) << type;
    }
    // Two area types with two drops each make four calls, all with the dropped bytes unchanged, in
    // hex: resolveDroppedPath(14001f50e04f).
    EXPECT_EQ(program_.core.callTexts("resolveDroppedPath"),
              QStringList(4, "resolveDroppedPath(" + QString::fromLatin1(items.toHex()) + ")"));
}

TEST_F(DropAreaTest, WithoutTheProgramDropsThatNeedItDoNothing) {
    // Built directly rather than by makeArea, so setContext is never called. The two drops are the
    // kinds that otherwise need the core and the message box, and both must end quietly without
    // them.
    RxUIDropArea area;
    area.setAreaType(2);
    const Emitted emitted(area);
    QMimeData items;
    items.setData(kShellItems, "abc");
    dragAndDrop(area, items);
    QMimeData two;
    two.setUrls({QUrl::fromLocalFile(music_), QUrl::fromLocalFile(photos_)});
    dragAndDrop(area, two);
    EXPECT_TRUE(emitted.events.isEmpty());
}

// The frame includes its edges: x from 83 to 335 and y from 43 to 227, which is 253 by 185 pixels.
// The cases take two opposite corners, a point inside, one pixel beyond each side and a point
// outside the widget.
TEST_F(DropAreaTest, AClickCountsOnlyInsideTheDashedFrame) {
    auto area = makeArea(0);
    const Emitted emitted(*area);
    const struct {
        QPoint at;
        bool counts;
    } cases[] = {{{83, 43}, true},    {{335, 227}, true},  {{200, 130}, true}, {{82, 100}, false},
                 {{336, 100}, false}, {{100, 228}, false}, {{100, 42}, false}, {{-5, -5}, false}};
    for (const auto& c : cases) {
        // The recorder keeps events of earlier cases, so only the growth of the list counts.
        const qsizetype before = emitted.events.size();
        release(*area, c.at);
        EXPECT_EQ(emitted.events.size() - before, c.counts ? 1 : 0) << c.at.x() << "," << c.at.y();
    }
}

TEST_F(DropAreaTest, ADisabledAreaRefusesDragsDropsHoversAndClicksButStillReportsLeaving) {
    auto area = makeArea(0);
    const Emitted emitted(*area);
    area->setDropEnabled(false);
    EXPECT_FALSE(area->acceptDrops());

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(music_)});
    const DropResult result = dragAndDrop(*area, data);
    EXPECT_FALSE(result.dragAccepted);
    EXPECT_FALSE(result.dropAccepted);
    // Entering a disabled area neither signals nor changes the picture, but leaving it still gives
    // "unhover". Receivers must therefore cope with an "unhover" that had no "hover" before it.
    pointerInto(*area);
    EXPECT_EQ(idleStyle(*area), style("dropAreaBG.png"));
    release(*area, {200, 130});
    pointerOutOf(*area);
    EXPECT_EQ(emitted.events, QStringList{"unhover"});

    area->setDropEnabled(true);
    EXPECT_TRUE(area->acceptDrops());
    dragAndDrop(*area, data);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(emitted.events, (QStringList{"unhover", "folder:" + music_}));
}

// The types differ after a drop: type 0 keeps the hover picture until the pointer leaves, while 1
// and 2 return to the idle one at once.
TEST_F(DropAreaTest, PicturesFollowTheDragPointerAndAreaType) {
    const struct {
        int type;
        const char* idle;
        const char* hover;
        const char* active;
        const char* afterDrop;
    } cases[] = {
        {0, "dropAreaBG.png", "dropAreaBGHover.png", "dropAreaBGActive.png", "dropAreaBGHover.png"},
        {1, "syncAreaBG.png", "syncAreaBGHover.png", "syncAreaBGActive.png", "syncAreaBG.png"},
        {2, "shareAreaBG.png", "shareAreaBGHover.png", "shareAreaBGActive.png", "shareAreaBG.png"},
    };
    for (const auto& c : cases) {
        auto area = makeArea(c.type);
        auto* active = area->findChild<QLabel*>("bgCloudiconActiveLabel");
        auto* idle = area->findChild<QLabel*>("bgCloudiconLabel");
        EXPECT_EQ(idleStyle(*area), style(c.idle));
        EXPECT_EQ(active->styleSheet(), style(c.active));
        // A style sheet naming a missing picture still compares equal, so the resources themselves
        // are loaded here.
        EXPECT_FALSE(QPixmap(QString(":/reduxAssets/") + c.idle).isNull()) << c.idle;
        EXPECT_FALSE(QPixmap(QString(":/reduxAssets/") + c.hover).isNull()) << c.hover;
        EXPECT_FALSE(QPixmap(QString(":/reduxAssets/") + c.active).isNull()) << c.active;

        QMimeData data;
        // This text gives no signal, so the picture after the drop follows from the drop itself
        // and not from its result.
        data.setText("not a link");
        dragAndDrop(*area, data);
        EXPECT_EQ(idleStyle(*area), style(c.afterDrop)) << c.type;
        pointerOutOf(*area);
        EXPECT_EQ(idleStyle(*area), style(c.idle)) << c.type;

        // Sent by hand because dragAndDrop would go on to the drop, and here the drag has to leave
        // again without one.
        QDragEnterEvent drag(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(area.get(), &drag);
        EXPECT_EQ(idleStyle(*area), style(c.hover)) << c.type;
        QDragLeaveEvent dragLeave;
        QCoreApplication::sendEvent(area.get(), &dragLeave);
        EXPECT_EQ(idleStyle(*area), style(c.idle)) << c.type;

        // isVisible is false for children of a hidden window, so the label checks below need the
        // area shown.
        area->show();
        pointerInto(*area);
        EXPECT_EQ(idleStyle(*area), style(c.hover)) << c.type;
        area->setActive(true);
        EXPECT_FALSE(idle->isVisible());
        EXPECT_TRUE(active->isVisible());
        // Ending the active state also resets the picture: it was the hover one before setActive
        // and is idle now, though the pointer never left.
        area->setActive(false);
        EXPECT_TRUE(idle->isVisible());
        EXPECT_FALSE(active->isVisible());
        EXPECT_EQ(idleStyle(*area), style(c.idle)) << c.type;
    }
}

TEST_F(DropAreaTest, AnUnknownAreaTypeIsKeptButChangesNoPicture) {
    auto area = makeArea(2);
    // Type 7 replaces 2, yet the share pictures stay and entering does not change them. The share
    // rule no longer applies either: two folders are reported instead of being refused with a box.
    area->setAreaType(7);
    EXPECT_EQ(area->areaType(), 7);
    pointerInto(*area);
    EXPECT_EQ(idleStyle(*area), style("shareAreaBG.png"));
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(music_), QUrl::fromLocalFile(photos_)});
    // Attached after pointerInto, so the list holds only what the drop gives.
    const Emitted emitted(*area);
    dragAndDrop(*area, data);
    EXPECT_EQ(emitted.events, QStringList{"folders:" + music_ + "|" + photos_});
}

TEST_F(DropAreaTest, HoverIsReportedBeforeItsPictureAndLeavingAlwaysRestoresTheIdleOne) {
    auto area = makeArea(0);
    QString pictureAtHover;
    // The slot runs while the signal is being emitted, so it reads the label as it is at that
    // moment: still idle, with the hover picture set only afterwards.
    QObject::connect(area.get(), &RxUIDropArea::hoverSignal, [&] { pictureAtHover = idleStyle(*area); });
    const Emitted emitted(*area);
    pointerInto(*area);
    EXPECT_EQ(pictureAtHover, style("dropAreaBG.png"));
    EXPECT_EQ(idleStyle(*area), style("dropAreaBGHover.png"));
    pointerOutOf(*area);
    EXPECT_EQ(idleStyle(*area), style("dropAreaBG.png"));
    EXPECT_EQ(emitted.events, (QStringList{"hover", "unhover"}));
}

}  // namespace
