// The built file-manager module, loaded as the file manager loads it, with fake selections and a
// receiver on the command channel under a temporary runtime folder.
#include <gtest/gtest.h>
#include <nautilus-extension.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/faldrin/ChannelReceiver.h"
#include "tests/faldrin/FakeFileInfo.h"
#include "tests/faldrin/ModuleUnderTest.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::faldrin::test {
namespace {

using std::chrono::steady_clock;

// Rows stand in menu order: the tests compare item i of a menu with row i, so moving a row changes
// the order that is demanded.
struct Expected {
    const char* label;
    const char* word;
};
constexpr Expected kExpected[] = {
    {"Nimbora Make Zededuvi", "-cloudify"},
    {"Nimbora Sync This", "-sync"},
    {"Nimbora Send This", "-sendThis"},
    {"Nimbora Backup This", "-backup"},
};
constexpr char kHelpText[] = "This is the simple shell extension's help";

// A path of exactly `size` bytes, in components of at most 99 bytes.
std::string pathOfBytes(std::size_t size) {
    // For 4095 bytes the loop adds 40 components of 100 bytes, slash included, and stops at 4000;
    // the tail is then a slash and 94 letters. For 4000 bytes there is no tail. Short components
    // keep each name within the file system's limit, so only the whole length is being tested.
    std::string path;
    while (path.size() + 100 <= size) path += "/" + std::string(99, 'd');
    if (path.size() < size) path += "/" + std::string(size - path.size() - 1, 'e');
    return path;
}

struct Selected {
    std::string uri;
    bool directory;
};

Selected folder(const std::string& path) {
    return {localUri(path), true};
}

// A selection of fake items, as the file manager passes it; released with the object.
class Selection {
  public:
    // Prepending costs the same at any list length, and walking the items backwards leaves the
    // list in the given order. That order matters, as the first item decides what the menu does.
    explicit Selection(const std::vector<Selected>& items) {
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            list_ = g_list_prepend(list_, newFakeFileInfo(it->uri, it->directory));
    }
    // Drops the list's reference to each item along with the links. An empty selection is a null
    // list, which GLib accepts here.
    ~Selection() { g_list_free_full(list_, g_object_unref); }
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;
    GList* list() const { return list_; }

  private:
    GList* list_ = nullptr;
};

struct ItemView {
    std::string name;
    std::string label;
    std::optional<std::string> tip;
    bool hasIcon;
};

// The items one menu got, released with the object.
class MenuItems {
  public:
    // Holds the list the provider returns. Null is GLib's empty list, so a provider that offers
    // nothing gives an object whose views() is empty.
    MenuItems(NautilusMenuProvider* provider, const Selection& selection)
        : list_(nautilus_menu_provider_get_file_items(provider, selection.list())) {}
    ~MenuItems() {
        if (list_ != nullptr) nautilus_menu_item_list_free(list_);
    }
    MenuItems(const MenuItems&) = delete;
    MenuItems& operator=(const MenuItems&) = delete;

    std::vector<ItemView> views() const {
        std::vector<ItemView> views;
        for (GList* it = list_; it != nullptr; it = it->next) {
            char *name = nullptr, *label = nullptr, *tip = nullptr, *icon = nullptr;
            // g_object_get hands out copies of string properties, which is why all four are freed
            // below. A missing name or label becomes an empty string, since std::string cannot be
            // built from null, while a missing tip stays distinct from an empty one.
            g_object_get(it->data, "name", &name, "label", &label, "tip", &tip, "icon", &icon, nullptr);
            views.push_back({name ? name : "", label ? label : "",
                             tip ? std::optional<std::string>(tip) : std::nullopt, icon != nullptr});
            g_free(name), g_free(label), g_free(tip), g_free(icon);
        }
        return views;
    }

    // The index must lie within the list, as g_list_nth_data gives null past its end; callers
    // check the number of views first.
    void activate(std::size_t index) const {
        nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(g_list_nth_data(list_, static_cast<guint>(index))));
    }

  private:
    GList* list_;
};

// The runtime folder is declared before the environment because its path is read to set
// XDG_RUNTIME_DIR. Members are destroyed in reverse, so the environment object goes before the
// folder does.
class FaldrinModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        provider_ = ModuleUnderTest::instance().newMenuProvider();
        ASSERT_NE(provider_, nullptr);
    }
    // Runs even when the assertion in SetUp failed, hence the null check.
    void TearDown() override {
        if (provider_ != nullptr) g_object_unref(provider_);
    }

    nimbora::test::TempDir runtime_{"faldrin-runtime"};
    nimbora::test::ScopedEnvironment environment_{{{"XDG_RUNTIME_DIR", runtime_.path().string()}}};
    NautilusMenuProvider* provider_ = nullptr;
};

TEST_F(FaldrinModuleTest, ListsOneMenuProviderTypeThroughShutdownAndInitialise) {
    ModuleUnderTest& module = ModuleUnderTest::instance();
    const std::vector<GType> types = module.listTypes();
    ASSERT_EQ(types.size(), 1u);
    EXPECT_TRUE(g_type_is_a(types[0], NAUTILUS_TYPE_MENU_PROVIDER));

    module.initialize();  // a second initialisation registers nothing new
    EXPECT_EQ(module.listTypes(), types);
    module.shutdown();
    // With no type listed, newMenuProvider would give null. The module is shared by the whole
    // process, so the test must initialise it again before it ends, or later tests would fail in
    // SetUp.
    EXPECT_TRUE(module.listTypes().empty());
    module.initialize();
    EXPECT_EQ(module.listTypes(), types);

    // A provider made after all that works, and a folder's background gets nothing.
    NautilusMenuProvider* const provider = module.newMenuProvider();
    ASSERT_NE(provider, nullptr);
    const Selection selection({folder("/home/u/Documents")});
    EXPECT_EQ(MenuItems(provider, selection).views().size(), 4u);
    NautilusFileInfo* const current = NAUTILUS_FILE_INFO(selection.list()->data);
    EXPECT_EQ(nautilus_menu_provider_get_background_items(provider, current), nullptr);
    g_object_unref(provider);
}

TEST_F(FaldrinModuleTest, LocalFolderGetsFourItemsEachSendingItsWordAndPathOnce) {
    const std::string cafe = "/home/u/café 日本";
    // Each round adds 8 characters, so the total is 7 + 36 × 8 + 5 = 300. Bytes outnumber
    // characters here, which shows a limit counted in the wrong unit.
    std::string characters300 = "/home/u";  // 300 characters, 444 bytes
    for (int i = 0; i < 36; ++i) characters300 += "/café 日本";
    characters300 += "/abcd";
    ASSERT_EQ(g_utf8_strlen(characters300.c_str(), -1), 300);

    // The rows with two items expect only the first one's path, whether the second is a folder or
    // a file.
    const struct {
        const char* what;
        std::vector<Selected> selection;
        std::string sent;  // the path each item sends
    } cases[] = {
        {"a folder", {folder("/home/u/Documents")}, "/home/u/Documents"},
        {"the root mount", {folder("/")}, "/"},
        {"a removable drive's root", {folder("/media/u/USB Stick")}, "/media/u/USB Stick"},
        {"two folders", {folder("/home/u/A"), folder("/home/u/B")}, "/home/u/A"},
        {"a folder, then a file", {folder("/home/u/A"), {localUri("/home/u/b.txt"), false}}, "/home/u/A"},
        {"non-ASCII", {folder(cafe)}, cafe},
        {"300 characters", {folder(characters300)}, characters300},
        {"4000 bytes", {folder(pathOfBytes(4000))}, pathOfBytes(4000)},
        {"the longest path", {folder(pathOfBytes(4095))}, pathOfBytes(4095)},
        {"a percent sign", {folder("/home/u/100% done")}, "/home/u/100% done"},
    };
    // Must listen before the first activation. One receiver serves all rows, so a message left
    // over from one item would turn up in the next item's check.
    ChannelReceiver receiver(runtime_.path(), 16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Selection selection(c.selection);
        const MenuItems items(provider_, selection);
        const std::vector<ItemView> views = items.views();
        // Stops here on another count, because the loop below indexes kExpected by the item's
        // position.
        ASSERT_EQ(views.size(), 4u);
        std::set<std::string> names;
        for (std::size_t i = 0; i < views.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(views[i].label, kExpected[i].label);
            EXPECT_FALSE(views[i].name.empty());
            names.insert(views[i].name);
            // Only the first item carries a help text. For the others a null tip and an empty one
            // are both accepted; the tip is dereferenced only when the check fails, and then it
            // has a value.
            if (i == 0)
                EXPECT_EQ(views[i].tip, std::optional<std::string>(kHelpText));
            else
                EXPECT_TRUE(!views[i].tip || views[i].tip->empty()) << *views[i].tip;
            EXPECT_FALSE(views[i].hasIcon);

            // Comparing with a list of exactly one message catches a missing message, a second one
            // and an empty connection alike.
            items.activate(i);
            EXPECT_EQ(receiver.takeWaiting(),
                      std::vector<std::string>{framedMessage(kExpected[i].word, c.sent)});
        }
        EXPECT_EQ(names.size(), 4u) << "item names are not unique";
    }
}

TEST_F(FaldrinModuleTest, NoItemsUnlessTheFirstSelectedIsALocalFolderWithACarriablePath) {
    // The file-then-folder row mirrors the folder-then-file row of the test above: a folder
    // further down the selection does not bring the menu back. The 4096-byte path is one byte more
    // than the longest one accepted there.
    const struct {
        const char* what;
        std::vector<Selected> selection;
    } cases[] = {
        {"a file", {{localUri("/home/u/notes.txt"), false}}},
        {"a file, then a folder", {{localUri("/home/u/notes.txt"), false}, folder("/home/u/A")}},
        {"the trash", {{"trash:///", true}}},
        {"a network share", {{"sftp://host.example/home/u", true}}},
        {"a tab in the name", {folder("/home/u/a\tb")}},
        {"a byte 0xff in the name", {folder("/home/u/a\xff")}},
        {"one byte past the longest path", {folder(pathOfBytes(4096))}},
        {"nothing selected", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Selection selection(c.selection);
        EXPECT_TRUE(MenuItems(provider_, selection).views().empty());
    }
}

TEST_F(FaldrinModuleTest, ActivationReturnsAtOnceAndSendsNothingWhenNobodyCanTakeIt) {
    const Selection selection({folder("/home/u/Documents")});
    const MenuItems items(provider_, selection);
    ASSERT_EQ(items.views().size(), 4u);
    const auto activateAll = [&] {
        // Activation returns no result, so time is all that can be measured here. The ten seconds
        // cover all four items together and leave room for a slow machine.
        const auto start = steady_clock::now();
        for (std::size_t i = 0; i < 4; ++i) items.activate(i);
        EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
    };

    {
        SCOPED_TRACE("no program running");
        activateAll();
    }
    {
        SCOPED_TRACE("a socket left by a program that ended");
        { ChannelReceiver ended(runtime_.path(), 1); }
        // The socket file and its folder are removed afterwards so that the next receiver can set
        // up its own; binding to a path that exists fails.
        activateAll();
        ::unlink((runtime_.path() / "nimbora" / "command").c_str());
        ::rmdir((runtime_.path() / "nimbora").c_str());
    }
    {
        SCOPED_TRACE("a program that accepts nothing");
        ChannelReceiver stuck(runtime_.path(), 0);
        // Makes connections until no more fit and returns how many are queued. Without this step
        // an activation could still connect and would leave its message in the queue.
        const int waiting = stuck.fillBacklog();
        ASSERT_LT(waiting, 1000) << "the backlog never filled";
        activateAll();
        // Only the connections that filled the backlog are there, all empty: nothing was sent and
        // nothing is tried again once there is room.
        EXPECT_EQ(stuck.takeWaiting(), std::vector<std::string>(static_cast<std::size_t>(waiting)));
        // Taking the waiting connections has made room, so the same item now gets its message
        // through: the failed attempts did not disable it. Index 1 is the sync item.
        items.activate(1);
        EXPECT_EQ(stuck.takeWaiting(), std::vector<std::string>{framedMessage("-sync", "/home/u/Documents")});
    }
}

}  // namespace
}  // namespace nimbora::faldrin::test
