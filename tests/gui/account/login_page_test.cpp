// The login page: the checks of the form (marks, texts, nothing hashed), Return against the
// keypad's Enter, the shared hashing worker's answers (only the page's own request counts), the
// busy state, the result texts, "Login Automatically" (written at once; unticking deletes the
// remembered login), the buttons, the focus order and the compiled-in pictures of the account pages.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "gui/account/AuthLogin.h"
#include "gui/account/AuthRegisterInfo.h"
#include "gui/account/AuthRegisterQuestions.h"
#include "gui/account/PasswordHasher.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/StoredLogin.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/GuiTestFolders.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;
using test::FakeCore;

// Drives an AuthLogin through its child widgets and public methods, and reads the outcome from its
// labels and signals, the opened URLs, the fake core's recorded calls, the settings and the
// stored-login file. An accepted form goes from attemptToLogin() to the PasswordHasher, whose
// answer returns through the event loop and ends in loginAttemptSignal, so the tests wait for it
// with qWaitFor(). A rejected form shows its marks and text before attemptToLogin() returns. The
// last test does without the fixture: it builds three account pages and loads the pictures they
// name.
const QString kLoginPageRememberKey = QString::fromLatin1(NimboraConstants::kRememberLogin);
const QString kLoginPageEmailKey = QString::fromLatin1(NimboraConstants::kCurrentDeviceID1);

// Whether `label` shows the fail mark.
bool loginPageShowsFailMark(const QLabel* label) {
    // isHidden() reads the label's own hide flag, so the answer does not depend on whether its
    // parents are on screen. QPixmap has no equality operator, hence the comparison as QImage,
    // which compares the contents.
    return !label->isHidden() &&
           label->pixmap().toImage() == QPixmap(QStringLiteral(":images/markFail.png")).toImage();
}

// A shown login page over the fakes, with its own configuration folder and no session bus, so
// that the remembered login goes to the file.
class LoginPageTest : public ::testing::Test {
  protected:
    // The members are complete when this body runs, so the page can be shown here. The key and
    // focus tests need a window that is really on screen, which show() alone does not guarantee.
    LoginPageTest() {
        page_.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&page_));
    }
    // Removes the two keys the tests write, so that a "remember" value of 1 left by one test
    // cannot reach the next. The body runs before the members are destroyed, so the environment
    // and the folder are still in place.
    ~LoginPageTest() override {
        test::guiSettingsStore().remove(kLoginPageRememberKey);
        test::guiSettingsStore().remove(kLoginPageEmailKey);
    }

    template <class T>
    T* child(const char* name) {
        // A name or type that matches no child records a failure and gives null. ASSERT_NE cannot
        // be used here, because it returns without a value and so compiles only in void functions.
        T* widget = page_.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QLineEdit* emailField() { return child<QLineEdit>("emailField"); }
    QLineEdit* pwField() { return child<QLineEdit>("pwField"); }
    QLabel* statusLabel() { return child<QLabel>("loginStatusLabel"); }
    QLabel* emailMark() { return child<QLabel>("emailCheckLabel"); }
    QLabel* pwMark() { return child<QLabel>("pwCheckLabel"); }
    QLabel* loadingLabel() { return child<QLabel>("loadingAnimLabel"); }
    QCheckBox* rememberBox() { return child<QCheckBox>("autoLoginCheckbox"); }
    // The status text when shown, else "(hidden)".
    QString shownStatus() {
        return statusLabel()->isHidden() ? QStringLiteral("(hidden)") : statusLabel()->text();
    }

    void fill(const QString& email, const QString& password) {
        emailField()->setText(email);
        pwField()->setText(password);
    }

    // Lies under the folder that environment_ gives as XDG_CONFIG_HOME, so the two paths must
    // change together.
    fs::path storedLoginFile() const { return folders_ / "config" / "nimbora" / "stored-login"; }

    // The order of these members matters, as they are built from top to bottom. The folder must
    // exist before environment_ uses its path, the environment must be set before the settings and
    // the login store are used, and the page needs the context, the hasher and the store. The spy
    // comes last because it watches the page.
    test::TempDir folders_{"login-page"};
    test::ScopedEnvironment environment_{
        {{"XDG_CONFIG_HOME", (folders_ / "config").string()},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folders_ / "no-bus").string()}}};
    FakeCore core_;
    test::ScriptedPrompts prompts_;
    QList<QUrl> openedUrls_;
    ShellContext context_{core_, prompts_, CommandContext{&core_, QString()},
                          [this](const QUrl& url) { openedUrls_.append(url); }};
    PasswordHasher hasher_{core_};
    StoredLogin store_{std::chrono::milliseconds(2000)};
    AuthLogin page_{context_, hasher_, store_};
    QSignalSpy attempts_{&page_, &AuthLogin::loginAttemptSignal};
};

TEST_F(LoginPageTest, RejectedFieldsShowMarksAndTextsAndHashNothing) {
    struct FormCase {
        const char* name;
        QString email;
        QString password;
        bool emailMarked;
        bool passwordMarked;
        QString text;
    };
    const QString invalidEmail = QStringLiteral("Invalid email address");
    const QString shortPassword = QStringLiteral("Please type in a valid password (at least 6 chars)!");
    const QString both = QStringLiteral("Please type in a valid email and/or password!");
    // Each case with a single fault pairs it with a valid other field, so exactly one mark is
    // expected. "secret1" has 7 characters, above the minimum of 6, while "12345" falls one short.
    const std::vector<FormCase> cases = {
        {"no dot after the at sign", "user@example", "secret1", true, false, invalidEmail},
        {"domain begins with a dot", "user@.example.com", "secret1", true, false, invalidEmail},
        {"leading blank", " user@example.com", "secret1", true, false, invalidEmail},
        {"trailing blank", "user@example.com ", "secret1", true, false, invalidEmail},
        {"empty e-mail", "", "secret1", true, false, invalidEmail},
        {"5-character password", "user@example.com", "12345", false, true, shortPassword},
        {"empty password", "user@example.com", "", false, true, shortPassword},
        {"both wrong", "user@", "abc", true, true, both},
    };
    // The page is not reset between cases, so old marks have to go as well: the fifth case marks
    // the e-mail, and the sixth expects that mark gone and the password marked instead.
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.email, c.password);
        page_.attemptToLogin();
        EXPECT_EQ(loginPageShowsFailMark(emailMark()), c.emailMarked);
        EXPECT_EQ(loginPageShowsFailMark(pwMark()), c.passwordMarked);
        EXPECT_EQ(shownStatus(), c.text);
        EXPECT_TRUE(child<QPushButton>("loginButton")->isEnabled()) << "not busy";
        EXPECT_TRUE(loadingLabel()->isHidden());
    }

    // A password of exactly 6 characters is accepted: the page turns busy and requests the hash.
    // The worker answers in order, so the one call it made shows that nothing else was hashed.
    core_.setAnswer("hashPassword", QStringLiteral("$2a$12$hash"));
    fill(QStringLiteral("user@example.com"), QStringLiteral("123456"));
    page_.attemptToLogin();
    // Checked before the event loop runs again: the hash cannot have been delivered yet, so the
    // page must still be busy.
    EXPECT_FALSE(child<QPushButton>("loginButton")->isEnabled());
    EXPECT_FALSE(emailMark()->isVisible());
    EXPECT_FALSE(pwMark()->isVisible());
    EXPECT_EQ(shownStatus(), QStringLiteral("(hidden)"));
    // Runs the event loop until the signal arrives. The 30 seconds are only an upper limit, as the
    // wait ends with the first attempt.
    ASSERT_TRUE(QTest::qWaitFor([&] { return attempts_.size() == 1; }, 30000));
    EXPECT_EQ(core_.callTexts("hashPassword"), QStringList{"hashPassword(123456, user@example.com)"});
    // The signal carries the hash in place of the typed password; "123456" appears only in the
    // call to the core.
    EXPECT_EQ(attempts_.at(0), (QList<QVariant>{"user@example.com", "$2a$12$hash", QString()}));
}

TEST_F(LoginPageTest, TypingInEitherFieldClearsMarksAndText) {
    for (const char* field : {"emailField", "pwField"}) {
        SCOPED_TRACE(field);
        // Filled anew in each round, because the key typed below changes one of the fields.
        fill(QStringLiteral("user@"), QStringLiteral("abc"));
        page_.attemptToLogin();
        // Makes sure there is a mark to clear; otherwise the checks for hidden labels would pass
        // without the key having done anything.
        ASSERT_TRUE(loginPageShowsFailMark(emailMark()));
        // A real key event makes QLineEdit emit textEdited as well as textChanged, whereas
        // setText() emits only textChanged. This is therefore the path a typing user takes.
        QTest::keyClick(child<QLineEdit>(field), Qt::Key_X);
        EXPECT_TRUE(emailMark()->isHidden());
        EXPECT_TRUE(pwMark()->isHidden());
        EXPECT_TRUE(statusLabel()->isHidden());
        EXPECT_TRUE(statusLabel()->text().isEmpty());
    }
}

TEST_F(LoginPageTest, ReturnInEitherFieldLogsInAndTheKeypadsEnterDoesNothing) {
    for (const char* field : {"emailField", "pwField"}) {
        SCOPED_TRACE(field);
        fill(QStringLiteral("user@"), QString());
        // Removes the text left by the previous round, so that "(hidden)" after the keypad's key
        // shows that this key started no check.
        page_.clearResponses();
        // Qt reports the keypad's key as Key_Enter and the main one as Key_Return, but QLineEdit
        // emits returnPressed for both. That signal alone could not tell them apart.
        QTest::keyClick(child<QLineEdit>(field), Qt::Key_Enter, Qt::KeypadModifier);
        EXPECT_EQ(shownStatus(), QStringLiteral("(hidden)"));
        QTest::keyClick(child<QLineEdit>(field), Qt::Key_Return);
        EXPECT_EQ(shownStatus(), QStringLiteral("Please type in a valid email and/or password!"));
    }

    core_.setAnswer("hashPassword", QStringLiteral("hash"));
    fill(QStringLiteral("user@example.com"), QStringLiteral("secret1"));
    QTest::keyClick(pwField(), Qt::Key_Enter, Qt::KeypadModifier);
    // The form is valid now, so a login started by the keypad's key would have disabled this
    // button.
    EXPECT_TRUE(child<QPushButton>("loginButton")->isEnabled());
    QTest::keyClick(pwField(), Qt::Key_Return);
    EXPECT_FALSE(child<QPushButton>("loginButton")->isEnabled());
    // Busy: another Return starts no second request.
    QTest::keyClick(&page_, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return attempts_.size() == 1; }, 30000));
    // The wait above stops at the first attempt. This one keeps the event loop running a little
    // longer, so that a second attempt, if one had been started, could show up in the counts.
    QTest::qWait(100);
    EXPECT_EQ(core_.callCount("hashPassword"), 1);
    EXPECT_EQ(attempts_.size(), 1);
}

TEST_F(LoginPageTest, OnlyTheAnswerToThePagesOwnRequestLogsIn) {
    // Keeps the worker from finishing its first hash until release(), so all three requests are
    // made before the first answer arrives.
    core_.hold("hashPassword");
    // Answers are handed out in the order of the calls, so each text tells which request it
    // belongs to.
    core_.queueAnswer("hashPassword", QStringLiteral("hash-of-the-poller"));
    core_.queueAnswer("hashPassword", QStringLiteral("hash-of-the-first-attempt"));
    core_.queueAnswer("hashPassword", QStringLiteral("hash-of-the-second-attempt"));
    // Another user of the worker (the social poller, a conversion) asks first.
    const PasswordHasher::Ticket other = hasher_.hash(QStringLiteral("identifier"), QStringLiteral("o@x.y"));
    fill(QStringLiteral("first@example.com"), QStringLiteral("secret1"));
    page_.attemptToLogin();
    // The window makes the page ready again before that answer came; the user tries once more.
    page_.setControlsEnabled(true);
    fill(QStringLiteral("second@example.com"), QStringLiteral("secret2"));
    page_.attemptToLogin();

    QList<PasswordHasher::Ticket> answered;
    // The lambda takes only the ticket; Qt lets a receiver accept fewer arguments than the signal
    // sends.
    QObject::connect(&hasher_, &PasswordHasher::hashed, [&](quint64 ticket) { answered.append(ticket); });
    core_.release("hashPassword");
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered.size() == 3; }, 30000));
    // The foreign request was made first and is answered first, so the page has to pass over a
    // hash that is not its own before its own arrive.
    EXPECT_EQ(answered.first(), other);
    ASSERT_EQ(attempts_.size(), 1);
    EXPECT_EQ(attempts_.at(0),
              (QList<QVariant>{"second@example.com", "hash-of-the-second-attempt", QString()}));

    // A late answer of the page's own, already answered, request changes nothing.
    page_.onBCryptFound(answered.last(), QStringLiteral("again"));
    // The ticket passed here is the very one that logged in, so matching it is not enough: a
    // request counts as closed once it has been answered.
    EXPECT_EQ(attempts_.size(), 1);
}

TEST_F(LoginPageTest, BusyStateDisablesTheInputsAndRunsTheAnimation) {
    const char* const textFields[] = {"emailField", "pwField"};
    const char* const buttons[] = {"autoLoginCheckbox", "loginButton",    "facebookButton",
                                   "twitterButton",     "forgotPWButton", "signupButton"};
    // Busy comes first, so the second round shows that the inputs, cursors and animation really
    // return from the disabled state.
    for (const bool enable : {false, true}) {
        SCOPED_TRACE(enable ? "ready" : "busy");
        page_.setControlsEnabled(enable);
        for (const char* name : textFields) {
            // Asking for QWidget lets one loop cover line edits, buttons and the check box, since
            // findChild() also accepts derived types.
            EXPECT_EQ(child<QWidget>(name)->isEnabled(), enable) << name;
            EXPECT_EQ(child<QWidget>(name)->cursor().shape(), enable ? Qt::IBeamCursor : Qt::ArrowCursor);
        }
        for (const char* name : buttons) {
            EXPECT_EQ(child<QWidget>(name)->isEnabled(), enable) << name;
            EXPECT_EQ(child<QWidget>(name)->cursor().shape(),
                      enable ? Qt::PointingHandCursor : Qt::ArrowCursor)
                << name;
        }
        EXPECT_EQ(loadingLabel()->isHidden(), enable);
        // Stops the test here if there is no movie, because the next line dereferences it.
        ASSERT_NE(loadingLabel()->movie(), nullptr);
        // Only Running counts as busy, so a ready page may have its movie either paused or
        // stopped.
        EXPECT_EQ(loadingLabel()->movie()->state() == QMovie::Running, !enable);
    }
}

TEST_F(LoginPageTest, LoginResultsShowTheirTextsOnAReadyPage) {
    const std::vector<std::pair<int, QString>> cases = {
        {0, "Login success"},
        {1, "Registration not allowed"},
        {2, "User already exists"},
        {3, "Email address not found"},
        {4, "Network error"},
        {5, "Unknown error"},
        {6, "Authentication failure"},
        {7, ""},
        {-1, ""},
    };
    for (const auto& [result, text] : cases) {
        SCOPED_TRACE(result);
        // Makes the page busy before every result, so the checks below prove that
        // onLoginResponse() itself ends the busy state. This holds for result 0, the success, too.
        page_.setControlsEnabled(false);
        page_.onLoginResponse(static_cast<NimboraConstants::AuthResults>(result));
        EXPECT_EQ(shownStatus(), text);
        EXPECT_TRUE(loadingLabel()->isHidden());
        EXPECT_TRUE(child<QPushButton>("loginButton")->isEnabled());
    }
}

TEST_F(LoginPageTest, LoginAutomaticallyIsWrittenAtOnceAndUntickingForgetsTheLogin) {
    // Not read from the settings: the box starts unticked.
    GuiSettings::writeInt(kLoginPageRememberKey, 1);
    // A second page is needed, because page_ was built before the 1 was written and could not show
    // whether the constructor reads the setting.
    AuthLogin another(context_, hasher_, store_);
    // Searches in the new page directly, as child() looks only inside page_.
    EXPECT_FALSE(another.findChild<QCheckBox*>(QStringLiteral("autoLoginCheckbox"))->isChecked());

    rememberBox()->click();
    EXPECT_EQ(GuiSettings::readInt(kLoginPageRememberKey), 1);
    // The test writes the address and the stored login itself, standing in for an earlier
    // successful login, so that unticking has something to delete and something to keep.
    GuiSettings::writeText(kLoginPageEmailKey, QStringLiteral("user@example.com"));
    ASSERT_TRUE(store_.write({u'0', QStringLiteral("$2a$12$kept")}));
    // Proves that the login went to the file; without this, the check that the file is gone could
    // pass without a deletion.
    ASSERT_TRUE(fs::exists(storedLoginFile()));

    rememberBox()->click();
    EXPECT_EQ(GuiSettings::readInt(kLoginPageRememberKey), 0);
    EXPECT_FALSE(fs::exists(storedLoginFile()));
    // Reads through a new StoredLogin, so the result comes from the storage and not from anything
    // store_ might still hold.
    EXPECT_EQ(StoredLogin(std::chrono::milliseconds(2000)).read(), std::nullopt);
    EXPECT_EQ(GuiSettings::readText(kLoginPageEmailKey), QStringLiteral("user@example.com"))
        << "the login page keeps showing the address";

    // The automatic login fills the page and ticks the box, which writes 1.
    page_.fillAutoLoginDetails(QStringLiteral("auto@example.com"), QString());
    EXPECT_EQ(emailField()->text(), QStringLiteral("auto@example.com"));
    EXPECT_TRUE(pwField()->text().isEmpty());
    EXPECT_TRUE(rememberBox()->isChecked());
    EXPECT_EQ(GuiSettings::readInt(kLoginPageRememberKey), 1);
    // Filling in the details is not a login: the page has asked for no hash.
    EXPECT_EQ(core_.callCount("hashPassword"), 0);
}

TEST_F(LoginPageTest, ButtonsAskForTheirPagesAndServices) {
    QSignalSpy pages(&page_, &AuthLogin::changeWidget);
    QSignalSpy services(&page_, &AuthLogin::socialButtonClickedSignal);
    child<QPushButton>("signupButton")->click();
    child<QPushButton>("facebookButton")->click();
    child<QPushButton>("twitterButton")->click();
    child<QPushButton>("forgotPWButton")->click();
    // Exactly one page change, with the argument 1, after four clicks: the social buttons and the
    // password button must not emit changeWidget.
    EXPECT_EQ(pages, (QList<QList<QVariant>>{{1}}));
    EXPECT_EQ(services, (QList<QList<QVariant>>{{"facebook"}, {"twitter"}}));
    ASSERT_EQ(openedUrls_.size(), 1);
    EXPECT_EQ(openedUrls_.first(), NimboraConstants::webAddress(NimboraConstants::kPasswordReset));
    // The comparison above uses the same constant as the program, so it would follow a wrong
    // value; this line pins the path itself.
    EXPECT_EQ(openedUrls_.first().path(), QStringLiteral("/go/forgot-password"));
    EXPECT_EQ(child<QPushButton>("signupButton")->text(), QStringLiteral("   Sign up for an Account!"));
}

TEST_F(LoginPageTest, ShowingFocusesLoginAndClearsTheResponsesAndTabFollowsTheForm) {
    // Leaves marks and a text behind, so that showing the page again has something to clear. The
    // page is already visible, hence the hide() first: show() on a visible widget sends no new
    // show event.
    fill(QStringLiteral("user@"), QString());
    page_.attemptToLogin();
    page_.hide();
    page_.show();
    EXPECT_TRUE(statusLabel()->isHidden());
    EXPECT_TRUE(emailMark()->isHidden());
    // hasFocus() is true only in the active window, so the page has to become active before the
    // focus can be checked.
    QApplication::setActiveWindow(&page_);
    ASSERT_TRUE(QTest::qWaitFor([&] { return child<QPushButton>("loginButton")->hasFocus(); }, 5000));

    // The Twitter button is not a stop between the first two: Tab goes from the Facebook button
    // straight to the e-mail field.
    const QStringList order = {"facebookButton", "emailField",     "pwField",     "autoLoginCheckbox",
                               "loginButton",    "forgotPWButton", "signupButton"};
    child<QWidget>("facebookButton")->setFocus();
    QStringList visited;
    // Notes the focused widget first and then presses Tab, so 7 rounds record 7 names. The last
    // Tab moves on from signupButton and its target is not recorded.
    for (int i = 0; i < order.size(); ++i) {
        visited.append(QApplication::focusWidget()->objectName());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(visited, order);
}

// Every picture the account pages name, in code and in their forms' style sheets, is compiled in.
TEST(AccountPagePictures, EveryPictureThePagesNameLoads) {
    FakeCore core;
    test::ScriptedPrompts prompts;
    const ShellContext context{core, prompts, CommandContext{&core, QString()}, [](const QUrl&) {}};
    PasswordHasher hasher(core);
    StoredLogin store(std::chrono::milliseconds(100));
    AuthLogin login(context, hasher, store);
    AuthRegisterInfo info;
    AuthRegisterQuestions questions(context);

    // These ten are listed by hand; the loop below adds those it finds in the style sheets.
    QStringList names = {":/authAssets/loginPanelLogo.png", ":/authAssets/registerPanelLogo.png",
                         ":/authAssets/ti_Name.png",        ":/authAssets/ti_Email.png",
                         ":/authAssets/ti_Password.png",    ":/authAssets/ti_Computer.png",
                         ":/authAssets/ti_Question.png",    ":/authAssets/ti_Answer.png",
                         ":images/markCheck.png",           ":images/markFail.png"};
    // Captures the resource path without the brackets: "url(:/authAssets/a.png)" gives
    // ":/authAssets/a.png". The colon must follow the bracket at once, so a quoted path would not
    // be found.
    const QRegularExpression url(QStringLiteral(R"(url\((:[^)]+)\))"));
    for (const QWidget* page :
         {static_cast<QWidget*>(&login), static_cast<QWidget*>(&info), static_cast<QWidget*>(&questions)}) {
        // findChildren() returns descendants only, so the page is put in by hand to have its own
        // style sheet searched too.
        QList<const QWidget*> widgets = {page};
        for (const QWidget* widget : page->findChildren<QWidget*>()) widgets.append(widget);
        for (const QWidget* widget : widgets) {
            // The logos and the rows' icons, set by the forms.
            const QString name = widget->objectName();
            if (name.endsWith(QStringLiteral("Icon")) || name.endsWith(QStringLiteral("LogoLabel")) ||
                name == QStringLiteral("logoLabel")) {
                // The cast relies on the naming rule tested above: a widget with such a name must
                // be a QLabel, as nothing checks its type at run time.
                EXPECT_FALSE(static_cast<const QLabel*>(widget)->pixmap().isNull()) << name.toStdString();
            }
            for (auto match = url.globalMatch(widget->styleSheet()); match.hasNext();) {
                names.append(match.next().captured(1));
            }
        }
    }
    // Several widgets can name the same picture, and the count below is of distinct names.
    names.removeDuplicates();
    // Ten names come from the list and eleven more from style sheets. The fixed number fails if
    // the pattern stops matching, when the loop below would pass with fewer pictures tried; it has
    // to be updated when a page gains or loses a picture.
    EXPECT_EQ(names.size(), 21);
    for (const QString& name : names) {
        EXPECT_FALSE(QPixmap(name).isNull()) << name.toStdString();
    }

    QMovie loading(QStringLiteral(":/authAssets/loading.gif"));
    EXPECT_TRUE(loading.isValid());
    // A single frame would load as valid but stand still.
    EXPECT_GT(loading.frameCount(), 1);
    // Loads the first frame; before that the movie has no current image to measure.
    loading.jumpToFrame(0);
    EXPECT_EQ(loading.currentImage().size(), QSize(16, 16));
    EXPECT_EQ(QPixmap(":/reduxAssets/fbLine.png").size(), QSize(275, 25));
    EXPECT_EQ(QPixmap(":/authAssets/loginPanelLogo.png").size(), QSize(228, 164));
}

}  // namespace
}  // namespace nimbora
