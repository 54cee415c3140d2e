// The help page: each button opens its page in the browser, and every picture the page shows is
// compiled in.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <vector>

#include "gui/account/ReduxUIGetHelpWidget.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/support/core/ScopedEnvironment.h"

namespace nimbora {
namespace {

// Builds the page over a fake core and a ShellContext whose URL callback appends to opened_, so a
// click ends in a list the tests can read instead of in a browser. The members are declared in
// dependency order: the environment sets the two host names first, and the page comes last because
// it is built from the context, which in turn takes the core and the prompts.
class HelpPageTest : public ::testing::Test {
  protected:
    test::ScopedEnvironment environment_{
        {{"NIMBORA_WEB_HOST", "web.example.test"}, {"NIMBORA_SUPPORT_HOST", "support.example.test:8443"}}};
    test::FakeCore core_;
    test::ScriptedPrompts prompts_;
    std::vector<QUrl> opened_;
    ShellContext context_{core_, prompts_, CommandContext{&core_, QString()},
                          [this](const QUrl& url) { opened_.push_back(url); }};
    ReduxUIGetHelpWidget page_{context_};
};

TEST_F(HelpPageTest, EachButtonOpensItsPage) {
    struct HelpButtonCase {
        const char* button;
        const char* page;
    };
    const std::vector<HelpButtonCase> cases = {
        {"storageVideoButton", "https://web.example.test/videos/#storageVideo!"},
        {"syncVideoButton", "https://web.example.test/videos/#syncVideo!"},
        {"backupVideoButton", "https://web.example.test/videos/#backupVideo!"},
        {"sendVideoButton", "https://web.example.test/videos/#sendVideo!"},
        {"supportButton", "https://support.example.test:8443/"},
    };
    for (const HelpButtonCase& c : cases) {
        SCOPED_TRACE(c.button);
        auto* const button = page_.findChild<QPushButton*>(c.button);
        ASSERT_NE(button, nullptr);
        // One page and one opened_ serve all the cases. Without this the second click would leave
        // two URLs and fail the size check.
        opened_.clear();

        button->click();

        ASSERT_EQ(opened_.size(), 1u);
        // Compares the encoded text, so the port, the final slash and the "!" that ends the
        // fragment must match too.
        EXPECT_EQ(opened_[0].toString(QUrl::FullyEncoded), QString::fromLatin1(c.page));
    }
    EXPECT_TRUE(core_.calls().isEmpty()) << "the page asks nothing of the core";
}

TEST_F(HelpPageTest, ShowsItsTextsAndCompiledInPictures) {
    EXPECT_EQ(page_.findChild<QLabel*>("headingLabel")->text(), "Get Help With Nimbora");
    EXPECT_EQ(page_.findChild<QLabel*>("needHelpLabel")->text(), "Need additional help? Check out the");
    const QPushButton* const support = page_.findChild<QPushButton*>("supportButton");
    EXPECT_EQ(support->text(), "Nimbora Support Page!");
    // sizeHint() follows the font in use, so this bound moves with the machine, while 155 below is
    // a fixed floor.
    EXPECT_GE(support->minimumWidth(), support->sizeHint().width()) << "the whole text shows";
    EXPECT_GE(support->minimumWidth(), 155);
    for (const char* kind : {"Storage", "Sync", "Backup", "Send"}) {
        for (const char* state : {"", "_Hover"}) {
            const QString picture =
                QStringLiteral(":/reduxAssets/getHelpVideoThumb_%1%2.png").arg(kind, state);
            // A QPixmap of a missing or unreadable resource is null and raises no error, so a
            // misspelt name would otherwise go unnoticed.
            EXPECT_FALSE(QPixmap(picture).isNull()) << picture.toStdString();
        }
    }
}

}  // namespace
}  // namespace nimbora
