// The account window's controller over the fake core: the automatic login from the remembered
// login, the conversion of older stored logins (hashed off the GUI thread, each older key removed
// once read), the results of a login (remembered only while "RememberLogin" reads 1; a social
// login turns it on), the sign-up and the login that follows it, the social login's start and
// error, the page switch, and the window as the program's LoginWindow.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QtTest>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gui/account/AccountLoginWindow.h"
#include "gui/account/AuthFramework.h"
#include "gui/account/AuthLogin.h"
#include "gui/account/AuthRegisterInfo.h"
#include "gui/account/AuthRegisterQuestions.h"
#include "gui/account/AuthSocial.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/StoredLogin.h"
#include "gui/shell/StringCipher.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/support/core/ScopedEnvironment.h"

namespace nimbora {
namespace {

using test::FakeCore;
using test::ScriptedPrompts;
namespace Keys = NimboraConstants;

// Upper limit for the qWaitFor calls. They return as soon as their condition holds, so a run takes
// this long only when the condition never comes true.
constexpr int kAcctWaitMs = 30000;
const QString kAcctEmail = QStringLiteral("user@example.com");

QString acctKey(const char* name) {
    return QString::fromLatin1(name);
}

// A value as an older version stored it: enciphered with the previous settings key.
QString acctOldStored(const QString& plain) {
    return StringCipher(StringCipher::previousSettingsKey()).encryptToString(plain);
}

// Reads through a new StoredLogin each time, so the tests compare what was stored and not what a
// window still holds. An empty optional means that nothing is remembered.
std::optional<StoredLogin::Login> acctStoredLogin() {
    return StoredLogin().read();
}

// The raw text of the settings file, read past GuiSettings so that a value is found whatever key
// it stands under. A file that cannot be opened gives an empty string, in which a search finds
// nothing.
QString acctSettingsFileText() {
    QFile file(QSettings(Keys::kSettingsOrganization, Keys::kSettingsApplication).fileName());
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll());
}

// Each test starts with the login settings and the stored login cleared, a fake core, scripted
// prompts and no window yet. A test writes its settings, calls window() or a helper that does,
// lets the core answer through deliverLoginResult() or deliverSignupResult(), and then compares
// the recorded signals, the core's calls and what is stored.
class AccountWindowTest : public ::testing::Test {
  protected:
    // No keyring answers (a session bus address where nothing listens): the login goes to the
    // file of the test run's configuration folder.
    AccountWindowTest()
        : noKeyring_(std::map<std::string, std::string>{
              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nimbora-test-no-bus"}}) {
        // The members are initialised before this body runs, so the bus address is already
        // replaced when the stored login is cleared here.
        resetAccountState();
    }
    ~AccountWindowTest() override {
        // The window goes first, while the context it was built with and the two lists its signals
        // append to still exist. Left to the members' own order, the lists would be destroyed
        // before it.
        window_.reset();
        resetAccountState();
    }

    // Looping tests call this at the start of each case as well, since one fixture serves all
    // their cases and a value left by one case would decide the next. The settings keys and the
    // stored login are kept apart, so both need clearing.
    static void resetAccountState() {
        for (const char* name : {Keys::kRememberLogin, Keys::kCurrentDeviceID1, Keys::kCurrentDeviceID2,
                                 Keys::kCurrentDeviceID3, Keys::kCurrentDeviceID5, Keys::kCurrentDeviceID6}) {
            GuiSettings::remove(acctKey(name));
        }
        StoredLogin().clear();
    }

    // A negative number writes nothing and does not remove an existing value. "Absent" therefore
    // holds only when resetAccountState() ran before.
    static void setRemember(int remember) {
        if (remember >= 0) GuiSettings::writeInt(acctKey(Keys::kRememberLogin), remember);
    }

    // Builds the window on first use, so that a test can write settings before the window exists.
    // After window_.reset() the next call builds another one and connects it again. The recorded
    // lists are not emptied by that, which is why looping tests clear the ones they compare.
    AuthFramework& window() {
        if (!window_) {
            window_ = std::make_unique<AuthFramework>(context_);
            QObject::connect(window_.get(), &AuthFramework::loginStatus,
                             [this](bool status) { statuses_.append(status); });
            QObject::connect(window_.get(), &AuthFramework::loginAttemptSignal,
                             [this](bool retry) { attempts_.append(retry); });
        }
        return *window_;
    }

    template <class T>
    T* child(QWidget* page, const char* name) {
        T* found = page->findChild<T*>(QString::fromLatin1(name));
        // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. The
        // name is the widget's objectName, so renaming a widget in its page shows up here at run
        // time and not at compile time.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // These helpers look the widget up on every call and keep no pointer, so they stay right after
    // a test has replaced the window.
    QLineEdit* loginEmailField() { return child<QLineEdit>(window().loginPage(), "emailField"); }
    QLineEdit* loginPasswordField() { return child<QLineEdit>(window().loginPage(), "pwField"); }
    QCheckBox* rememberBox() { return child<QCheckBox>(window().loginPage(), "autoLoginCheckbox"); }
    QLabel* loginStatusLabel() { return child<QLabel>(window().loginPage(), "loginStatusLabel"); }

    // The core's answers as its task-response thread sends them; delivered before returning.
    void deliverLoginResult(NimboraConstants::AuthResults result) {
        // With Qt's default connection type, a signal sent from another thread is queued for a
        // receiver in the GUI thread. The slot runs inside processEvents(), so without that call
        // the checks that follow would see the state before the answer.
        core_.emitFromOtherThread([result](FakeCore& core) { emit core.loginStatus(result); });
        QCoreApplication::processEvents();
    }
    void deliverSignupResult(NimboraConstants::AuthResults result) {
        core_.emitFromOtherThread([result](FakeCore& core) { emit core.registerStatus(result); });
        QCoreApplication::processEvents();
    }

    // The window shows the login page, no login was started.
    void expectLoginPageWithoutLogin() {
        // The last two checks cover everything since the calls and attempts_ were last cleared, so
        // a looping test has to clear both before each case.
        EXPECT_TRUE(window().isVisible());
        EXPECT_EQ(window().currentIndex(), AuthFramework::LoginPage);
        EXPECT_EQ(core_.callCount("login"), 0);
        EXPECT_TRUE(attempts_.isEmpty());
    }

    // The declaration order matters. The environment is changed before anything else is built and
    // restored last, and core_, prompts_ and urls_ come before context_, which refers to them.
    // window_ follows the context it is built with.
    test::ScopedEnvironment noKeyring_;
    FakeCore core_;
    ScriptedPrompts prompts_;
    QList<QUrl> urls_;
    // The last argument replaces the opening of a web page: the address is only recorded in urls_,
    // so no browser starts and the social login test can inspect it.
    ShellContext context_{core_, prompts_, CommandContext{&core_, QString()},
                          [this](const QUrl& url) { urls_.append(url); }};
    std::unique_ptr<AuthFramework> window_;
    // One entry per loginStatus signal, true for a login that succeeded. attempts_ has one entry
    // per loginAttemptSignal, so comparing a whole list also catches a signal sent twice.
    QList<bool> statuses_;
    QList<bool> attempts_;
};

// --- Automatic login from the remembered login ---

struct AcctAutoLoginCase {
    const char* name;
    int remember;  // -1: absent
    // Whether kCurrentDeviceID1, the key that holds the e-mail address, is written.
    bool withEmail;
    std::optional<StoredLogin::Login> stored;
    QString expectedLogin;  // the record handed to the core; empty: no login
};

TEST_F(AccountWindowTest, AutoLoginUsesTheRememberedLoginOnlyWhenRememberingAndComplete) {
    const QList<AcctAutoLoginCase> cases = {
        {"nothing stored", -1, false, std::nullopt, ""},
        {"kind 0", 1, true, StoredLogin::Login{'0', "hash-0"}, "setLoginInfo(user@example.com, hash-0, )"},
        {"kind 1", 1, true, StoredLogin::Login{'1', "hash-1"},
         "setLoginInfo(user@example.com, hash-1, facebook)"},
        {"kind 2", 1, true, StoredLogin::Login{'2', "hash-2"},
         "setLoginInfo(user@example.com, hash-2, twitter)"},
        {"kind x", 1, true, StoredLogin::Login{'x', "hash-x"}, "setLoginInfo(user@example.com, hash-x, )"},
        {"remember 0", 0, true, StoredLogin::Login{'0', "hash-0"}, ""},
        {"remember absent", -1, true, StoredLogin::Login{'0', "hash-0"}, ""},
        {"no e-mail", 1, false, StoredLogin::Login{'0', "hash-0"}, ""},
        {"kind without hash", 1, true, StoredLogin::Login{'0', ""}, ""},
    };
    for (const AcctAutoLoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetAccountState();
        setRemember(c.remember);
        if (c.withEmail) GuiSettings::writeText(acctKey(Keys::kCurrentDeviceID1), kAcctEmail);
        if (c.stored) {
            ASSERT_TRUE(StoredLogin().write(*c.stored));
        }
        core_.clearCalls();
        attempts_.clear();
        // Drops the previous case's window, so that the next window() call builds one after this
        // case's settings are in place, with empty fields and an unticked box.
        window_.reset();

        const bool started = window().tryAutoLogin();

        EXPECT_EQ(started, !c.expectedLogin.isEmpty());
        // What is stored is already a hash and goes to the core as it is. Hashing it again would
        // give a value the account does not have.
        EXPECT_EQ(core_.callCount("hashPassword"), 0);
        if (c.expectedLogin.isEmpty()) {
            expectLoginPageWithoutLogin();
            // Holds even in the cases where an e-mail is stored: the address and the tick appear
            // only together with a remembered login that can be used.
            EXPECT_TRUE(loginEmailField()->text().isEmpty());
            EXPECT_FALSE(rememberBox()->isChecked());
            continue;
        }
        EXPECT_FALSE(window().isVisible());
        EXPECT_EQ(core_.callTexts("setLoginInfo"), QStringList{c.expectedLogin});
        EXPECT_EQ(core_.callCount("login"), 1);
        EXPECT_EQ(attempts_, QList<bool>{false});
        EXPECT_EQ(loginEmailField()->text(), kAcctEmail);
        // The hash goes to the core alone and is not put into the password field. The e-mail field
        // below is disabled for as long as the login is running.
        EXPECT_TRUE(loginPasswordField()->text().isEmpty());
        EXPECT_TRUE(rememberBox()->isChecked());
        EXPECT_FALSE(loginEmailField()->isEnabled());
        EXPECT_TRUE(GuiSettings::readsOne(acctKey(Keys::kRememberLogin)));
    }
}

TEST_F(AccountWindowTest, AFailedAutoLoginShowsTheStoredEmailAndTheTickedBox) {
    setRemember(1);
    GuiSettings::writeText(acctKey(Keys::kCurrentDeviceID1), kAcctEmail);
    ASSERT_TRUE(StoredLogin().write({'0', "hash-0"}));
    ASSERT_TRUE(window().tryAutoLogin());

    // Nothing here calls showLoginPage(): the automatic login left the window hidden, and the
    // failure itself has to bring it up, with the fields usable again and the stored address in
    // place for another try.
    deliverLoginResult(NimboraConstants::AuthFailure);

    EXPECT_EQ(statuses_, QList<bool>{false});
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().currentIndex(), AuthFramework::LoginPage);
    EXPECT_EQ(loginEmailField()->text(), kAcctEmail);
    EXPECT_TRUE(loginEmailField()->isEnabled());
    EXPECT_TRUE(loginPasswordField()->text().isEmpty());
    EXPECT_TRUE(rememberBox()->isChecked());
    EXPECT_EQ(loginStatusLabel()->text(), "Authentication failure");
    EXPECT_EQ(core_.callTexts("resetUser"), QStringList{"resetUser(false)"});
}

// --- Older stored logins ---

struct AcctLegacyCase {
    const char* name;
    // Pairs of key name and stored value, written to the settings unchanged. Most values come from
    // acctOldStored(), but one case uses plain text that does not decipher.
    QList<QPair<const char*, QString>> oldKeys;  // as stored
    bool withEmail;
    int remember;  // -1: absent
    // What the fake core returns for a hash request. An empty string plays a core that could not
    // compute one.
    QString hashAnswer;
    QString expectedHash;  // the hash request; empty: none
    std::optional<StoredLogin::Login> expectedStored;
    QString expectedLogin;  // empty: none
};

// The older keys differ in form. ID3 holds a bare identifier and becomes kind '1'. ID5 starts with
// the kind, so "2tw-9" is split into kind '2' and "tw-9". ID2 holds a password, becomes kind '0',
// and counts only when remember is 1. Each value is hashed with the e-mail, so all need one. ID3
// goes before ID5 when both exist, and these two are converted even when remember is 0 or absent,
// turning it on when the conversion succeeds.
TEST_F(AccountWindowTest, OlderStoredLoginsAreConvertedOffTheGuiThreadAndRemovedOnceRead) {
    const QString fbOld = acctOldStored("fb-123");
    const QString socialOld = acctOldStored("2tw-9");
    const QString passwordOld = acctOldStored("old-secret");
    const QList<AcctLegacyCase> cases = {
        {"ID3",
         {{Keys::kCurrentDeviceID3, fbOld}},
         true,
         -1,
         "hash-c",
         "hashPassword(fb-123, user@example.com)",
         StoredLogin::Login{'1', "hash-c"},
         "setLoginInfo(user@example.com, hash-c, facebook)"},
        {"ID3 and ID5",
         {{Keys::kCurrentDeviceID3, fbOld}, {Keys::kCurrentDeviceID5, socialOld}},
         true,
         0,
         "hash-c",
         "hashPassword(fb-123, user@example.com)",
         StoredLogin::Login{'1', "hash-c"},
         "setLoginInfo(user@example.com, hash-c, facebook)"},
        {"ID5",
         {{Keys::kCurrentDeviceID5, socialOld}},
         true,
         -1,
         "hash-c",
         "hashPassword(tw-9, user@example.com)",
         StoredLogin::Login{'2', "hash-c"},
         "setLoginInfo(user@example.com, hash-c, twitter)"},
        {"ID2 with remember 1",
         {{Keys::kCurrentDeviceID2, passwordOld}},
         true,
         1,
         "hash-c",
         "hashPassword(old-secret, user@example.com)",
         StoredLogin::Login{'0', "hash-c"},
         "setLoginInfo(user@example.com, hash-c, )"},
        {"ID2 with remember 0",
         {{Keys::kCurrentDeviceID2, passwordOld}},
         true,
         0,
         "hash-c",
         "",
         std::nullopt,
         ""},
        {"ID2 without e-mail",
         {{Keys::kCurrentDeviceID2, passwordOld}},
         false,
         1,
         "hash-c",
         "",
         std::nullopt,
         ""},
        {"ID2 undecipherable",
         {{Keys::kCurrentDeviceID2, "bm90IGEgY2lwaGVy"}},
         true,
         1,
         "hash-c",
         "",
         std::nullopt,
         ""},
        {"ID3 without e-mail beside ID2",
         {{Keys::kCurrentDeviceID3, fbOld}, {Keys::kCurrentDeviceID2, passwordOld}},
         false,
         1,
         "hash-c",
         "",
         std::nullopt,
         ""},
        {"ID5 without identifier",
         {{Keys::kCurrentDeviceID5, acctOldStored("2")}},
         true,
         1,
         "hash-c",
         "",
         std::nullopt,
         ""},
        {"ID5 without hash",
         {{Keys::kCurrentDeviceID5, socialOld}},
         true,
         -1,
         "",
         "hashPassword(tw-9, user@example.com)",
         std::nullopt,
         ""},
    };
    for (const AcctLegacyCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetAccountState();
        setRemember(c.remember);
        if (c.withEmail) GuiSettings::writeText(acctKey(Keys::kCurrentDeviceID1), kAcctEmail);
        for (const auto& [name, value] : c.oldKeys) GuiSettings::writeText(acctKey(name), value);
        core_.clearCalls();
        core_.setAnswer("hashPassword", c.hashAnswer);
        // Makes the hash request wait until release(). This proves the thread rule: if
        // tryAutoLogin() computed the hash in the GUI thread, it could not return while the
        // request is held. It also gives the test time to look at the state in between.
        core_.hold("hashPassword");
        attempts_.clear();
        window_.reset();

        const bool started = window().tryAutoLogin();

        // True means that a conversion has begun, not that a login will follow. In "ID5 without
        // hash" it is true although the hash comes back empty and the login page appears later.
        EXPECT_EQ(started, !c.expectedHash.isEmpty());
        // The keys are gone as soon as tryAutoLogin() returns, before any hash is known. That
        // includes values that could not be used, such as the undecipherable one, and ID5 when ID3
        // was taken instead.
        for (const char* name : {Keys::kCurrentDeviceID2, Keys::kCurrentDeviceID3, Keys::kCurrentDeviceID5}) {
            EXPECT_FALSE(GuiSettings::contains(acctKey(name))) << name;
        }
        if (c.expectedHash.isEmpty()) {
            // No request should be waiting in these cases, so the hold set above is lifted before
            // moving on.
            core_.release("hashPassword");
            expectLoginPageWithoutLogin();
            EXPECT_EQ(core_.callCount("hashPassword"), 0);
            EXPECT_EQ(acctStoredLogin(), std::nullopt);
            // Where nothing is converted, the remember setting stays as the case left it, and an
            // absent one stays absent.
            EXPECT_EQ(GuiSettings::readInt(acctKey(Keys::kRememberLogin)),
                      c.remember < 0 ? std::nullopt : std::optional<int>(c.remember));
            continue;
        }
        // Hidden, and nothing logs in, while the hash is being computed.
        ASSERT_TRUE(core_.waitUntilHeld("hashPassword", 1));
        EXPECT_FALSE(window().isVisible());
        EXPECT_EQ(core_.callCount("login"), 0);
        core_.release("hashPassword");

        if (c.expectedLogin.isEmpty()) {
            // qWaitFor keeps the event loop running, which the result of the hash needs to get
            // back to the GUI thread. With an empty hash there is no login to wait for, so the
            // sign of completion is the window becoming visible.
            ASSERT_TRUE(QTest::qWaitFor([&] { return window().isVisible(); }, kAcctWaitMs));
            expectLoginPageWithoutLogin();
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return core_.callCount("login") == 1; }, kAcctWaitMs));
            EXPECT_FALSE(window().isVisible());
            EXPECT_EQ(core_.callTexts("setLoginInfo"), QStringList{c.expectedLogin});
            EXPECT_EQ(attempts_, QList<bool>{false});
            EXPECT_TRUE(rememberBox()->isChecked());
            EXPECT_TRUE(GuiSettings::readsOne(acctKey(Keys::kRememberLogin)));
        }
        // Comparing the whole list also proves that a single request was made, even in the case
        // with both ID3 and ID5.
        EXPECT_EQ(core_.callTexts("hashPassword"), QStringList{c.expectedHash});
        EXPECT_EQ(acctStoredLogin(), c.expectedStored);
        EXPECT_EQ(GuiSettings::readText(acctKey(Keys::kCurrentDeviceID1)), kAcctEmail);
        EXPECT_FALSE(GuiSettings::contains(acctKey(Keys::kCurrentDeviceID6)));
    }
}

// --- Login results ---

struct AcctSuccessCase {
    const char* name;
    QString socialType;
    int remember;  // -1: absent
    // Whether another login is already stored, which shows that a success replaces it or, with
    // remembering off, erases it.
    bool storedBefore;
    std::optional<StoredLogin::Login> expectedStored;
};

// With remember 0 and an e-mail login, the earlier "hash-before" is gone afterwards and nothing
// takes its place. With remember absent and a twitter login, the setting becomes 1 and {'2',
// "hash-ok"} replaces the earlier login.
TEST_F(AccountWindowTest, ASuccessfulLoginIsRememberedOnlyWhileRememberingIsOn) {
    const QList<AcctSuccessCase> cases = {
        {"e-mail, remember 1", "", 1, false, StoredLogin::Login{'0', "hash-ok"}},
        {"e-mail, remember 0", "", 0, true, std::nullopt},
        {"e-mail, remember absent", "", -1, false, std::nullopt},
        {"facebook, remember 0", "facebook", 0, false, StoredLogin::Login{'1', "hash-ok"}},
        {"twitter, remember absent", "twitter", -1, true, StoredLogin::Login{'2', "hash-ok"}},
    };
    for (const AcctSuccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetAccountState();
        setRemember(c.remember);
        if (c.storedBefore) {
            ASSERT_TRUE(StoredLogin().write({'0', "hash-before"}));
        }
        statuses_.clear();
        attempts_.clear();
        window_.reset();
        // Shown first, so that the hidden window after the success is a change made by the result
        // and not the state it was built in.
        window().showLoginPage();

        window().login(kAcctEmail, "hash-ok", c.socialType);
        EXPECT_EQ(attempts_, QList<bool>{false});
        EXPECT_FALSE(loginEmailField()->isEnabled());
        deliverLoginResult(NimboraConstants::AuthSuccess);

        EXPECT_EQ(statuses_, QList<bool>{true});
        EXPECT_FALSE(window().isVisible());
        // The fields are enabled again although the window is hidden, so they can be used when the
        // window is next shown.
        EXPECT_TRUE(loginEmailField()->isEnabled());
        EXPECT_EQ(acctStoredLogin(), c.expectedStored);
        // The address is kept even when remembering is off. That alone starts no automatic login,
        // which also needs the setting at 1 and a stored hash.
        EXPECT_EQ(GuiSettings::readText(acctKey(Keys::kCurrentDeviceID1)), kAcctEmail);
        if (!c.socialType.isEmpty()) {
            EXPECT_TRUE(GuiSettings::readsOne(acctKey(Keys::kRememberLogin)));
        }
        // The prefix matches both "hash-ok" and "hash-before", so neither hash may stand readable
        // in the settings file, whatever the case stored.
        EXPECT_FALSE(acctSettingsFileText().contains("hash-"));
        EXPECT_EQ(prompts_.messages().size(), 0);
    }
}

TEST_F(AccountWindowTest, AFailedLoginShowsItsTextOrTheSocialServicesBox) {
    // The position in the list is the numeric value of the result, so 4 is "Network error" and 6
    // is "Authentication failure". The empty first entry only keeps the positions in step, as the
    // loop starts at 1. The order has to follow AuthResults.
    const QStringList texts = {"",
                               "Registration not allowed",
                               "User already exists",
                               "Email address not found",
                               "Network error",
                               "Unknown error",
                               "Authentication failure"};
    for (const QString& socialType : {QString(), QStringLiteral("facebook"), QStringLiteral("twitter")}) {
        for (int result = 1; result <= 6; ++result) {
            SCOPED_TRACE((socialType + " " + QString::number(result)).toStdString());
            resetAccountState();
            setRemember(1);
            ASSERT_TRUE(StoredLogin().write({'0', "hash-before"}));
            statuses_.clear();
            core_.clearCalls();
            window_.reset();
            // The prompts live as long as the fixture and keep the boxes of earlier cases, so each
            // case compares with the number before it and not with zero.
            const qsizetype boxesBefore = prompts_.messages().size();
            // The reply has to be ready before the login, because the box is asked for while the
            // result is being delivered. An e-mail failure shows no box, so no reply is prepared
            // for it.
            if (!socialType.isEmpty()) prompts_.answer(QMessageBox::Ok);

            window().login(kAcctEmail, "hash-bad", socialType);
            deliverLoginResult(static_cast<NimboraConstants::AuthResults>(result));

            EXPECT_EQ(statuses_, QList<bool>{false});
            EXPECT_TRUE(window().isVisible());
            EXPECT_EQ(window().currentIndex(), AuthFramework::LoginPage);
            EXPECT_TRUE(loginEmailField()->isEnabled());
            EXPECT_EQ(core_.callTexts("resetUser"), QStringList{"resetUser(false)"});
            // The failed hash does not stay in the core's login record either.
            EXPECT_EQ(core_.getLoginInfo().passwordHash, QString());
            // A failure changes nothing that is remembered.
            EXPECT_EQ(acctStoredLogin(), (StoredLogin::Login{'0', "hash-before"}));
            if (socialType.isEmpty()) {
                EXPECT_EQ(prompts_.messages().size(), boxesBefore);
                EXPECT_EQ(loginStatusLabel()->text(), texts.at(result));
                EXPECT_FALSE(loginStatusLabel()->isHidden());
                continue;
            }
            ASSERT_EQ(prompts_.messages().size(), boxesBefore + 1);
            const MessageRequest& box = prompts_.messages().back();
            EXPECT_EQ(box.icon, QMessageBox::NoIcon);
            EXPECT_EQ(box.text, "Login failed!");
            EXPECT_EQ(box.informativeText, "Please make sure you have authorized Nimbora on " + socialType +
                                               "! If this problem persists, please contact us at " +
                                               Keys::supportAccountOwner() + ".");
            EXPECT_EQ(box.buttons, QMessageBox::Ok);
            // For a social login the box takes the place of the label, so the result's own text
            // must not appear there as well.
            EXPECT_NE(loginStatusLabel()->text(), texts.at(result));
        }
    }
}

TEST_F(AccountWindowTest, ALoginTheCoreRefusesToStartFailsAsAnUnknownError) {
    // The core says no to the start itself, so no loginStatus signal will follow from it. The
    // window has to report the failure on its own, within login(), which is why this test delivers
    // no result. The attempt is still announced first.
    core_.setAnswer("login", false);
    window().showLoginPage();

    window().login(kAcctEmail, "", "");

    EXPECT_EQ(attempts_, QList<bool>{false});
    EXPECT_EQ(statuses_, QList<bool>{false});
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(loginEmailField()->isEnabled());
    EXPECT_EQ(loginStatusLabel()->text(), "Unknown error");
    EXPECT_EQ(acctStoredLogin(), std::nullopt);
}

// --- Sign-up ---

class AccountSignUpTest : public AccountWindowTest {
  protected:
    // Both pages filled in and the sign-up asked for.
    void signUp() {
        // child() searches below the given page only, so a name used on several pages, such as
        // emailField, finds the right field.
        QWidget* info = window().signUpInfoPage();
        child<QLineEdit>(info, "firstNameField")->setText("Ada");
        child<QLineEdit>(info, "lastNameField")->setText("Lovelace");
        child<QLineEdit>(info, "emailField")->setText(kAcctEmail);
        child<QLineEdit>(info, "passwordField")->setText("secret-1");
        child<QLineEdit>(info, "confirmPasswordField")->setText("secret-1");
        child<QLineEdit>(info, "computerNameField")->setText("desk");
        QWidget* questions = window().signUpQuestionsPage();
        child<QComboBox>(questions, "question1Box")->setCurrentIndex(2);
        child<QComboBox>(questions, "question2Box")->setCurrentIndex(7);
        child<QLineEdit>(questions, "answer1Field")->setText("blue");
        child<QLineEdit>(questions, "answer2Field")->setText("paris");
        child<QCheckBox>(questions, "eulaCheckBox")->setChecked(true);
        // The second page is brought up by hand, so that the tests can tell whether the answer
        // closes the window, leaves the page or keeps it.
        window().setAuthWidget(AuthFramework::SignUpQuestionsPage);
        window().show();
        // The page's signal is emitted directly instead of clicking a button, so the tests begin
        // with the window's handling of it.
        emit window().signUpQuestionsPage()->signupAttemptSignal();
    }
    QLineEdit* answerField() { return child<QLineEdit>(window().signUpQuestionsPage(), "answer1Field"); }
};

TEST_F(AccountSignUpTest, ASuccessfulSignUpClosesTheWindowAndTheNewAccountsLoginFollows) {
    setRemember(1);
    signUp();
    // The password goes to the core as typed, not hashed. The positions in the two question boxes
    // are not passed on alike: index 2 in the first box arrives as 2, index 7 in the second as 8.
    EXPECT_EQ(core_.callTexts("setSignupInfo"),
              QStringList{"setSignupInfo(user@example.com, secret-1, , Ada, Lovelace, 2, 8, blue, paris)"});
    EXPECT_EQ(core_.callCount("signup"), 1);
    EXPECT_FALSE(answerField()->isEnabled());

    // The core's registration task puts the new account's hash into the login record and logs in.
    core_.setLoginInfo({kAcctEmail, "hash-new", ""});
    deliverSignupResult(NimboraConstants::AuthSuccess);

    EXPECT_FALSE(window().isVisible());
    // A finished sign-up is not yet a login, so no status is sent until the login has its own
    // result below.
    EXPECT_TRUE(statuses_.isEmpty());
    // With remember at 1, the hash taken from the core's login record is stored as soon as the
    // sign-up succeeds, before the login has answered.
    EXPECT_EQ(acctStoredLogin(), (StoredLogin::Login{'0', "hash-new"}));
    EXPECT_EQ(GuiSettings::readText(acctKey(Keys::kCurrentDeviceID1)), kAcctEmail);

    deliverLoginResult(NimboraConstants::AuthSuccess);
    EXPECT_EQ(statuses_, QList<bool>{true});
    EXPECT_FALSE(window().isVisible());
    EXPECT_FALSE(acctSettingsFileText().contains("hash-new"));
}

TEST_F(AccountSignUpTest, ASignUpWhoseLoginAnsweredFirstLeavesTheWindowAsThatLoginLeftIt) {
    signUp();
    core_.setLoginInfo({kAcctEmail, "hash-new", ""});
    // Here the login's result arrives before the sign-up's. The later sign-up success must not
    // hide the window again or replace the error text, as no further login result would come to
    // show it.
    deliverLoginResult(NimboraConstants::AuthNetworkError);
    deliverSignupResult(NimboraConstants::AuthSuccess);

    EXPECT_EQ(statuses_, QList<bool>{false});
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().currentIndex(), AuthFramework::LoginPage);
    EXPECT_EQ(loginStatusLabel()->text(), "Network error");
}

TEST_F(AccountSignUpTest, ASignUpWithoutAHashForTheNewAccountShowsTheLoginPage) {
    signUp();
    core_.setLoginInfo({kAcctEmail, "", ""});
    // An empty hash in the login record counts as a failed login, although the sign-up succeeded.
    // Otherwise the window would close and wait for a result.
    deliverSignupResult(NimboraConstants::AuthSuccess);

    EXPECT_EQ(statuses_, QList<bool>{false});
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().currentIndex(), AuthFramework::LoginPage);
    EXPECT_EQ(loginStatusLabel()->text(), "Unknown error");
    EXPECT_EQ(acctStoredLogin(), std::nullopt);
}

TEST_F(AccountSignUpTest, AFailedSignUpStaysOnTheSecondPageWithItsText) {
    setRemember(1);
    signUp();
    // A refused sign-up sends no login status and keeps what was typed, with the fields enabled,
    // so the user can correct it and try again. The text goes to this page's own label and not to
    // the login page's.
    deliverSignupResult(NimboraConstants::AuthUserAlreadyExists);

    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().currentIndex(), AuthFramework::SignUpQuestionsPage);
    EXPECT_TRUE(answerField()->isEnabled());
    EXPECT_EQ(answerField()->text(), "blue");
    EXPECT_EQ(child<QLabel>(window().signUpQuestionsPage(), "signupStatusLabel")->text(),
              "User already exists");
    EXPECT_TRUE(statuses_.isEmpty());
    EXPECT_EQ(acctStoredLogin(), std::nullopt);
}

// --- Social login, pages, the program's window ---

TEST_F(AccountWindowTest, ASocialLoginOpensTheServicesPageAndItsErrorShowsTheLoginPage) {
    // The window is shown first, so that its hiding can be put down to the social button.
    window().showLoginPage();
    const QString clientId = core_.getClientId();

    emit window().loginPage()->socialButtonClickedSignal("twitter");

    EXPECT_FALSE(window().isVisible());
    ASSERT_EQ(urls_.size(), 1);
    EXPECT_EQ(urls_.front(), Keys::webAddress(Keys::kTwitterLogin, clientId));
    // The expected query is put together here without webAddress(), so it checks that the client
    // id is percent-encoded even if it holds reserved characters.
    EXPECT_EQ(urls_.front().query(QUrl::FullyEncoded),
              "client=" + QString::fromLatin1(QUrl::toPercentEncoding(clientId)));
    EXPECT_TRUE(window().socialPoller().isPolling());
    // Opening the web page is not a login attempt. One starts only when the poller has an answer,
    // which is also why the error below shows the login page without sending a failed status.
    EXPECT_TRUE(attempts_.isEmpty());

    emit window().socialPoller().errorFound();
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().currentIndex(), AuthFramework::LoginPage);
    EXPECT_TRUE(statuses_.isEmpty());
}

TEST_F(AccountWindowTest, TheSocialPollersAnswerLogsInAndIsRemembered) {
    // The poller's answer is emitted directly, without any polling. The remember setting is absent
    // at this point, so the 1 read below comes from the social login, and facebook is stored as
    // kind '1'.
    emit window().socialPoller().attemptToSocialLogin(kAcctEmail, "hash-social", "facebook");
    EXPECT_EQ(core_.callTexts("setLoginInfo"),
              QStringList{"setLoginInfo(user@example.com, hash-social, facebook)"});
    deliverLoginResult(NimboraConstants::AuthSuccess);

    EXPECT_EQ(statuses_, QList<bool>{true});
    EXPECT_TRUE(GuiSettings::readsOne(acctKey(Keys::kRememberLogin)));
    EXPECT_EQ(acctStoredLogin(), (StoredLogin::Login{'1', "hash-social"}));
}

TEST_F(AccountWindowTest, SetAuthWidgetShowsOnlyTheThreePages) {
    // The order of the pairs matters, as all of them run on one window. A number outside 0 to 2 is
    // ignored and the current page stays: 3 gives 0 after page 0 but 2 after page 2. The second
    // half rules out a fallback to the first page.
    const QList<QPair<int, int>> cases = {{1, 1}, {2, 2}, {0, 0}, {3, 0}, {-1, 0}, {2, 2}, {3, 2}, {-1, 2}};
    for (const auto& [requested, shown] : cases) {
        SCOPED_TRACE(requested);
        window().setAuthWidget(requested);
        EXPECT_EQ(window().currentIndex(), shown);
    }
}

TEST_F(AccountWindowTest, TheWindowsOwnProperties) {
    EXPECT_EQ(window().objectName(), "AuthFramework");
    EXPECT_EQ(window().windowTitle(), "Nimbora");
    // Equal minimum and maximum sizes make the window's size fixed.
    EXPECT_EQ(window().minimumSize(), QSize(320, 480));
    EXPECT_EQ(window().maximumSize(), QSize(320, 480));
    EXPECT_EQ(window().lineWidth(), 0);
    EXPECT_FALSE(window().windowIcon().isNull());
    EXPECT_EQ(window().count(), 3);
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(window().parentWidget(), nullptr);
}

TEST_F(AccountWindowTest, TheProgramsLoginWindowForwardsTheAccountWindow) {
    // This object has an account window of its own. The test does not call the fixture's window(),
    // so that one is never built and the core's answers reach only the window under test. The
    // signals are recorded in local lists for the same reason.
    std::unique_ptr<LoginWindow> login = createLoginWindow(context_);
    auto* account = qobject_cast<AccountLoginWindow*>(login.get());
    ASSERT_NE(account, nullptr);
    QList<bool> statuses;
    QList<bool> attempts;
    QObject::connect(login.get(), &LoginWindow::loginStatus, [&](bool status) { statuses.append(status); });
    QObject::connect(login.get(), &LoginWindow::loginAttemptSignal,
                     [&](bool retry) { attempts.append(retry); });

    // Nothing is stored after the fixture's reset, so no login starts and the login page is shown
    // instead.
    EXPECT_FALSE(login->tryAutoLogin());
    EXPECT_TRUE(account->window().isVisible());
    // The program's single sign-up page stands for the first of the two sign-up pages.
    login->showPage(LoginWindow::SignUpPage);
    EXPECT_EQ(account->window().currentIndex(), AuthFramework::SignUpInfoPage);
    login->showPage(LoginWindow::LoginPage);
    EXPECT_EQ(account->window().currentIndex(), AuthFramework::LoginPage);

    account->window().login(kAcctEmail, "hash-ok", "");
    deliverLoginResult(NimboraConstants::AuthSuccess);
    EXPECT_EQ(attempts, QList<bool>{false});
    EXPECT_EQ(statuses, QList<bool>{true});
    EXPECT_FALSE(account->window().isVisible());

    // A window closed by a successful login is only hidden, and asking for a page brings the same
    // window back.
    login->showPage(LoginWindow::LoginPage);
    EXPECT_TRUE(account->window().isVisible());
    login->closeWindow();
    EXPECT_FALSE(account->window().isVisible());
}

}  // namespace
}  // namespace nimbora
