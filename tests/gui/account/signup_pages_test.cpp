// The two sign-up pages: the marks and the forward button of each (tables of field contents), the
// question numbers sent, Return on both pages, the busy state of the second page (the licence link
// still works, a second sign-up cannot start), the result texts and the focus order.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "gui/account/AuthRegisterInfo.h"
#include "gui/account/AuthRegisterQuestions.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora {
namespace {

using test::FakeCore;

// The mark a row's label shows.
enum class SignupMark { None, Check, Fail, Other };

// A label has no kind of its own to ask for, so its picture is compared by content with the two
// resource images. Any other picture gives Other, so a wrong image cannot pass for an empty label.
SignupMark signupMarkOf(const QLabel* label) {
    const QImage shown = label->pixmap().toImage();
    if (shown.isNull()) return SignupMark::None;
    if (shown == QPixmap(QStringLiteral(":images/markCheck.png")).toImage()) return SignupMark::Check;
    if (shown == QPixmap(QStringLiteral(":images/markFail.png")).toImage()) return SignupMark::Fail;
    return SignupMark::Other;
}

// Sends Return (or another key) to `widget` as the keyboard would; whether it was accepted there.
bool signupKeyAccepted(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    // Delivered at once, without the event queue. A key that a widget ignores goes on to its
    // parents, so false means that neither the widget nor the page around it took the key.
    QCoreApplication::sendEvent(widget, &press);
    return press.isAccepted();
}

template <class T>
T* signupChild(QWidget& page, const char* name) {
    // Finds children at any depth, by object name and type. A name that is absent or belongs to
    // another type is reported with the name and gives null.
    T* widget = page.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// The widgets `first` reaches with Tab, in order, until it comes back or `count` are found.
QStringList signupTabChain(QWidget& page, const char* first, int count) {
    // Keyboard focus exists only in the active window, so without this focusWidget() could be null
    // and the chain empty.
    QApplication::setActiveWindow(&page);
    signupChild<QWidget>(page, first)->setFocus();
    QStringList visited;
    for (int i = 0; i < count && QApplication::focusWidget() != nullptr; ++i) {
        // The name is noted before Tab is pressed, so the list begins with the widget that was
        // given the focus.
        visited.append(QApplication::focusWidget()->objectName());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    return visited;
}

class SignupInfoPageTest : public ::testing::Test {
  protected:
    // Waits until the window is really on screen, as focus and key handling depend on it.
    SignupInfoPageTest() {
        page_.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&page_));
    }

    QLineEdit* field(const char* name) { return signupChild<QLineEdit>(page_, name); }
    QPushButton* nextButton() { return signupChild<QPushButton>(page_, "nextButton"); }
    // Sets the fields one after another, so the page passes through half-filled states. The tests
    // look only at the marks after the last change.
    void fill(const QString& first, const QString& last, const QString& email, const QString& password,
              const QString& confirmation, const QString& computer) {
        field("firstNameField")->setText(first);
        field("lastNameField")->setText(last);
        field("emailField")->setText(email);
        field("passwordField")->setText(password);
        field("confirmPasswordField")->setText(confirmation);
        field("computerNameField")->setText(computer);
    }
    void fillComplete() { fill("Ada", "Lovelace", "ada@example.com", "secret1", "secret1", "Study"); }

    AuthRegisterInfo page_;
};

TEST_F(SignupInfoPageTest, EveryChangeMarksTheRowsAndNextFollowsCompleteness) {
    using M = SignupMark;
    struct InfoCase {
        const char* name;
        QStringList fields;    // first, last, e-mail, password, confirmation, computer
        std::vector<M> marks;  // name, e-mail, password, confirmation, computer
        bool next;
    };
    // One page serves all rows, so each row also shows that marks from the row before are
    // withdrawn. A password needs 6 characters: "12345" fails, and its equal confirmation fails
    // with it. The name row needs both names and stays empty, not failed, when one is absent. The
    // address "ada@example" fails for want of a dot in its domain.
    const std::vector<InfoCase> cases = {
        {"complete",
         {"Ada", "Lovelace", "ada@example.com", "secret", "secret", "Study"},
         {M::Check, M::Check, M::Check, M::Check, M::Check},
         true},
        {"5-character password",
         {"Ada", "Lovelace", "ada@example.com", "12345", "12345", "Study"},
         {M::Check, M::Check, M::Fail, M::Fail, M::Check},
         false},
        {"6 characters that differ",
         {"Ada", "Lovelace", "ada@example.com", "secret", "secreT", "Study"},
         {M::Check, M::Check, M::Check, M::Fail, M::Check},
         false},
        {"no computer name",
         {"Ada", "Lovelace", "ada@example.com", "secret", "secret", ""},
         {M::Check, M::Check, M::Check, M::Check, M::None},
         false},
        {"no last name",
         {"Ada", "", "ada@example.com", "secret", "secret", "Study"},
         {M::None, M::Check, M::Check, M::Check, M::Check},
         false},
        {"invalid e-mail",
         {"Ada", "Lovelace", "ada@example", "secret", "secret", "Study"},
         {M::Check, M::Fail, M::Check, M::Check, M::Check},
         false},
        {"nothing", {"", "", "", "", "", ""}, {M::None, M::None, M::None, M::None, M::None}, false},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.fields[0], c.fields[1], c.fields[2], c.fields[3], c.fields[4], c.fields[5]);
        // In the order of the marks in the table: name, e-mail, password, confirmation, computer.
        const std::vector<M> shown = {
            signupMarkOf(signupChild<QLabel>(page_, "verifyNameLabel")),
            signupMarkOf(signupChild<QLabel>(page_, "verifyEmailLabel")),
            signupMarkOf(signupChild<QLabel>(page_, "verifyPWLabel")),
            signupMarkOf(signupChild<QLabel>(page_, "verifyConfirmPWLabel")),
            signupMarkOf(signupChild<QLabel>(page_, "verifyComputerNameLabel")),
        };
        EXPECT_EQ(shown, c.marks);
        EXPECT_EQ(nextButton()->isEnabled(), c.next);
    }
}

TEST_F(SignupInfoPageTest, ReturnGoesOnOnlyWhenCompleteAndButtonsAskForTheirPages) {
    QSignalSpy pages(&page_, &AuthRegisterInfo::changeWidget);
    // Everything but the computer name, so Next is disabled and Return must not get round it.
    fill("Ada", "Lovelace", "ada@example.com", "secret1", "secret1", "");
    EXPECT_FALSE(signupKeyAccepted(field("emailField"), Qt::Key_Return)) << "passed on to the window";
    EXPECT_TRUE(pages.isEmpty());

    fillComplete();
    // Qt reports the keypad's key as Key_Enter and the main one as Key_Return, and the page reacts
    // to the second only.
    signupKeyAccepted(field("computerNameField"), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(pages.isEmpty()) << "the keypad's Enter is not Return";
    EXPECT_TRUE(signupKeyAccepted(field("computerNameField"), Qt::Key_Return));
    signupChild<QPushButton>(page_, "backButton")->click();
    nextButton()->click();
    // The page asks for others by number: 2 from Return, 0 from Back and 2 from Next, in the order
    // they were pressed. The earlier keys added nothing.
    EXPECT_EQ(pages, (QList<QList<QVariant>>{{2}, {0}, {2}}));
}

TEST_F(SignupInfoPageTest, SignupInfoHoldsWhatWasTypedAndFocusFollowsTheForm) {
    EXPECT_FALSE(nextButton()->isEnabled()) << "at start";
    // Spaces around and inside the password belong to it, so it must come back untrimmed.
    fill("Ada", "Lovelace", "ada@example.com", " pass word ", " pass word ", "Study");
    const RegistrationInfo info = page_.getSignupInfo();
    EXPECT_EQ(info.email, "ada@example.com");
    EXPECT_EQ(info.password, " pass word ");
    EXPECT_TRUE(info.socialType.isEmpty());
    EXPECT_EQ(info.firstName, "Ada");
    EXPECT_EQ(info.lastName, "Lovelace");
    // Questions and answers are left at 0 and empty here, as the second page supplies them. Its
    // getSignupAnswers() in turn leaves the personal fields empty.
    EXPECT_EQ(info.question1, 0);
    EXPECT_EQ(info.question2, 0);
    EXPECT_TRUE(info.answer1.isEmpty() && info.answer2.isEmpty());

    // Tab passes over disabled widgets, so this chain reaches nextButton only because the form was
    // filled in completely above.
    EXPECT_EQ(signupTabChain(page_, "backButton", 8),
              (QStringList{"backButton", "firstNameField", "lastNameField", "emailField", "passwordField",
                           "confirmPasswordField", "computerNameField", "nextButton"}));
}

class SignupQuestionsPageTest : public ::testing::Test {
  protected:
    SignupQuestionsPageTest() {
        page_.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&page_));
    }

    QComboBox* box(int which) {
        return signupChild<QComboBox>(page_, which == 1 ? "question1Box" : "question2Box");
    }
    QLineEdit* answer(int which) {
        return signupChild<QLineEdit>(page_, which == 1 ? "answer1Field" : "answer2Field");
    }
    QCheckBox* eula() { return signupChild<QCheckBox>(page_, "eulaCheckBox"); }
    QPushButton* signupButton() { return signupChild<QPushButton>(page_, "signupButton"); }
    QLabel* statusLabel() { return signupChild<QLabel>(page_, "signupStatusLabel"); }
    QLabel* loadingLabel() { return signupChild<QLabel>(page_, "loadingAnimLabel"); }
    // Tells a hidden label from one shown without text. The results test needs the difference, as
    // an unknown result shows an empty text.
    QString shownStatus() {
        return statusLabel()->isHidden() ? QStringLiteral("(hidden)") : statusLabel()->text();
    }
    // Question 1 changes before question 2, so both may briefly hold the same entry. The marks and
    // the status have to recover from that by the last change.
    void fill(int question1, const QString& answer1, int question2, const QString& answer2, bool accepted) {
        box(1)->setCurrentIndex(question1);
        answer(1)->setText(answer1);
        box(2)->setCurrentIndex(question2);
        answer(2)->setText(answer2);
        eula()->setChecked(accepted);
    }
    void fillComplete() { fill(1, "Bunny", 5, "Rex", true); }

    // The order of the members matters: the context refers to the core and the prompts and its
    // callback appends to openedUrls_, the page is built from the context, and the spy watches the
    // page. They are destroyed in reverse, so none outlives what it uses.
    FakeCore core_;
    test::ScriptedPrompts prompts_;
    QList<QUrl> openedUrls_;
    // The last argument opens web pages. Here it only records the address, so no browser starts
    // and the test can compare it.
    ShellContext context_{core_, prompts_, CommandContext{&core_, QString()},
                          [this](const QUrl& url) { openedUrls_.append(url); }};
    AuthRegisterQuestions page_{context_};
    QSignalSpy attempts_{&page_, &AuthRegisterQuestions::signupAttemptSignal};
};

TEST_F(SignupQuestionsPageTest, EveryChangeMarksTheAnswersAndSignupFollowsCompleteness) {
    using M = SignupMark;
    const QString differ = QStringLiteral("Please pick two different questions!");
    struct QuestionsCase {
        const char* name;
        int question1;
        QString answer1;
        int question2;
        QString answer2;
        bool accepted;
        std::vector<M> marks;  // question 1, answer 1, question 2, answer 2
        QString status;
        bool signup;
    };
    // The rows run in order on one page, and two pairs rely on it. From 3 and 3 the second box
    // moves to 4, and from 2 and 2 the first moves to 7, so a change of either box has to clear
    // the marks of both. While the questions are equal the answers lose their check marks too.
    // With box 1 at its prompt, entry 0, the answers keep theirs but signing up is disabled.
    const std::vector<QuestionsCase> cases = {
        {"complete", 1, "Bunny", 5, "Rex", true, {M::None, M::Check, M::None, M::Check}, "(hidden)", true},
        {"licence not accepted",
         1,
         "Bunny",
         5,
         "Rex",
         false,
         {M::None, M::Check, M::None, M::Check},
         "(hidden)",
         false},
        {"the same question twice",
         3,
         "Bunny",
         3,
         "Rex",
         true,
         {M::Fail, M::None, M::Fail, M::None},
         differ,
         false},
        {"the second box changed",
         3,
         "Bunny",
         4,
         "Rex",
         true,
         {M::None, M::Check, M::None, M::Check},
         "(hidden)",
         true},
        {"no second answer",
         1,
         "Bunny",
         5,
         "",
         true,
         {M::None, M::Check, M::None, M::None},
         "(hidden)",
         false},
        {"the first box at its prompt",
         0,
         "Bunny",
         5,
         "Rex",
         true,
         {M::None, M::Check, M::None, M::Check},
         "(hidden)",
         false},
        {"the same question again",
         2,
         "Bunny",
         2,
         "Rex",
         true,
         {M::Fail, M::None, M::Fail, M::None},
         differ,
         false},
        {"the first box changed",
         7,
         "Bunny",
         2,
         "Rex",
         true,
         {M::None, M::Check, M::None, M::Check},
         "(hidden)",
         true},
    };
    for (const QuestionsCase& c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.question1, c.answer1, c.question2, c.answer2, c.accepted);
        const std::vector<M> shown = {
            signupMarkOf(signupChild<QLabel>(page_, "verifyQuestion1Label")),
            signupMarkOf(signupChild<QLabel>(page_, "verifyAnswer1Label")),
            signupMarkOf(signupChild<QLabel>(page_, "verifyQuestion2Label")),
            signupMarkOf(signupChild<QLabel>(page_, "verifyAnswer2Label")),
        };
        EXPECT_EQ(shown, c.marks);
        // The message must be hidden again once the questions differ, not just emptied.
        EXPECT_EQ(shownStatus(), c.status);
        EXPECT_EQ(signupButton()->isEnabled(), c.signup);
    }
}

TEST_F(SignupQuestionsPageTest, EachEntrySendsItsQuestionNumber) {
    // The first and last entries are worded differently in the two boxes, so they are empty here,
    // skipped in the loop and compared one by one above it.
    const QStringList texts = {
        "",
        "What was your childhood nickname?",
        "Your best childhood friend's name?",
        "The middle name of your oldest child?",
        "Name of your favorite stuffed animal?",
        "What is the name of your first pet?",
        "Last name of most influential teacher?",
        "Where did your parents first meet?",
        "First name of person you first kissed?",
        "Maternal grandmother's maiden name?",
        "Location of your wedding reception?",
        "",
    };
    // The number sent is not the index. From index 7 on it is one higher, since 7 is never sent:
    // entry 7 sends 8 and entry 11 sends 12. Sending the bare index would name a different
    // question.
    const int numbers[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12};
    ASSERT_EQ(box(1)->count(), 12);
    ASSERT_EQ(box(2)->count(), 12);
    EXPECT_EQ(box(1)->itemText(0), "Choose a security question...");
    EXPECT_EQ(box(2)->itemText(0), "Choose another security question...");
    // The spaces and the full stop at the end belong to the entry, and their number differs
    // between the boxes.
    EXPECT_EQ(box(1)->itemText(11), "I'll enter random text and remember it!        .");
    EXPECT_EQ(box(2)->itemText(11), "I'll enter random text and remember it!     .");
    for (int index = 0; index < 12; ++index) {
        SCOPED_TRACE(index);
        if (!texts[index].isEmpty()) {
            EXPECT_EQ(box(1)->itemText(index), texts[index]);
            EXPECT_EQ(box(2)->itemText(index), texts[index]);
        }
        // The second box is always one entry ahead, so the questions differ and each box passes
        // through all 12 entries. At index 11 it wraps round to entry 0.
        fill(index, "first", (index + 1) % 12, "second", true);
        const RegistrationInfo answers = page_.getSignupAnswers();
        EXPECT_EQ(answers.question1, numbers[index]);
        EXPECT_EQ(answers.question2, numbers[(index + 1) % 12]);
        EXPECT_EQ(answers.answer1, "first");
        EXPECT_EQ(answers.answer2, "second");
        EXPECT_TRUE(answers.email.isEmpty() && answers.password.isEmpty() && answers.firstName.isEmpty());
    }
    // An index past the last entry, or the -1 of a box without a selection, gives 0, the same as
    // the prompt.
    EXPECT_EQ(AuthRegisterQuestions::questionNumber(12), 0);
    EXPECT_EQ(AuthRegisterQuestions::questionNumber(-1), 0);
}

TEST_F(SignupQuestionsPageTest, SignupTurnsThePageBusyUntilTheResultAndTheLicenceLinkStillWorks) {
    fillComplete();
    signupButton()->click();
    EXPECT_EQ(attempts_.size(), 1);
    // Everything that could change the form or leave the page is locked while the answer is
    // pending. The licence button is not in the list, because it must keep working.
    const char* const inputs[] = {"question1Box", "answer1Field", "question2Box", "answer2Field",
                                  "eulaCheckBox", "backButton",   "signupButton"};
    for (const char* name : inputs) {
        EXPECT_FALSE(signupChild<QWidget>(page_, name)->isEnabled()) << name;
    }
    // A disabled field should not look editable, so the text and hand cursors give way to the
    // arrow and come back with the result.
    EXPECT_EQ(answer(1)->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(signupButton()->cursor().shape(), Qt::ArrowCursor);
    EXPECT_FALSE(loadingLabel()->isHidden());
    EXPECT_EQ(loadingLabel()->movie()->state(), QMovie::Running);

    // Busy: Return starts no second sign-up; the licence link opens its page.
    signupKeyAccepted(answer(2), Qt::Key_Return);
    // Sent to the page itself as well, since the answer field is disabled and the page handles
    // keys on its own.
    signupKeyAccepted(&page_, Qt::Key_Return);
    EXPECT_EQ(attempts_.size(), 1);
    signupChild<QPushButton>(page_, "eulaButton")->click();
    ASSERT_EQ(openedUrls_.size(), 1);
    EXPECT_EQ(openedUrls_.first(), NimboraConstants::webAddress(NimboraConstants::kLicenceAgreement));
    EXPECT_EQ(openedUrls_.first().path(), "/go/eula");

    // The result is what ends the busy state: it shows its text, hides the animation and makes the
    // inputs usable again, so the user can correct the form and retry.
    page_.onSignupResponse(NimboraConstants::AuthUserAlreadyExists);
    EXPECT_EQ(shownStatus(), "User already exists");
    EXPECT_TRUE(loadingLabel()->isHidden());
    for (const char* name : inputs) {
        EXPECT_TRUE(signupChild<QWidget>(page_, name)->isEnabled()) << name;
    }
    EXPECT_EQ(answer(1)->cursor().shape(), Qt::IBeamCursor);
    EXPECT_EQ(eula()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(answer(1)->text(), "Bunny") << "what was typed stays";

    // Made ready by the window, an incomplete page still keeps "Sign up!" disabled.
    page_.setControlsEnabled(false);
    // Unticked in code while disabled, which a user could not do. Enabling the controls must
    // therefore check completeness again and not simply switch the button on.
    eula()->setChecked(false);
    page_.setControlsEnabled(true);
    EXPECT_FALSE(signupButton()->isEnabled());
}

TEST_F(SignupQuestionsPageTest, ResultsShowTheirTextsAndShowingClearsThem) {
    // Result 9 has no text of its own and gives an empty one, with the label still shown.
    const std::vector<std::pair<int, QString>> cases = {
        {0, "Registration success!"},  {1, "Registration not allowed"},
        {2, "User already exists"},    {3, "Email address not found"},
        {4, "Network error"},          {5, "Unknown error"},
        {6, "Authentication failure"}, {9, ""},
    };
    for (const auto& [result, text] : cases) {
        SCOPED_TRACE(result);
        // Locks the controls before each result, so the enabled field below proves that every
        // result, even success or an unknown one, unlocks the page.
        page_.setControlsEnabled(false);
        page_.onSignupResponse(static_cast<NimboraConstants::AuthResults>(result));
        EXPECT_EQ(shownStatus(), text);
        EXPECT_TRUE(loadingLabel()->isHidden());
        EXPECT_TRUE(answer(1)->isEnabled());
    }
    // Coming back to the page must not show the result of an earlier attempt, so showing it hides
    // the label and empties its text.
    page_.hide();
    page_.show();
    EXPECT_EQ(shownStatus(), "(hidden)");
    EXPECT_TRUE(statusLabel()->text().isEmpty());
}

TEST_F(SignupQuestionsPageTest, ReturnSignsUpOnlyWhenCompleteAndFocusFollowsTheForm) {
    QSignalSpy pages(&page_, &AuthRegisterQuestions::changeWidget);
    // Complete except for the licence, so Return is refused for that reason alone and works once
    // the box is ticked.
    fill(1, "Bunny", 5, "Rex", false);
    EXPECT_FALSE(signupKeyAccepted(answer(2), Qt::Key_Return)) << "passed on to the window";
    EXPECT_TRUE(attempts_.isEmpty());
    eula()->setChecked(true);
    signupKeyAccepted(answer(2), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(attempts_.isEmpty()) << "the keypad's Enter is not Return";
    EXPECT_TRUE(signupKeyAccepted(answer(2), Qt::Key_Return));
    EXPECT_EQ(attempts_.size(), 1);
    EXPECT_FALSE(answer(1)->isEnabled());

    // The accepted Return left the page busy with Back disabled. A result has to arrive before the
    // click on Back can do anything and before Tab can stop at the two buttons.
    page_.onSignupResponse(NimboraConstants::AuthNetworkError);
    signupChild<QPushButton>(page_, "backButton")->click();
    // Back asks for page 1, once. None of the keys pressed before changed the page, as signing up
    // goes through its own signal.
    EXPECT_EQ(pages, (QList<QList<QVariant>>{{1}}));
    // From the first answer Tab goes straight to the second: the question boxes and the licence
    // controls are no stops on the way to the buttons.
    EXPECT_EQ(signupTabChain(page_, "answer1Field", 4),
              (QStringList{"answer1Field", "answer2Field", "backButton", "signupButton"}));
}

}  // namespace
}  // namespace nimbora
