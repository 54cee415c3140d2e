// The settings page against the fake core: the defaults it stores, the cache slider over the free
// space the core reports, the automatic cache size, Apply, Cancel and Clear Cache, the remember box
// keeping and forgetting the login, a refresh that writes nothing, the downloads folder kept
// byte-exact, and stored values out of range read as absent.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QStandardPaths>
#include <QTabWidget>
#include <cmath>

#include "gui/account/DiskManager.h"
#include "gui/shell/StoredLogin.h"
#include "tests/gui/account/SettingsPageHarness.h"

namespace nimbora {
namespace {

using test::kSettingsOneGiB;
using test::settingsPageStore;

// Each call goes through its own QSettings object. Objects of one process on the same store see
// each other's changes at once, so a test reads what the page has just written without a sync.
QVariant settingsPageValue(const char* key) {
    return settingsPageStore().value(QString::fromLatin1(key));
}

void settingsPageWrite(const char* key, const QVariant& value) {
    settingsPageStore().setValue(QString::fromLatin1(key), value);
}

// Turns GiB into the decimal byte count that appears in the recorded core calls: 25.0 becomes
// 26843545600.
QString settingsPageBytes(double gib) {
    return QString::number(static_cast<quint64>(gib * 1073741824.0));
}

class SettingsPageTest : public ::testing::Test {
  protected:
    test::SettingsPageHarness harness_;
};

// The desktop's downloads folder as a translated desktop names it (user-dirs.dirs), for one test.
class TranslatedDownloadsFolder {
  public:
    // Qt on Linux looks up the downloads folder in user-dirs.dirs under the configuration folder
    // and replaces $HOME with the home path. The file is closed when the constructor's local QFile
    // goes out of scope, so its content is on disk before anything asks for the location.
    TranslatedDownloadsFolder()
        : file_(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                QStringLiteral("/user-dirs.dirs")),
          folder_(QDir::homePath() + QStringLiteral("/Téléchargements")) {
        QDir().mkpath(folder_);
        QDir().mkpath(QFileInfo(file_).path());
        QFile out(file_);
        if (out.open(QIODevice::WriteOnly)) out.write("XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    }
    // Removes the file again, so that later tests get the location Qt gives without it.
    ~TranslatedDownloadsFolder() { QFile::remove(file_); }
    const QString& folder() const { return folder_; }

  private:
    QString file_;
    QString folder_;
};

TEST_F(SettingsPageTest, AFirstStartStoresTheDefaultsAndShowsThem) {
    // Must exist before the page is built, since the page shows the desktop's folder while no
    // folder is stored.
    const TranslatedDownloadsFolder downloads;
    // Stops the test here if Qt did not pick up the file, because the later comparison of the path
    // field would then prove nothing about translated names.
    ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation), downloads.folder());
    ReduxUISettingsWidget& page = harness_.build(250 * kSettingsOneGiB);

    // The whole content expected in the store, not a selection: the key lists are compared below,
    // so a key stored in addition fails the test as well. The cache size is a tenth of the 250 GiB
    // free.
    const std::map<QString, QVariant> expected = {
        {"VideoOnStartup", 0},     {"DisableAllNotify", 0},
        {"UploadStatusNotify", 0}, {"DisableExitNotify", 0},
        {"HideSuggestions", 0},    {"DetectExternal", 1},
        {"ScanDownloads", 1},      {"ManageCache", 1},
        {"HideDockIcon", 0},       {"PromptFolderType", 1},
        {"FolderType", 0},         {"FolderActivation", 1},
        {"DisableIconAnim", 0},    {"DontShowGettingStarted", 1},
        {"cacheSize", 25.0},
    };
    QSettings store = settingsPageStore();
    QStringList keys = store.allKeys();
    keys.sort();
    QStringList expectedKeys;
    for (const auto& [key, value] : expected) {
        expectedKeys.append(key);
        // Compared as text, because a settings file may hand back a number as a string. The
        // default 25.0 reads as "25" either way.
        EXPECT_EQ(store.value(key).toString(), value.toString()) << key.toStdString();
    }
    expectedKeys.sort();
    // "RememberLogin" stays absent, and so does "DownloadsPath" until the user chooses a folder:
    // the desktop's folder is shown.
    EXPECT_EQ(keys, expectedKeys);

    auto* tabs = harness_.control<QTabWidget>("tabWidget");
    EXPECT_EQ(tabs->tabText(0), "General");
    EXPECT_EQ(tabs->tabText(1), "Advanced");
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_FALSE(harness_.box("check_RememberLogin")->isChecked());
    EXPECT_EQ(harness_.box("check_RememberLogin")->text(), "Remember Login Info");
    EXPECT_TRUE(harness_.box("check_DetectExternal")->isChecked());
    EXPECT_TRUE(harness_.box("check_DontShowGettingStarted")->isChecked());
    EXPECT_FALSE(harness_.box("check_RunOnStartup")->isChecked());
    EXPECT_TRUE(harness_.box("check_VideoOnStartup")->isHidden());
    EXPECT_TRUE(harness_.box("check_HideDockIcon")->isHidden());
    // The folder type can only be chosen while the page does not prompt for it, and
    // PromptFolderType starts at 1, so the box and its label start disabled.
    EXPECT_FALSE(harness_.control<QComboBox>("check_FolderType")->isEnabled());
    EXPECT_FALSE(harness_.control<QLabel>("folderTypeLabel")->isEnabled());
    EXPECT_TRUE(harness_.control<QComboBox>("check_UploadStatusNotify")->isEnabled());
    EXPECT_EQ(harness_.control<QLineEdit>("downloadsPathInput")->text(), downloads.folder());
    EXPECT_TRUE(harness_.control<QLineEdit>("downloadsPathInput")->isReadOnly());
    // ManageCache starts at 1, so the size is chosen automatically and the controls for setting it
    // by hand are disabled.
    for (const char* name :
         {"cacheSlider", "cancelButton", "clearCacheButton", "applyButton", "maxSizeLabel"}) {
        EXPECT_FALSE(harness_.control<QWidget>(name)->isEnabled()) << name;
    }
    EXPECT_EQ(harness_.control<QLabel>("currentCacheTextLabel")->text(), "25 GB");
    EXPECT_DOUBLE_EQ(page.cacheSizeGB(), 25.0);
    // Building the page stores; it hands nothing to the core.
    EXPECT_EQ(harness_.core.callCount("setDiskCacheSize"), 0);
    // One build measures the free space once, so the slider's range, its label and the automatic
    // size rest on the same figure.
    EXPECT_EQ(harness_.core.callCount("getCacheFreeSpace"), 1);
    // A change of another control rewrites the page, the default folder still not.
    harness_.box("check_DetectExternal")->click();
    EXPECT_FALSE(settingsPageStore().contains(QString::fromLatin1(NimboraConstants::kDownloadsPath)));
}

// The automatic size is a tenth of the free space, at least 1 GiB. The slider's end is half of
// free plus used space, cut to whole GiB, while its label rounds: 5 GiB free gives 2.5, so the
// maximum is 2 and the label "3 GB". With 300 free and 20 in use the end is 160, but the size
// stays 30, as used space does not count for it.
TEST_F(SettingsPageTest, TheCacheSliderFollowsTheFreeSpaceAndTheStoredSize) {
    struct Case {
        const char* name;
        std::optional<quint64> freeBytes;
        quint64 usedBytes;
        std::optional<QVariant> stored;  // "cacheSize"; nullopt: absent
        double cacheSize;                // stored afterwards
        int maximum;
        const char* maxLabel;
        int position;
        int bubbleX;
    };
    const double freeGiB3012 = 301.2 * 1073741824.0;
    // In these rows the bubble's x fits 2 + 385 * position / half the free GiB, cut to a whole
    // number: 25 of 125 gives 79, 1 of 2.5 gives 156, 30 of 150.6 gives 78. Used space does not
    // enter, so 30 with 300 free and 20 in use is 79 too. With nothing free, or no answer, it is
    // 2. The stored size 17179869184 GiB is 2^34 * 2^30 = 2^64 bytes, one more than a quint64
    // holds, so it is ignored like text or infinity.
    const Case cases[] = {
        {"250 GiB free", 250 * kSettingsOneGiB, 0, std::nullopt, 25.0, 125, "125 GB", 25, 79},
        {"5 GiB free: at least 1 GiB", 5 * kSettingsOneGiB, 0, std::nullopt, 1.0, 2, "3 GB", 1, 156},
        {"300 GiB free, 20 in use", 300 * kSettingsOneGiB, 20 * kSettingsOneGiB, std::nullopt, 30.0, 160,
         "160 GB", 30, 79},
        {"301.2 GiB free: truncated and rounded", static_cast<quint64>(freeGiB3012), 0, std::nullopt, 30.12,
         150, "151 GB", 30, 78},
        // A full disk: the bubble stands at the slider's start.
        {"nothing free", 0, 0, std::nullopt, 1.0, 1, "0 GB", 1, 2},
        {"free space unknown", std::nullopt, 4 * kSettingsOneGiB, std::nullopt, 1.0, 2, "2 GB", 1, 2},
        {"stored size kept", 250 * kSettingsOneGiB, 0, 3.5, 3.5, 125, "125 GB", 3, 11},
        {"stored below 1 GiB", 250 * kSettingsOneGiB, 0, 0.5, 25.0, 125, "125 GB", 25, 79},
        {"stored not finite", 250 * kSettingsOneGiB, 0, QStringLiteral("inf"), 25.0, 125, "125 GB", 25, 79},
        {"stored past 64-bit bytes", 250 * kSettingsOneGiB, 0, 17179869184.0, 25.0, 125, "125 GB", 25, 79},
        {"stored text", 250 * kSettingsOneGiB, 0, QStringLiteral("big"), 25.0, 125, "125 GB", 25, 79},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Building a page stores a cache size, so without this every case after the first would
        // find the previous one's size instead of none.
        settingsPageStore().clear();
        if (c.stored) settingsPageWrite(NimboraConstants::kCacheSize, *c.stored);
        harness_.core.setAnswer("getDiskCacheSize", QVariant::fromValue(c.usedBytes));
        harness_.build(c.freeBytes);

        // The tolerance is for the 301.2 GiB row, whose free space was cut to whole bytes before
        // the tenth was taken.
        EXPECT_NEAR(settingsPageValue(NimboraConstants::kCacheSize).toDouble(), c.cacheSize, 1e-9);
        auto* slider = harness_.control<QSlider>("cacheSlider");
        EXPECT_EQ(slider->minimum(), 1);
        EXPECT_EQ(slider->maximum(), c.maximum);
        // The slider has whole steps only, so a stored 3.5 stands at 3 while the store keeps 3.5,
        // and 30.12 stands at 30.
        EXPECT_EQ(slider->value(), c.position);
        EXPECT_EQ(harness_.control<QLabel>("maxSizeLabel")->text(), c.maxLabel);
        EXPECT_EQ(harness_.control<QLabel>("currentCacheBGLabel")->pos(), QPoint(c.bubbleX, 86));
        EXPECT_EQ(harness_.control<QLabel>("currentCacheTextLabel")->pos(), QPoint(c.bubbleX, 85));
        EXPECT_EQ(harness_.control<QLabel>("currentCacheTextLabel")->text(),
                  QString::number(c.position) + " GB");
    }
}

TEST_F(SettingsPageTest, AutomaticCacheManagementSendsItsSizeAtEveryChange) {
    harness_.build(250 * kSettingsOneGiB);
    // Changed behind the page's back to a size the automatic rule would not give. Finding 25 again
    // below proves that the size was computed anew and stored, not just left as it was.
    settingsPageWrite(NimboraConstants::kCacheSize, 40.0);
    harness_.core.clearCalls();

    // Any box ticked with automatic management on hands the automatic size to the core again.
    harness_.box("check_HideSuggestions")->click();
    harness_.box("check_DisableIconAnimation")->click();
    EXPECT_EQ(harness_.core.callTexts("setDiskCacheSize"),
              QStringList({"setDiskCacheSize(" + settingsPageBytes(25.0) + ")",
                           "setDiskCacheSize(" + settingsPageBytes(25.0) + ")"}));
    EXPECT_EQ(settingsPageValue(NimboraConstants::kCacheSize).toDouble(), 25.0);
    EXPECT_EQ(settingsPageValue(NimboraConstants::kHideSuggestions).toInt(), 1);

    // Off: the cache controls come alive and nothing more goes to the core until Apply.
    harness_.core.clearCalls();
    harness_.box("check_ManageCache")->click();
    EXPECT_EQ(settingsPageValue(NimboraConstants::kManageCache).toInt(), 0);
    auto* slider = harness_.control<QSlider>("cacheSlider");
    auto* apply = harness_.control<QPushButton>("applyButton");
    EXPECT_TRUE(slider->isEnabled());
    EXPECT_FALSE(apply->isEnabled());
    // setValue() emits valueChanged just as dragging does, so the page treats this as a choice by
    // the user and enables Apply.
    slider->setValue(60);
    EXPECT_TRUE(apply->isEnabled());
    EXPECT_EQ(harness_.control<QLabel>("currentCacheTextLabel")->text(), "60 GB");
    EXPECT_EQ(harness_.core.callCount("setDiskCacheSize"), 0);
    // Moving the slider changes the label only. The store and the core keep the old size until
    // Apply.
    EXPECT_EQ(settingsPageValue(NimboraConstants::kCacheSize).toDouble(), 25.0);

    // Cancel puts the slider back to the stored size.
    harness_.control<QPushButton>("cancelButton")->click();
    EXPECT_EQ(slider->value(), 25);
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_EQ(harness_.core.callCount("setDiskCacheSize"), 0);

    // The same move as before Cancel, this time applied, so the single call below comes from Apply
    // and the stored size changes together with it.
    slider->setValue(60);
    apply->click();
    EXPECT_EQ(harness_.core.callTexts("setDiskCacheSize"),
              QStringList{"setDiskCacheSize(" + settingsPageBytes(60.0) + ")"});
    EXPECT_EQ(settingsPageValue(NimboraConstants::kCacheSize).toDouble(), 60.0);
    EXPECT_FALSE(apply->isEnabled());
}

TEST_F(SettingsPageTest, ClearCacheEmptiesTheCacheOnlyOnYes) {
    // Must be stored before the page is built: under automatic management the Clear Cache button
    // is disabled, and click() on a disabled button does nothing.
    settingsPageWrite(NimboraConstants::kManageCache, 0);
    harness_.build();
    struct Case {
        QMessageBox::StandardButton answer;
        int clears;
    };
    // NoButton stands for a box that ended without a choice. It has to count as a refusal, so only
    // an explicit Yes reaches the core.
    const Case cases[] = {{QMessageBox::Cancel, 0}, {QMessageBox::NoButton, 0}, {QMessageBox::Yes, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        harness_.core.clearCalls();
        harness_.prompts.answer(c.answer);
        harness_.control<QPushButton>("clearCacheButton")->click();
        EXPECT_EQ(harness_.core.callCount("clearDiskCache"), c.clears);
    }
    // One question for each click, so the two cases without a clear did ask and were turned down.
    ASSERT_EQ(harness_.prompts.messages().size(), 3);
    const MessageRequest& box = harness_.prompts.messages().front();
    EXPECT_EQ(box.text, "You are about to clear the cache used by Nimbora! Continue?");
    EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::Cancel);
    // Return pressed without thinking must not empty the cache, so Cancel is the default and not
    // Yes.
    EXPECT_EQ(box.defaultButton, QMessageBox::Cancel);
    EXPECT_EQ(box.parent, nullptr);
}

TEST_F(SettingsPageTest, TheRememberBoxForgetsTheLoginAndKeepsThisRunsAgain) {
    struct Case {
        const char* socialType;
        QChar kind;
        const char* text;
    };
    const Case cases[] = {{"", u'0', "Remember Login Info"},
                          {"facebook", u'1', "Remember Social Login Info"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        settingsPageStore().clear();
        const QString hash = QStringLiteral("hash-of-") + c.socialType;
        // The core supplies this run's login. The page needs it to store the login again after the
        // stored copy has been removed.
        harness_.core.setLoginInfo({"user@example.test", hash, QString::fromLatin1(c.socialType)});
        settingsPageWrite(NimboraConstants::kRememberLogin, 1);
        settingsPageWrite(NimboraConstants::kCurrentDeviceID1, "user@example.test");
        // Stored before the page is built, as an earlier run would have left it, together with the
        // flag and the e-mail.
        ASSERT_TRUE(StoredLogin().write({c.kind, hash}));
        harness_.build();
        QCheckBox* remember = harness_.box("check_RememberLogin");
        EXPECT_EQ(remember->text(), c.text);
        EXPECT_TRUE(remember->isChecked());

        // Another setting leaves the login alone.
        harness_.box("check_HideSuggestions")->click();
        EXPECT_EQ(StoredLogin().read(), StoredLogin::Login({c.kind, hash}));

        remember->click();
        EXPECT_EQ(settingsPageValue(NimboraConstants::kRememberLogin).toInt(), 0);
        EXPECT_EQ(StoredLogin().read(), std::nullopt);
        // With the box unticked, a change of another setting must not bring the login back,
        // although the core still knows it.
        harness_.box("check_HideSuggestions")->click();
        EXPECT_EQ(StoredLogin().read(), std::nullopt);

        // Ticked again in the same run: this run's login is stored as before.
        settingsPageStore().remove(QString::fromLatin1(NimboraConstants::kCurrentDeviceID1));
        remember->click();
        EXPECT_EQ(settingsPageValue(NimboraConstants::kRememberLogin).toInt(), 1);
        EXPECT_EQ(StoredLogin().read(), StoredLogin::Login({c.kind, hash}));
        EXPECT_EQ(settingsPageValue(NimboraConstants::kCurrentDeviceID1).toString(), "user@example.test");
        EXPECT_FALSE(settingsPageStore().contains(QString::fromLatin1(NimboraConstants::kCurrentDeviceID6)));
        // Clearing the settings is not relied on to remove the stored login, so it is removed here
        // and does not outlive the case.
        StoredLogin().clear();
    }
}

TEST_F(SettingsPageTest, ShowingThePageLoadsWhatOthersStoredWithoutWriting) {
    harness_.build();
    harness_.core.clearCalls();
    // Meanwhile another window switches drive offers off and the user's store holds a value the
    // page would rewrite if it wrote.
    settingsPageWrite(NimboraConstants::kDetectExternal, 0);
    settingsPageWrite(NimboraConstants::kUploadStatusNotify, 2);
    settingsPageWrite(NimboraConstants::kDisableAllNotify, 1);
    // Neither 0 nor 1, so the box shows it as unticked. Any write by the page would replace it
    // with a number, which makes the unchanged text the sign that showing only reads.
    settingsPageWrite(NimboraConstants::kHideSuggestions, "yes");
    settingsPageWrite(NimboraConstants::kCacheSize, 7.0);

    harness_.page->show();

    EXPECT_FALSE(harness_.box("check_DetectExternal")->isChecked());
    EXPECT_EQ(harness_.control<QComboBox>("check_UploadStatusNotify")->currentIndex(), 2);
    EXPECT_FALSE(harness_.control<QComboBox>("check_UploadStatusNotify")->isEnabled());
    EXPECT_TRUE(harness_.box("check_DisableAllNotify")->isChecked());
    EXPECT_FALSE(harness_.box("check_HideSuggestions")->isChecked());
    // Loading 7 moves the slider and sets other controls, and those changes must not be taken for
    // the user's, or they would store values and send a cache size.
    EXPECT_EQ(harness_.control<QSlider>("cacheSlider")->value(), 7);
    EXPECT_EQ(settingsPageValue(NimboraConstants::kDetectExternal).toInt(), 0);
    EXPECT_EQ(settingsPageValue(NimboraConstants::kHideSuggestions).toString(), "yes");
    EXPECT_EQ(harness_.core.callCount("setDiskCacheSize"), 0);
    EXPECT_FALSE(harness_.control<QPushButton>("applyButton")->isEnabled());
}

TEST_F(SettingsPageTest, StoredIndexesOutOfRangeReadAsAbsent) {
    struct Case {
        QVariant stored;
        int index;
    };
    // The boxes accept 0 to 2: 3 and -1 fall outside and text that is no number cannot be read, so
    // all three give entry 0. The text "1" does convert and is kept, as a settings file may return
    // numbers as strings.
    const Case cases[] = {{2, 2}, {3, 0}, {-1, 0}, {QStringLiteral("x"), 0}, {QStringLiteral("1"), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        settingsPageStore().clear();
        settingsPageWrite(NimboraConstants::kUploadStatusNotify, c.stored);
        settingsPageWrite(NimboraConstants::kFolderType, c.stored);
        harness_.build();
        EXPECT_EQ(harness_.control<QComboBox>("check_UploadStatusNotify")->currentIndex(), c.index);
        EXPECT_EQ(harness_.control<QComboBox>("check_FolderType")->currentIndex(), c.index);
        // Only here can the stored value differ from the shown index. Building the page also
        // replaces the unusable value with 0 instead of leaving it in the store.
        if (c.index == 0) {
            EXPECT_EQ(settingsPageValue(NimboraConstants::kUploadStatusNotify).toString(), "0");
            EXPECT_EQ(settingsPageValue(NimboraConstants::kFolderType).toString(), "0");
        }
    }
    // A choice is stored as its index.
    harness_.box("check_PromptFolderType")->click();
    harness_.control<QComboBox>("check_FolderType")->setCurrentIndex(2);
    EXPECT_EQ(settingsPageValue(NimboraConstants::kFolderType).toInt(), 2);
    EXPECT_EQ(settingsPageValue(NimboraConstants::kPromptFolderType).toInt(), 0);
}

TEST_F(SettingsPageTest, TheDownloadsFolderIsStoredAndShownAsChosen) {
    // Question mark, backslash, space and a non-ASCII letter are characters that treating the path
    // as a URL or tidying its separators would alter. The path chosen further down adds "%20",
    // which must not turn into a space.
    const QString stored = QStringLiteral("/home/u/Down?loads/ü x\\y");
    settingsPageWrite(NimboraConstants::kDownloadsPath, stored);
    harness_.build();
    auto* field = harness_.control<QLineEdit>("downloadsPathInput");
    EXPECT_EQ(field->text(), stored);

    // An empty answer is a cancelled folder dialog: the stored folder must stay and not become an
    // empty path.
    harness_.prompts.choose({});
    harness_.control<QPushButton>("browseDownloadsPathButton")->click();
    EXPECT_EQ(settingsPageValue(NimboraConstants::kDownloadsPath).toString(), stored);

    const QString chosen = QStringLiteral("/srv/a?b/C:\\x/%20 z");
    harness_.prompts.choose({chosen});
    harness_.control<QPushButton>("browseDownloadsPathButton")->click();
    EXPECT_EQ(field->text(), chosen);
    EXPECT_EQ(settingsPageValue(NimboraConstants::kDownloadsPath).toString(), chosen);
    // A new page reads the path back from the store, so the round trip is checked and not only the
    // field that was just set.
    harness_.build();
    EXPECT_EQ(harness_.control<QLineEdit>("downloadsPathInput")->text(), chosen);

    ASSERT_EQ(harness_.prompts.fileRequests().size(), 2);
    const FileRequest& request = harness_.prompts.fileRequests().front();
    EXPECT_EQ(request.mode, FileRequest::Mode::ExistingFolder);
    EXPECT_EQ(request.caption, "Select a New Downloads Folder");
    // The dialog opens at the desktop's downloads folder, although another path was stored when
    // this first request was made.
    EXPECT_EQ(request.folder, QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    EXPECT_TRUE(request.options.testFlag(QFileDialog::ShowDirsOnly));

    // Scanning off disables the folder's controls.
    harness_.box("check_ScanDownloads")->click();
    EXPECT_FALSE(harness_.control<QLineEdit>("downloadsPathInput")->isEnabled());
    EXPECT_FALSE(harness_.control<QPushButton>("browseDownloadsPathButton")->isEnabled());
}

TEST_F(SettingsPageTest, HelpNamesTheSupportSite) {
    harness_.build();
    harness_.prompts.answer(QMessageBox::Ok);
    harness_.control<QPushButton>("helpButton")->click();
    ASSERT_EQ(harness_.prompts.messages().size(), 1);
    const MessageRequest& box = harness_.prompts.messages().front();
    EXPECT_EQ(box.icon, QMessageBox::Question);
    EXPECT_EQ(box.text, "Hover over each option to see its explanation!");
    EXPECT_EQ(box.informativeText,
              "If you still have questions, please refer to " +
                  NimboraConstants::webAddress(NimboraConstants::kSupportSite).toString());
}

TEST_F(SettingsPageTest, TheCacheBubblePicturesAreCompiledIn) {
    // A QPixmap built from a resource path that does not exist is null and raises no error, so a
    // picture left out of the resources would otherwise show only as an empty bubble.
    for (const char* name :
         {":/images/cacheValueTooltipLight.png", ":/images/cacheValueTooltipInactive.png"}) {
        EXPECT_FALSE(QPixmap(QString::fromLatin1(name)).isNull()) << name;
    }
}

TEST(DiskManagerTest, MeasuresOnceThroughTheCore) {
    test::FakeCore core;
    // 3 << 29 is 1610612736 bytes, which is 1.5 GiB.
    core.setAnswer("getCacheFreeSpace", QVariant::fromValue(quint64{3} << 29));
    const DiskManager measured(core);
    // The answer changes after construction, so the values below can only come from the
    // measurement the constructor made.
    core.setAnswer("getCacheFreeSpace", QVariant::fromValue(quint64{0}));
    EXPECT_EQ(measured.freeBytesAvailable(), quint64{3} << 29);
    EXPECT_DOUBLE_EQ(measured.getFreeSpaceGB(), 1.5);
    core.clearAnswer("getCacheFreeSpace");
    // Without an answer from the core the free space counts as 0.
    EXPECT_DOUBLE_EQ(DiskManager(core).getFreeSpaceGB(), 0.0);
    // Two objects, two questions: reading the first one twice did not ask the core again.
    EXPECT_EQ(core.callCount("getCacheFreeSpace"), 2);
}

}  // namespace
}  // namespace nimbora
