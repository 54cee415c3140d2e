// The account window's login page (plain, after a failed login, with rejected fields, busy) and
// its two sign-up pages (the first partly filled, the second complete and after a failed sign-up).
// A page is shown before it is filled: showing clears its status text.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <chrono>
#include <memory>

#include "gui/account/AuthLogin.h"
#include "gui/account/AuthRegisterInfo.h"
#include "gui/account/AuthRegisterQuestions.h"
#include "gui/account/PasswordHasher.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/StoredLogin.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {
namespace {

// The account pages over the fakes; members go in reverse order, the pages first.
struct AccountPagesForShots {
    // Looks up a descendant by object name and widget type together. findChild gives null when
    // nothing matches both, so the names and types passed here must stay in step with those the
    // pages set.
    template <class T>
    static T* child(QWidget& page, const char* name) {
        return page.findChild<T*>(QString::fromLatin1(name));
    }

    FakeCore core;
    ScriptedPrompts prompts;
    // Takes the address of `core`, so it has to be declared below it. The function for URLs does
    // nothing, so a page that calls it opens no browser.
    ShellContext context{core, prompts, CommandContext{&core, QString()}, [](const QUrl&) {}};
    PasswordHasher hasher{core};
    StoredLogin store{std::chrono::milliseconds(100)};
    AuthLogin login{context, hasher, store};
    AuthRegisterInfo info;
    AuthRegisterQuestions questions{context};
};

// Builds a fresh set of pages for each picture, so no text or state passes from one login shot to
// the next. `prepare` finishes before this returns, which lets it take the set by plain reference.
Screenshot loginShot(const std::function<void(AccountPagesForShots&)>& prepare) {
    auto shots = std::make_shared<AccountPagesForShots>();
    shots->login.show();
    prepare(*shots);
    // The widget is a member inside the set, not a heap object of its own. Sharing ownership of
    // the whole set keeps the page valid together with the fakes it was built over.
    return Screenshot{&shots->login, shots};
}

void fillLogin(AccountPagesForShots& shots, const QString& email, const QString& password) {
    AccountPagesForShots::child<QLineEdit>(shots.login, "emailField")->setText(email);
    AccountPagesForShots::child<QLineEdit>(shots.login, "pwField")->setText(password);
}

// Combo box indexes count from 0, so 1 and 7 pick the second and the eighth entry. The answers are
// fixed texts, so reordering the questions would pair them with other ones.
void fillQuestions(AccountPagesForShots& shots) {
    AccountPagesForShots::child<QComboBox>(shots.questions, "question1Box")->setCurrentIndex(1);
    AccountPagesForShots::child<QLineEdit>(shots.questions, "answer1Field")->setText(QStringLiteral("Bunny"));
    AccountPagesForShots::child<QComboBox>(shots.questions, "question2Box")->setCurrentIndex(7);
    AccountPagesForShots::child<QLineEdit>(shots.questions, "answer2Field")
        ->setText(QStringLiteral("Lisbon"));
    AccountPagesForShots::child<QCheckBox>(shots.questions, "eulaCheckBox")->setChecked(true);
}

}  // namespace

NIMBORA_SCREENSHOT(account_login_page) {
    return loginShot([](AccountPagesForShots&) {});
}

NIMBORA_SCREENSHOT(account_login_page_failed) {
    return loginShot([](AccountPagesForShots& shots) {
        fillLogin(shots, QStringLiteral("ada@example.com"), QStringLiteral("not-the-password"));
        // Hands the failure straight to the page, with no login attempt before it, so the picture
        // does not depend on how the fake core answers.
        shots.login.onLoginResponse(NimboraConstants::AuthFailure);
    });
}

NIMBORA_SCREENSHOT(account_login_page_rejected) {
    return loginShot([](AccountPagesForShots& shots) {
        fillLogin(shots, QStringLiteral("ada@example"), QStringLiteral("abc"));
        // Here the page's own attempt runs on the typed values: an address with no dot after the @
        // and a password of three letters.
        shots.login.attemptToLogin();
    });
}

NIMBORA_SCREENSHOT(account_login_page_busy) {
    return loginShot([](AccountPagesForShots& shots) {
        fillLogin(shots, QStringLiteral("ada@example.com"), QStringLiteral("secret-password"));
        AccountPagesForShots::child<QCheckBox>(shots.login, "autoLoginCheckbox")->setChecked(true);
        // Sets the busy look directly. No login is started, so there is no answer to wait for.
        shots.login.setControlsEnabled(false);
    });
}

NIMBORA_SCREENSHOT(account_signup_info_page) {
    auto shots = std::make_shared<AccountPagesForShots>();
    shots->info.show();
    const auto field = [&](const char* name) {
        return AccountPagesForShots::child<QLineEdit>(shots->info, name);
    };
    field("firstNameField")->setText(QStringLiteral("Ada"));
    field("lastNameField")->setText(QStringLiteral("Lovelace"));
    field("emailField")->setText(QStringLiteral("ada@example.com"));
    field("passwordField")->setText(QStringLiteral("secret1"));
    // Differs from the password above in its last character, so the picture holds a pair that does
    // not match.
    field("confirmPasswordField")->setText(QStringLiteral("secret2"));
    return Screenshot{&shots->info, shots};
}

NIMBORA_SCREENSHOT(account_signup_questions_page) {
    auto shots = std::make_shared<AccountPagesForShots>();
    shots->questions.show();
    fillQuestions(*shots);
    return Screenshot{&shots->questions, shots};
}

NIMBORA_SCREENSHOT(account_signup_questions_page_failed) {
    auto shots = std::make_shared<AccountPagesForShots>();
    shots->questions.show();
    fillQuestions(*shots);
    // No sign-up is sent; the page just receives the answer. Calling this before show() would lose
    // the failure text.
    shots->questions.onSignupResponse(NimboraConstants::AuthUserAlreadyExists);
    return Screenshot{&shots->questions, shots};
}

}  // namespace nimbora::test
