/*
 * Tests one folder row widget at a time, without the page or the main window around it. A test
 * puts the row into a state through its setters, progress messages or hand-made Qt events, then
 * reads back what it shows: child widgets found by object name, exact style sheet strings, picture
 * pixels, menu entries and emitted signals. Most expectations sit in tables. Some tests build a
 * fresh row for each case, while others send one row through all the steps, and there the order of
 * the table matters.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QWheelEvent>
#include <chrono>
#include <thread>

#include "gui/main/RxUIFolder.h"
#include "gui/shell/NimboraConstants.h"

namespace {

using nimbora::RxUIFolder;
using ProgressInfo = nimbora::NimboraConstants::ProgressInfo;

// Compared with the name label's styleSheet() as whole strings, so even a changed space in the
// widget's sheet fails the tests.
constexpr char kDark[] = "color: rgb(25,25,25); background: transparent;";
constexpr char kGrey[] = "color: rgb(125,125,125); background: transparent;";
// Sheets of the row itself. The selector names the object, so the background does not spread to
// the labels and buttons inside. The colours of the selected and the hover sheet are checked again
// as painted pixels in TheRowPaintsItsStyleSheetBackground.
constexpr char kRowTransparent[] = "#RxUIFolder {background: transparent;}";
constexpr char kRowSelected[] = "#RxUIFolder {background: rgb(215, 231, 245);}";
constexpr char kRowHover[] = "#RxUIFolder {background: rgb(240, 244, 254);}";
constexpr char kRowHoverSelected[] = "#RxUIFolder {background: rgb(225, 230, 240);}";

// Object names are part of what these tests rely on: findChild gives null for a name that no child
// has.
QLabel* label(RxUIFolder& row, const char* name) {
    return row.findChild<QLabel*>(QString::fromLatin1(name));
}
QProgressBar* bar(RxUIFolder& row) {
    return row.findChild<QProgressBar*>(QStringLiteral("progressBar"));
}
QPushButton* button(RxUIFolder& row, const char* name) {
    return row.findChild<QPushButton*>(QString::fromLatin1(name));
}

// Pictures are compared as QImage because its equality looks at the pixels, while QPixmap has no
// such comparison.
QImage imageOf(const QString& picture) {
    return QPixmap(picture).toImage();
}

// Lets the tables write states as plain numbers, the same ones that menuState() is compared with.
nimbora::CoreInterface::FileSystemState state(int value) {
    return static_cast<nimbora::CoreInterface::FileSystemState>(value);
}

// The entries of a menu, top to bottom, a separator as "-".
QStringList entriesOf(const QMenu* menu) {
    QStringList entries;
    for (const QAction* action : menu->actions()) entries << (action->isSeparator() ? "-" : action->text());
    return entries;
}

// Sends a release with no press before it. sendEvent returns after the row has handled the event,
// so callers can read lastMenu() on the next line.
void release(RxUIFolder& row, Qt::MouseButton button) {
    QMouseEvent event(QEvent::MouseButtonRelease, QPointF(30, 10), row.mapToGlobal(QPointF(30, 10)), button,
                      Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&row, &event);
}

// The rows that receive these messages are never given a uuid, so the tests expect a row to show a
// message without matching its uuid first.
ProgressInfo progress(qint32 type, qint64 sent, qint64 total, qint64 base = 0) {
    ProgressInfo info;
    info.uuid = "u1";
    info.type = type;
    info.sentBytes = sent;
    info.totalBytes = total;
    info.baseBytes = base;
    return info;
}

// A missing resource gives a null pixmap and no error, and two null images compare equal. Without
// this test the picture comparisons below could pass with nothing loaded on either side.
TEST(RxUIFolderTest, EveryPictureOfTheRowLoads) {
    for (const char* name : {"ic_inf", "ic_inf_inactive", "ic_inf_progress", "ic_sync", "ic_sync_progress",
                             "ic_sync_inactive", "ic_backup", "ic_backup_progress", "ic_backup_inactive",
                             "ic_share_active", "ic_share_inactive", "ic_share_cloud", "ic_sync_share_active",
                             "ic_sync_share_cloud", "ic_backup_share_active", "ic_backup_share_cloud"}) {
        EXPECT_FALSE(QPixmap(QStringLiteral(":/reduxAssets/%1.png").arg(name)).isNull()) << name;
    }
    for (const char* name : {":/icons/pause.png", ":/icons/play.png", ":/icons/cancel.png"}) {
        EXPECT_FALSE(QPixmap(name).isNull()) << name;
    }
}

// Own and shared folders of each type in states 1, 7, 3, 6 and others (0, 2, 4, 5), and types
// without pictures of their own.
TEST(RxUIFolderTest, IconAndNameColourFollowOwnerTypeAndState) {
    // The picture's base name in the resources and the exact style sheet of the name label that
    // goes with it.
    struct Cell {
        const char* picture;
        const char* style;
    };
    // One line per owner and type, one column per state, with "other" standing for 0, 2, 4 and 5.
    // For example, an own folder of type 4 in state 6 shows ic_sync_progress in grey, but a shared
    // one of type 4 in state 0 falls back to ic_share_inactive, the picture that shared type 0
    // uses.
    const struct {
        bool own;
        int type;
        Cell active, seven, three, six, other;
    } table[] = {
        {true,
         0,
         {"ic_inf", kDark},
         {"ic_inf_inactive", kGrey},
         {"ic_inf_progress", kGrey},
         {"ic_inf_inactive", kGrey},
         {"ic_inf_inactive", kGrey}},
        {true,
         4,
         {"ic_sync", kDark},
         {"ic_sync", kDark},
         {"ic_sync_progress", kGrey},
         {"ic_sync_progress", kGrey},
         {"ic_sync_inactive", kGrey}},
        {true,
         5,
         {"ic_backup", kDark},
         {"ic_backup", kDark},
         {"ic_backup_progress", kGrey},
         {"ic_backup_progress", kGrey},
         {"ic_backup_inactive", kGrey}},
        {false,
         0,
         {"ic_share_active", kDark},
         {"ic_share_inactive", kGrey},
         {"ic_share_cloud", kGrey},
         {"ic_share_inactive", kGrey},
         {"ic_share_inactive", kGrey}},
        {false,
         4,
         {"ic_sync_share_active", kDark},
         {"ic_sync_share_active", kDark},
         {"ic_sync_share_cloud", kGrey},
         {"ic_sync_share_cloud", kGrey},
         {"ic_share_inactive", kGrey}},
        {false,
         5,
         {"ic_backup_share_active", kDark},
         {"ic_backup_share_active", kDark},
         {"ic_backup_share_cloud", kGrey},
         {"ic_backup_share_cloud", kGrey},
         {"ic_share_inactive", kGrey}},
    };
    // Each check builds a new row, so no picture or colour is left from the case before. The owner
    // is set before the state, and the results are tested for that order only.
    const auto check = [](bool own, int type, int folderState, const char* picture, const char* style) {
        RxUIFolder row;
        row.setOwnFolder(own);
        row.setShareState(state(folderState), type);
        const QString path = QStringLiteral(":/reduxAssets/%1.png").arg(picture);
        // The std::string in the middle is needed: two plain character pointers cannot be joined
        // with +.
        const std::string where = (own ? "own" : "shared") + std::string(" type ") + std::to_string(type) +
                                  " state " + std::to_string(folderState);
        // Both the reported path and the label's pixels are checked, since the row could name one
        // picture and show another.
        EXPECT_EQ(row.iconPicture(), path) << where;
        EXPECT_EQ(label(row, "folderIconLabel")->pixmap().toImage(), imageOf(path)) << where;
        EXPECT_EQ(label(row, "folderNameLabel")->styleSheet(), style) << where;
        // The number must come back unchanged even where several states share a picture, because
        // the menu differs between them: states 0 and 2 look alike but offer different entries.
        EXPECT_EQ(row.menuState(), folderState) << where;
    };
    for (const auto& line : table) {
        check(line.own, line.type, 1, line.active.picture, line.active.style);
        check(line.own, line.type, 7, line.seven.picture, line.seven.style);
        check(line.own, line.type, 3, line.three.picture, line.three.style);
        check(line.own, line.type, 6, line.six.picture, line.six.style);
        for (int other : {0, 2, 4, 5})
            check(line.own, line.type, other, line.other.picture, line.other.style);
    }
    // For these types the owner makes no difference, and only state 1 counts as active: state 7,
    // dark for types 4 and 5, is grey here. The sheets are written out because they lack the
    // background part of kDark and kGrey.
    for (bool own : {true, false}) {
        for (int type : {1, 2, 3, 6, -1}) {
            check(own, type, 1, "ic_inf", "color: rgb(25,25,25);");
            for (int other : {0, 3, 6, 7})
                check(own, type, other, "ic_inf_inactive", "color: rgb(125,125,125);");
        }
    }
}

// The same row goes from ic_sync_progress in grey to ic_sync in dark, so both the picture and the
// colour must be replaced by the second call.
TEST(RxUIFolderTest, AStateChangeReplacesTheIcon) {
    RxUIFolder row;
    row.setOwnFolder(true);
    row.setShareState(state(3), 4);
    row.setShareState(state(1), 4);
    EXPECT_EQ(label(row, "folderIconLabel")->pixmap().toImage(), imageOf(":/reduxAssets/ic_sync.png"));
    EXPECT_EQ(label(row, "folderNameLabel")->styleSheet(), kDark);
}

// One row through a cloudify: what the bar, the buttons and the second column show after each
// message.
TEST(RxUIFolderTest, ProgressMessagesDriveTheBarButtonsAndTexts) {
    RxUIFolder row;
    QProgressBar* const progressBar = bar(row);
    QPushButton* const pause = button(row, "pauseButton");
    QPushButton* const cancel = button(row, "cancelButton");
    QLabel* const desc = label(row, "folderDescLabel");
    const QImage pausePicture = imageOf(":/icons/pause.png");
    const QImage playPicture = imageOf(":/icons/play.png");
    // Renders the icon at the picture's own size, so that no scaling disturbs the pixel
    // comparison. It reads the icon anew at each call.
    const auto buttonPicture = [&] { return pause->icon().pixmap(pausePicture.size()).toImage(); };

    // The row itself is never shown, so isVisible() would be false for every child. isHidden()
    // tells whether the child was hidden on its own account.
    EXPECT_TRUE(progressBar->isHidden());
    EXPECT_TRUE(pause->isHidden());
    EXPECT_TRUE(cancel->isHidden());
    EXPECT_EQ(progressBar->maximum(), 0);  // busy until a total is known

    // The steps run on one row and build on each other, so they cannot be reordered. The maximum
    // of 100 in the step with 10 of 0 bytes, for example, comes from the earlier step with 250 of
    // 1000.
    const struct {
        ProgressInfo info;
        bool progressShown;
        bool descShown;
        const char* format;
        int maximum;
        int value;
        const QImage* picture;
    } steps[] = {
        {progress(ProgressInfo::Started, 0, 0), true, false, "Queued", 0, 0, &pausePicture},
        {progress(ProgressInfo::Running, 0, 0), true, false, "Scanning", 0, 0, &pausePicture},
        {progress(ProgressInfo::Running, 250, 1000), true, false, nullptr, 100, 25, &pausePicture},
        {progress(ProgressInfo::Paused, 999, 1000), true, false, "Paused", 100, 99, &playPicture},
        {progress(ProgressInfo::Running, 500, 1000), true, false, nullptr, 100, 50, &pausePicture},
        // A total of 0 after a total: the range stays, the bar shows nothing done.
        {progress(ProgressInfo::Running, 10, 0), true, false, "Scanning", 100, 0, &pausePicture},
        // A message of no known type changes nothing the row shows.
        {progress(9, 700, 1000), true, false, "Scanning", 100, 0, &pausePicture},
        {progress(ProgressInfo::Done, -1, -1), false, true, "Done!", 100, 100, &pausePicture},
    };
    for (const auto& step : steps) {
        row.onProgressInfo(step.info);
        const std::string where = "type " + std::to_string(step.info.type) + " " +
                                  std::to_string(step.info.sentBytes) + "/" +
                                  std::to_string(step.info.totalBytes);
        EXPECT_EQ(!progressBar->isHidden(), step.progressShown) << where;
        EXPECT_EQ(!pause->isHidden(), step.progressShown) << where;
        EXPECT_EQ(!cancel->isHidden(), step.progressShown) << where;
        EXPECT_EQ(!desc->isHidden(), step.descShown) << where;
        // A null format marks a running step with a known total, whose text depends on the time
        // that has passed.
        if (step.format != nullptr) {
            EXPECT_EQ(progressBar->format(), step.format) << where;
        }
        EXPECT_EQ(progressBar->maximum(), step.maximum) << where;
        // The value is compared only while the bar is shown, so the last step checks the maximum
        // but not the value.
        if (step.progressShown) {
            EXPECT_EQ(progressBar->value(), step.value) << where;
        }
        // The button shows what a click would do next: the play picture appears for Paused alone,
        // and the next running message brings the pause picture back.
        EXPECT_EQ(buttonPicture(), *step.picture) << where;
    }

    // The step before was Done, which left the description showing. Cancelled must hide it too, so
    // the row ends with neither progress nor description.
    row.onProgressInfo(progress(ProgressInfo::Cancelled, -1, -1));
    EXPECT_TRUE(progressBar->isHidden());
    EXPECT_TRUE(pause->isHidden());
    EXPECT_TRUE(cancel->isHidden());
    EXPECT_TRUE(desc->isHidden());
}

TEST(RxUIFolderTest, ThePercentageIsTruncatedAndStaysWithinTheBar) {
    // 999 of 1000 is 99.9 percent and shows 99, and 1500 of 1000 stops at 100. INT64_MAX times 100
    // does not fit into 64 bits and would wrap to -100, which the bar would show as 0 instead of
    // the expected 100. A total of 0 is absent because on a new row it leaves the bar busy, with
    // no range of 0 to 100.
    const struct {
        qint64 sent, total;
        int value;
    } cases[] = {
        {250, 1000, 25}, {999, 1000, 99}, {1, 3, 33},   {1000, 1000, 100},   {1500, 1000, 100}, {-1, 1000, 0},
        {5, -1, 0},      {-1, -1, 100},   {0, 1000, 0}, {INT64_MAX, 1, 100}, {1, INT64_MAX, 0},
    };
    for (const auto& c : cases) {
        // A new row for each case, because a row keeps the range of an earlier message.
        RxUIFolder row;
        row.onProgressInfo(progress(ProgressInfo::Running, c.sent, c.total));
        EXPECT_EQ(bar(row)->minimum(), 0);
        EXPECT_EQ(bar(row)->maximum(), 100);
        EXPECT_EQ(bar(row)->value(), c.value) << c.sent << "/" << c.total;
    }
}

// The remaining time is measured from the queued message, or from the first running message of a
// row that never saw one (a row built again while its cloudify runs).
TEST(RxUIFolderTest, RemainingTimeIsMeasuredFromTheQueuedOrTheFirstRunningMessage) {
    // The two rows differ only in their first message, and so in where their time starts: one at
    // Started, the other at its first Running.
    RxUIFolder queued;
    RxUIFolder rebuilt;
    queued.onProgressInfo(progress(ProgressInfo::Started, 0, 0));
    rebuilt.onProgressInfo(progress(ProgressInfo::Running, 50, 1000));
    // Within the first second no rate is told.
    EXPECT_EQ(bar(rebuilt)->format(), "");

    // A real wait, long enough to pass the first second with 200 ms to spare. Only the start of
    // the text is checked below, because the estimate depends on how long the sleep really took.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (RxUIFolder* row : {&queued, &rebuilt}) {
        row->onProgressInfo(progress(ProgressInfo::Running, 100, 1000));
        EXPECT_TRUE(bar(*row)->format().startsWith("about ")) << bar(*row)->format().toStdString();
    }
}

TEST(RxUIFolderTest, PauseAndCancelButtonsAndMenuActionsEmitTheirSignals) {
    RxUIFolder row;
    // Each line gives a state whose menu holds the entry, and the signal the entry must emit. Two
    // signals have a second source: Cancel shares its signal with the cancel button, and Open in
    // Explorer shares its signal with a double click.
    const struct {
        int menuState;
        const char* entry;
        void (RxUIFolder::*signal)();
    } actions[] = {
        {0, nimbora::NimboraConstants::kMenuActivate, &RxUIFolder::activateSignal},
        {1, nimbora::NimboraConstants::kMenuDeactivate, &RxUIFolder::deactivateSignal},
        {1, nimbora::NimboraConstants::kMenuOpenInExplorer, &RxUIFolder::folderDblClicked},
        {1, nimbora::NimboraConstants::kMenuSendThis, &RxUIFolder::shareThisSignal},
        {1, nimbora::NimboraConstants::kMenuFolderInfo, &RxUIFolder::folderInfoSignal},
        {1, nimbora::NimboraConstants::kMenuRemove, &RxUIFolder::uncloudifySignal},
        {3, nimbora::NimboraConstants::kMenuCancel, &RxUIFolder::cloudfiyCancel},
        {0, nimbora::NimboraConstants::kMenuChangeFolderPath, &RxUIFolder::changeMountPointSignal},
    };
    for (const auto& a : actions) {
        // The state comes before the release because the menu that opens is the one for the row's
        // present state.
        row.setShareState(state(a.menuState), 0);
        release(row, Qt::RightButton);
        QAction* found = nullptr;
        for (QAction* action : row.lastMenu()->actions()) {
            if (action->text() == a.entry) found = action;
        }
        ASSERT_NE(found, nullptr) << a.entry;
        QSignalSpy spy(&row, a.signal);
        found->trigger();
        EXPECT_EQ(spy.count(), 1) << a.entry;
        // trigger() runs the action without a click in the menu, so the menu stays up and has to
        // be closed before the next one opens.
        row.lastMenu()->close();
    }

    // These spies start after the menu loop, so the Cancel entry triggered there is not counted.
    // The buttons are still hidden, as no progress has arrived, but click() only needs a button to
    // be enabled.
    QSignalSpy paused(&row, &RxUIFolder::cloudifyPause);
    QSignalSpy cancelled(&row, &RxUIFolder::cloudfiyCancel);
    button(row, "pauseButton")->click();
    EXPECT_EQ(paused.count(), 1);
    EXPECT_EQ(cancelled.count(), 0);
    button(row, "cancelButton")->click();
    EXPECT_EQ(cancelled.count(), 1);
}

TEST(RxUIFolderTest, RightReleaseSelectsFirstThenOpensTheMenuOfTheState) {
    // States 2, 4, 6 and 7 offer nothing but Remove, with the separator still above it.
    const struct {
        int state;
        QStringList entries;
    } cases[] = {
        {3, {"Cancel"}},
        {1,
         {"Open in Explorer", "Change Folder Path...", "-", "Send This...", "Folder Info", "Deactivate", "-",
          "Remove"}},
        {0, {"Activate", "-", "Send This...", "Change Folder Path...", "-", "Remove"}},
        {2, {"-", "Remove"}},
        {4, {"-", "Remove"}},
        {6, {"-", "Remove"}},
        {7, {"-", "Remove"}},
    };
    RxUIFolder row;
    row.resize(600, 36);
    row.show();
    QSignalSpy clicked(&row, &RxUIFolder::folderClicked);
    // At each click the menu of the click before is still the last one: the click is reported first.
    QList<QMenu*> menusAtClick;
    QObject::connect(&row, &RxUIFolder::folderClicked, [&] { menusAtClick << row.lastMenu(); });

    // A QPointer turns null when its menu is deleted, which is how the loop can see the deletion.
    // It starts null, matching the lastMenu() expected at the first click.
    QPointer<QMenu> previous;
    for (const auto& c : cases) {
        row.setShareState(state(c.state), 4);
        release(row, Qt::RightButton);
        QMenu* const menu = row.lastMenu();
        ASSERT_NE(menu, nullptr);
        EXPECT_NE(menu, previous.data());
        EXPECT_EQ(menusAtClick.last(), previous.data());
        EXPECT_EQ(entriesOf(menu), c.entries) << "state " << c.state;
        // Opened without blocking: the test goes on while the menu is up.
        EXPECT_TRUE(menu->isVisible());
        EXPECT_EQ(menu->parent(), &row);
        menu->close();
        // No event loop runs here, so a menu given to deleteLater would stay alive. This call
        // carries out the waiting deletions, and the menu before must then be gone while the new
        // one lives on.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(previous.isNull()) << "the menu before is deleted";
        previous = menu;
    }
    // One click for each right release: opening the menu neither swallows the click nor reports it
    // twice.
    EXPECT_EQ(clicked.count(), static_cast<int>(std::size(cases)));

    // A left release only reports the click.
    release(row, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), static_cast<int>(std::size(cases)) + 1);
    EXPECT_EQ(row.lastMenu(), previous.data());
}

TEST(RxUIFolderTest, DoubleClickOpensActiveOrInactiveFoldersAndClearsTheSelectedLook) {
    // The selected look goes even where nothing opens, as in states 2, 3 and 6. Only the right
    // button leaves it alone, and the middle button acts like the left.
    const struct {
        int state;
        Qt::MouseButton button;
        bool emits;
        bool staysSelected;
    } cases[] = {
        {0, Qt::LeftButton, true, false},  {1, Qt::LeftButton, true, false},
        {7, Qt::LeftButton, true, false},  {3, Qt::LeftButton, false, false},
        {6, Qt::LeftButton, false, false}, {2, Qt::LeftButton, false, false},
        {1, Qt::RightButton, false, true}, {1, Qt::MiddleButton, true, false},
    };
    for (const auto& c : cases) {
        RxUIFolder row;
        row.setShareState(state(c.state), 0);
        row.setSelectedStyle(true);
        QSignalSpy opened(&row, &RxUIFolder::folderDblClicked);
        QMouseEvent event(QEvent::MouseButtonDblClick, QPointF(30, 10), row.mapToGlobal(QPointF(30, 10)),
                          c.button, c.button, Qt::NoModifier);
        QCoreApplication::sendEvent(&row, &event);
        const std::string where = "state " + std::to_string(c.state) + " button " + std::to_string(c.button);
        EXPECT_EQ(opened.count(), c.emits ? 1 : 0) << where;
        EXPECT_EQ(row.isSelected(), c.staysSelected) << where;
        EXPECT_EQ(row.styleSheet(), c.staysSelected ? kRowSelected : kRowTransparent) << where;
        // Input events start out accepted, so this shows that the row gave the event up and Qt can
        // offer it to the parent widget.
        EXPECT_FALSE(event.isAccepted()) << where;
    }
}

TEST(RxUIFolderTest, SelectedAndHoverLooks) {
    // Selection and hover combine into four looks. A selected row under the pointer has a sheet of
    // its own, neither the selected nor the plain hover one.
    const struct {
        bool selected, hovering;
        const char* sheet;
    } looks[] = {
        {false, false, kRowTransparent},
        {true, false, kRowSelected},
        {false, true, kRowHover},
        {true, true, kRowHoverSelected},
    };
    for (const auto& look : looks) {
        RxUIFolder row;
        row.setSelectedStyle(look.selected);
        EXPECT_EQ(row.isSelected(), look.selected);
        row.setHoverStyle(look.hovering);
        EXPECT_EQ(row.styleSheet(), look.sheet) << look.selected << look.hovering;
    }

    // The pointer entering and leaving, and the wheel, which goes on to the list behind the row.
    for (bool selected : {false, true}) {
        RxUIFolder row;
        row.setSelectedStyle(selected);
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(&row, &enter);
        EXPECT_EQ(row.styleSheet(), selected ? kRowHoverSelected : kRowHover);
        // The bar's text is shown only while the pointer is over the row. isTextVisible() is a
        // property of the bar and can be read although the bar itself is hidden.
        EXPECT_TRUE(bar(row)->isTextVisible());

        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&row, &leave);
        EXPECT_EQ(row.styleSheet(), selected ? kRowSelected : kRowTransparent);
        EXPECT_FALSE(bar(row)->isTextVisible());

        // The leave event has just ended the hover look, so the row is entered again. Otherwise
        // the checks after the wheel would pass without the wheel doing anything.
        QCoreApplication::sendEvent(&row, &enter);
        QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&row, &wheel);
        // Not accepted means the wheel goes on to the parent. For the row it also ends the hover
        // look, just as leaving does.
        EXPECT_FALSE(wheel.isAccepted());
        EXPECT_EQ(row.styleSheet(), selected ? kRowSelected : kRowTransparent);
        EXPECT_FALSE(bar(row)->isTextVisible());
    }
}

// A QWidget subclass does not paint a style sheet background by itself, so comparing styleSheet()
// strings, as the other tests do, cannot show that the colour reaches the screen.
TEST(RxUIFolderTest, TheRowPaintsItsStyleSheetBackground) {
    // A row inside the list, as on the page: a window would fill its own background anyway.
    QWidget list;
    list.resize(600, 36);
    // Owned by the list, which deletes it at the end of the test.
    auto& row = *new RxUIFolder(&list);
    row.resize(600, 36);
    list.show();
    row.setSelectedStyle(true);
    // The pixel lies near the top left corner and must stay clear of the row's icon and labels.
    // The colour is the one in kRowSelected.
    EXPECT_EQ(list.grab().toImage().pixelColor(5, 2), QColor(215, 231, 245));
    // Selection has to go first: hovering over a selected row would give the colour of
    // kRowHoverSelected instead.
    row.setSelectedStyle(false);
    row.setHoverStyle(true);
    EXPECT_EQ(list.grab().toImage().pixelColor(5, 2), QColor(240, 244, 254));
}

TEST(RxUIFolderTest, NamesAndDescriptionsArePlainText) {
    // The image named in the markup exists in the resources, so a label that read it as rich text
    // would really draw it.
    const QString markup = "<img src=\":/reduxAssets/ic_inf.png\"><b>x</b>";
    RxUIFolder row;
    // Wide enough that the name is not elided, since the label's text is compared with the whole
    // markup below.
    row.resize(1000, 36);
    row.show();
    row.setName(markup);
    row.setDescription(markup);
    for (const char* name : {"folderNameLabel", "folderDescLabel"}) {
        EXPECT_EQ(label(row, name)->textFormat(), Qt::PlainText) << name;
    }
    EXPECT_EQ(label(row, "folderNameLabel")->text(), markup);
    EXPECT_EQ(row.name(), markup);
    // The name's label is as wide as the text written out, not as a picture and a bold letter.
    const QLabel* const name = label(row, "folderNameLabel");
    EXPECT_GE(name->minimumSizeHint().width(), QFontMetrics(name->font()).horizontalAdvance(markup));
}

TEST(RxUIFolderTest, ALongNameIsElidedToTheLabelWidthLessTenAndAgainOnResize) {
    const QString longName = QString("A folder with a very long name ").repeated(20);
    // Named before it is laid out, as the page does: the name follows the label's final width.
    RxUIFolder row;
    row.setName(longName);
    row.resize(700, 36);
    row.show();
    QLabel* const name = label(row, "folderNameLabel");
    // Computed anew from the label's present width at each call, so the same check serves after
    // every resize.
    const auto expected = [&] {
        return QFontMetrics(name->font()).elidedText(longName, Qt::ElideRight, name->width() - 10);
    };
    const QString first = name->text();
    EXPECT_EQ(first, expected());
    // Makes sure the name really was cut. If it fitted whole, the comparison above would pass
    // without testing anything.
    EXPECT_TRUE(first.endsWith(QChar(0x2026)));
    EXPECT_LE(QFontMetrics(name->font()).horizontalAdvance(first), name->width() - 10);
    // The row keeps the full name apart from the elided text. Eliding must start from it, or
    // widening the row could not bring letters back.
    EXPECT_EQ(row.name(), longName);

    // First wider than the initial 700, then narrower. The last width must be the narrow one,
    // because the check after the loop expects fewer letters than at the start.
    for (int width : {1000, 600}) {
        row.resize(width, 36);
        // Lets pending layout work finish, so that resizeName() measures the label at its new
        // width.
        QCoreApplication::processEvents();
        row.resizeName();
        EXPECT_EQ(name->text(), expected()) << width;
    }
    EXPECT_LT(name->text().size(), first.size());

    // A short name is shown whole.
    row.setName("Photos");
    EXPECT_EQ(name->text(), "Photos");
}

// A row widget shows one folder after another as the list scrolls: a menu opened for one folder
// closes when the widget is given another, so that none of its commands reaches the wrong folder.
TEST(RxUIFolderTest, AnOpenMenuClosesWhenTheRowShowsAnotherFolder) {
    RxUIFolder row;
    row.resize(600, 36);
    row.show();
    row.setUuid("u1");
    row.setShareState(state(1), 0);
    release(row, Qt::RightButton);
    QMenu* const menu = row.lastMenu();
    ASSERT_NE(menu, nullptr);
    // Giving the row the same uuid again, as a refresh of the same folder would, must leave the
    // menu open.
    row.setUuid("u1");
    EXPECT_TRUE(menu->isVisible());
    // The menu must close within this call, as no events are processed before the check.
    row.setUuid("u2");
    EXPECT_FALSE(menu->isVisible());
}

}  // namespace
