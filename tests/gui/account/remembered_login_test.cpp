// The remembered login: kept (e-mail in the settings, kind and hash in the stored login) only while
// "RememberLogin" reads 1, removed otherwise; forgetting keeps the e-mail for the login page.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "gui/account/RememberedLogin.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/StoredLogin.h"
#include "tests/support/core/ScopedEnvironment.h"

namespace nimbora {
namespace {

namespace Keys = NimboraConstants;

QString rememberedKey(const char* name) {
    return QString::fromLatin1(name);
}

// Both settings keys and the stored login are removed before and after each test, so what one test
// leaves behind, even when it stops at a failed ASSERT, cannot decide what the next one reads.
class RememberedLoginTest : public ::testing::Test {
  protected:
    // The session bus address points at a path under /nonexistent, so no keyring answers over
    // D-Bus, whatever the desktop running the tests offers. The override is already in place when
    // reset() first touches the store.
    RememberedLoginTest()
        : noKeyring_(std::map<std::string, std::string>{
              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nimbora-test-no-bus"}}) {
        reset();
    }
    ~RememberedLoginTest() override { reset(); }

    void reset() {
        GuiSettings::remove(rememberedKey(Keys::kRememberLogin));
        GuiSettings::remove(rememberedKey(Keys::kCurrentDeviceID1));
        store_.clear();
    }

    // Declared before store_, because members are constructed in order: the environment is
    // overridden before the store exists and outlives it.
    test::ScopedEnvironment noKeyring_;
    StoredLogin store_;
};

struct RememberedKeepCase {
    const char* name;
    int remember;  // -1: absent
    LoginCredentials credentials;
    // nullopt where the login is forgotten: then the result says whether the keyring answered, and
    // none answers here.
    std::optional<bool> expectedResult;
    std::optional<StoredLogin::Login> expectedStored;
    QString expectedEmail;
};

TEST_F(RememberedLoginTest, KeepStoresOnlyWhileRememberingAndElseForgets) {
    // Written before every case. Its hash occurs in no case's credentials, so finding it
    // afterwards means keep() left the store alone, and finding nothing means the login was
    // forgotten.
    const StoredLogin::Login before{'2', "hash-before"};
    const QList<RememberedKeepCase> cases = {
        {"e-mail login, remember 1",
         1,
         {"a@b.cd", "hash-a", ""},
         true,
         StoredLogin::Login{'0', "hash-a"},
         "a@b.cd"},
        {"facebook, remember 1",
         1,
         {"a@b.cd", "hash-f", "facebook"},
         true,
         StoredLogin::Login{'1', "hash-f"},
         "a@b.cd"},
        {"twitter, remember 1",
         1,
         {"a@b.cd", "hash-t", "twitter"},
         true,
         StoredLogin::Login{'2', "hash-t"},
         "a@b.cd"},
        {"remember 0", 0, {"a@b.cd", "hash-a", ""}, std::nullopt, std::nullopt, "old@b.cd"},
        {"remember absent", -1, {"a@b.cd", "hash-a", "facebook"}, std::nullopt, std::nullopt, "old@b.cd"},
        {"no hash", 1, {"a@b.cd", "", ""}, false, before, "old@b.cd"},
        {"no e-mail", 1, {"", "hash-a", ""}, false, before, "old@b.cd"},
    };
    for (const RememberedKeepCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // For -1 nothing is written, and since reset() has just removed the key, the flag is
        // really absent instead of holding some other number.
        if (c.remember >= 0) GuiSettings::writeInt(rememberedKey(Keys::kRememberLogin), c.remember);
        GuiSettings::writeText(rememberedKey(Keys::kCurrentDeviceID1), "old@b.cd");
        ASSERT_TRUE(store_.write(before));

        const bool kept = RememberedLogin::keep(store_, c.credentials);
        if (c.expectedResult) {
            EXPECT_EQ(kept, *c.expectedResult);
        }

        // A new StoredLogin does the reading, so the comparison sees what was stored and not
        // something store_ might hold in memory.
        EXPECT_EQ(StoredLogin().read(), c.expectedStored);
        EXPECT_EQ(GuiSettings::readText(rememberedKey(Keys::kCurrentDeviceID1)), c.expectedEmail);
    }
}

TEST_F(RememberedLoginTest, ForgetRemovesTheLoginAndKeepsTheEmail) {
    GuiSettings::writeInt(rememberedKey(Keys::kRememberLogin), 1);
    ASSERT_TRUE(RememberedLogin::keep(store_, {"a@b.cd", "hash-a", ""}));

    RememberedLogin::forget(store_);  // false here: no keyring answers

    EXPECT_EQ(StoredLogin().read(), std::nullopt);
    EXPECT_EQ(GuiSettings::readText(rememberedKey(Keys::kCurrentDeviceID1)), "a@b.cd");
    // Forgetting the login is separate from switching the option off: the flag still reads 1
    // afterwards.
    EXPECT_TRUE(GuiSettings::readsOne(rememberedKey(Keys::kRememberLogin)));
}

TEST_F(RememberedLoginTest, KindsAndSocialTypesMapBothWays) {
    const QList<QPair<QString, QChar>> kinds = {{"", u'0'}, {"facebook", u'1'}, {"twitter", u'2'}};
    for (const auto& [socialType, kind] : kinds) {
        EXPECT_EQ(RememberedLogin::kindOf(socialType), kind);
        EXPECT_EQ(RememberedLogin::socialTypeOf(kind), socialType);
    }
    // The social type is matched with its case, so "Facebook" counts as an e-mail login, kind 0.
    // In the other direction an unknown kind gives an empty social type, the same as kind 0.
    EXPECT_EQ(RememberedLogin::kindOf("Facebook"), u'0');
    EXPECT_EQ(RememberedLogin::socialTypeOf(u'x'), QString());
}

}  // namespace
}  // namespace nimbora
