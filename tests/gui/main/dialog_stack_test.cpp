/*
 * Checks the panel of help and link pages: which page it shows, what its buttons emit and how it
 * can be closed and deleted. Each test creates the panel as a child of a plain widget, which
 * deletes it at the end unless the panel went earlier. The emitted signals are collected in one
 * list, because the order of the link and the close matters as much as their number.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringList>

#include "gui/main/RxUIDialogStack.h"

namespace {

using nimbora::RxUIDialogStack;

// What the panel emitted, in order: "link:<text>" and "close".
struct StackEmitted {
    QStringList events;

    // The connections keep a pointer to this object, so it has to stay in place for as long as the
    // panel can emit.
    explicit StackEmitted(RxUIDialogStack& stack) {
        QObject::connect(&stack, &RxUIDialogStack::shareLinkSignal,
                         [this](const QString& link) { events.append("link:" + link); });
        QObject::connect(&stack, &RxUIDialogStack::closeSignal, [this] { events.append("close"); });
    }
};

QPushButton* button(RxUIDialogStack& stack, const char* name) {
    auto* found = stack.findChild<QPushButton*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

TEST(DialogStackTest, ANewStackShowsTheStorageHelpAndSetPageIgnoresValuesOutOfRange) {
    QWidget page;
    auto* stack = new RxUIDialogStack(&page);
    EXPECT_EQ(stack->count(), 4);
    EXPECT_EQ(stack->currentIndex(), 0);
    EXPECT_EQ(stack->currentWidget()->objectName(), "page1StorageHelp");
    EXPECT_EQ(stack->objectName(), "RxUIDialogStack");
    EXPECT_EQ(stack->height(), 160);

    const struct {
        int page;
        int current;
    } cases[] = {{3, 3}, {4, 3}, {-1, 3}, {1, 1}, {2, 2}, {0, 0}, {100, 0}};
    // The cases run in order on one panel, so each refused value has to leave the page of the case
    // before: 4 is one past the last page and keeps 3, and 100 keeps 0.
    for (const auto& c : cases) {
        stack->setPage(c.page);
        EXPECT_EQ(stack->currentIndex(), c.current) << "setPage(" << c.page << ")";
    }
    EXPECT_FALSE(QPixmap(":/reduxAssets/dialogBG.png").isNull());
}

// Each button gets a fresh panel, since the click hides it. The last page is current and holds a
// typed link, so a close button that also sent the line would add a "link:" entry. click() works
// for the buttons on the other pages too.
TEST(DialogStackTest, EveryCloseButtonHidesThePanelAndEmitsOnlyCloseSignal) {
    for (const char* name : {"p1CloseButton", "p2CloseButton", "p3CloseButton", "p4CancelButton"}) {
        QWidget page;
        auto* stack = new RxUIDialogStack(&page);
        // Without a visible parent the panel would count as invisible from the start, and the
        // check after the click would prove nothing.
        page.show();
        stack->setPage(3);
        stack->findChild<QLineEdit*>("lineEdit")->setText("https://example.org/s/abc");
        stack->show();
        const StackEmitted emitted(*stack);
        button(*stack, name)->click();
        EXPECT_EQ(emitted.events, QStringList{"close"}) << name;
        EXPECT_FALSE(stack->isVisible()) << name;
    }
}

// The panel neither trims nor judges the text: an empty line is emitted as well, and spaces stay.
// The link has to come before the close, because a receiver may let go of the panel on the close.
TEST(DialogStackTest, PasteEmitsTheLineAsTypedThenCloses) {
    for (const QString& typed : {QString(), QString(" https://example.org/s/a b ")}) {
        QWidget page;
        auto* stack = new RxUIDialogStack(&page);
        page.show();
        stack->setPage(3);
        stack->show();
        stack->findChild<QLineEdit*>("lineEdit")->setText(typed);
        const StackEmitted emitted(*stack);
        button(*stack, "p4PasteButton")->click();
        EXPECT_EQ(emitted.events, (QStringList{"link:" + typed, "close"}));
        EXPECT_FALSE(stack->isVisible());
    }
}

TEST(DialogStackTest, ACloseByTheCreatorEmitsCloseSignalAndADeferredDeletionIsSafe) {
    QWidget page;
    page.show();
    QPointer<RxUIDialogStack> stack = new RxUIDialogStack(&page);
    stack->show();
    int closes = 0;
    QObject::connect(stack, &RxUIDialogStack::closeSignal, [&] {
        ++closes;
        // The handler runs inside close(), so the panel is still in use and can't be deleted on
        // the spot.
        stack->deleteLater();
    });
    stack->close();
    EXPECT_EQ(closes, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(stack.isNull());
}

}  // namespace
