// The folders page's search popup over the fake core: hits of real files in a temporary folder,
// narrowing, duplicates, heights, the pending term while the core is busy, stale batches, opening
// hits, and hits that must be shown without opening or reading them again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QHelpEvent>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolTip>
#include <QUrl>
#include <chrono>
#include <fstream>
#include <iterator>

#include "gui/bridge/TextHelpers.h"
#include "gui/main/RxUISearch.h"
#include "gui/main/RxUISearchModel.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {
namespace {

constexpr auto kSearchWait = std::chrono::seconds(30);

class SearchPopupTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(folder_.isValid()); }
    void TearDown() override { core_.releaseAll(); }

    // A path in the temporary folder (nothing is created).
    QString path(const QString& name) const { return folder_.filePath(name); }
    // A file of `size` bytes in the temporary folder; its path.
    QString file(const QString& name, int size = 0) const {
        QFile created(path(name));
        EXPECT_TRUE(created.open(QIODevice::WriteOnly));
        created.write(QByteArray(size, 'x'));
        return created.fileName();
    }
    // The next searchFiles call answers `paths`, each found as a file unless it is in `folders`.
    void answer(const QStringList& paths, const QStringList& folders = {}) {
        CoreApi::SearchResults results;
        for (const QString& found : paths) results.append({found.toStdString(), folders.contains(found)});
        core_.queueAnswer(QStringLiteral("searchFiles"), QVariant::fromValue(results));
    }

    RxUISearchModel& model() { return *popup_.model(); }
    // Waits until `count` runs have ended since the popup was made.
    bool waitForRuns(int count) {
        const auto deadline = std::chrono::steady_clock::now() + kSearchWait;
        while (finished_.count() < count && std::chrono::steady_clock::now() < deadline) finished_.wait(50);
        return finished_.count() >= count;
    }
    // Searches `term` and waits for its run.
    void searchAndWait(const QString& term) {
        const int before = static_cast<int>(finished_.count());
        popup_.search(term);
        ASSERT_TRUE(waitForRuns(before + 1)) << term.toStdString();
    }
    QStringList shown(int column = 0, int role = Qt::DisplayRole) {
        QStringList texts;
        for (int row = 0; row < model().rowCount(); ++row)
            texts.append(model().index(row, column).data(role).toString());
        return texts;
    }
    QStringList searches() const { return core_.callTexts(QStringLiteral("searchFiles")); }

    QTemporaryDir folder_;
    FakeCore core_;
    ScriptedPrompts prompts_;
    QList<QUrl> opened_;
    ShellContext context_{core_, prompts_, CommandContext{&core_, QString()},
                          [this](const QUrl& url) { opened_.append(url); }};
    RxUISearch popup_{context_, nullptr};
    QSignalSpy finished_{popup_.model(), &RxUISearchModel::searchFinished};
};

TEST_F(SearchPopupTest, TheHeightFitsUpToNineHits) {
    struct Case {
        int hits;
        int height;
    };
    popup_.setRoots({QStringLiteral("root")});
    EXPECT_EQ(popup_.height(), 85);
    EXPECT_EQ(popup_.width(), 400);
    EXPECT_FALSE(QPixmap(QStringLiteral(":/reduxAssets/dialogBG.png")).isNull());
    // Each case narrows to a term of its own, which drops the hits before it.
    const Case cases[] = {{1, 85}, {9, 365}, {10, 400}, {0, 50}};
    for (const Case& c : cases) {
        const QString term = QStringLiteral("term%1_").arg(c.hits);
        QStringList paths;
        for (int i = 0; i < c.hits; ++i) paths.append(path(term + QString::number(i)));
        answer(paths);
        searchAndWait(term);
        EXPECT_EQ(model().rowCount(), c.hits);
        EXPECT_EQ(popup_.height(), c.height) << c.hits << " hits";
        EXPECT_EQ(popup_.width(), 400);
    }
}

TEST_F(SearchPopupTest, ANewTermNarrowsTheHitsIgnoringCaseAndEachPathIsListedOnce) {
    popup_.setRoots({QStringLiteral("root1"), QStringLiteral("root2")});
    answer({path("xabcx"), path("xABCDx")});
    answer({path("zabcz"), path("xabcx")});
    searchAndWait(QStringLiteral("abc"));
    EXPECT_EQ(shown(), QStringList({"xabcx", "xABCDx", "zabcz"}));

    core_.hold(QStringLiteral("searchFiles"));
    popup_.search(QStringLiteral("abcd"));
    // The narrowing comes at once, before the core answers.
    EXPECT_EQ(shown(), QStringList({"xABCDx"}));
    EXPECT_EQ(popup_.height(), 85);
    answer({path("yabcdy"), path("xABCDx")});
    answer({path("yabcdy")});
    core_.release(QStringLiteral("searchFiles"));
    ASSERT_TRUE(waitForRuns(2));
    EXPECT_EQ(shown(), QStringList({"xABCDx", "yabcdy"}));
    EXPECT_EQ(searches(), QStringList({"searchFiles(root1, abc)", "searchFiles(root2, abc)",
                                       "searchFiles(root1, abcd)", "searchFiles(root2, abcd)"}));
}

// Terms typed while the core is inside a call for an earlier one: the GUI goes on, only the last
// term runs next, and a batch the stopped run sent before the new term came is dropped.
TEST_F(SearchPopupTest, TheLatestTermRunsAfterTheBusyRunAndItsLateHitsAreDropped) {
    QSemaphore reached;
    QSemaphore gate;
    core_.setAction(QStringLiteral("searchFiles"), [&](const FakeCore::Call& call) {
        if (call.arguments != QStringList({"root2", "abc"})) return;
        reached.release();
        gate.acquire();
    });
    popup_.setRoots({QStringLiteral("root1"), QStringLiteral("root2")});
    answer({path("xabcx")});
    answer({path("yabcy")});
    answer({path("xabcdex")});
    popup_.search(QStringLiteral("abc"));
    // The first folder's batch waits in the queue (no events run here) while the core is busy.
    ASSERT_TRUE(reached.tryAcquire(1, 30000));
    popup_.search(QStringLiteral("abcd"));
    popup_.search(QStringLiteral("abcde"));
    EXPECT_EQ(finished_.count(), 0);
    gate.release();
    ASSERT_TRUE(waitForRuns(2));
    QCoreApplication::processEvents();
    EXPECT_EQ(finished_.count(), 2);
    EXPECT_EQ(shown(), QStringList({"xabcdex"}));
    EXPECT_EQ(searches(), QStringList({"searchFiles(root1, abc)", "searchFiles(root2, abc)",
                                       "searchFiles(root1, abcde)", "searchFiles(root2, abcde)"}));
}

TEST_F(SearchPopupTest, ClosingThePopupEndsTheRunBeforeItsNextFolderAndKeepsItsHits) {
    // The call for the second folder waits until the popup was closed.
    QSemaphore reached;
    QSemaphore gate;
    core_.setAction(QStringLiteral("searchFiles"), [&](const FakeCore::Call& call) {
        if (call.arguments.value(0) != QStringLiteral("root2")) return;
        reached.release();
        gate.acquire();
    });
    popup_.setRoots({QStringLiteral("root1"), QStringLiteral("root2"), QStringLiteral("root3")});
    answer({path("xabcx")});
    answer({path("yabcy")});
    popup_.show();
    popup_.search(QStringLiteral("abc"));
    const auto deadline = std::chrono::steady_clock::now() + kSearchWait;
    while (model().rowCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ASSERT_TRUE(reached.tryAcquire(1, 30000));
    popup_.close();
    gate.release();
    ASSERT_TRUE(waitForRuns(1));
    QCoreApplication::processEvents();
    EXPECT_EQ(shown(), QStringList({"xabcx"}));
    EXPECT_EQ(searches(), QStringList({"searchFiles(root1, abc)", "searchFiles(root2, abc)"}));
}

TEST_F(SearchPopupTest, ADoubleClickOpensTheHitsOwnPath) {
    popup_.setRoots({QStringLiteral("root")});
    const QString hit = file(QStringLiteral("a#b?c%d 25.txt"));
    answer({hit});
    searchAndWait(QStringLiteral("a#b"));
    popup_.onResultDoubleClicked(model().index(0, 1));
    ASSERT_EQ(opened_.size(), 1);
    EXPECT_TRUE(opened_[0].isLocalFile());
    EXPECT_EQ(opened_[0].toLocalFile(), hit);
    popup_.onResultDoubleClicked(QModelIndex());
    EXPECT_EQ(opened_.size(), 1);
}

// What a hit shows is what the file system said when it was found: a FIFO is drawn without being
// opened, a deleted file keeps its size, a folder counts 0 bytes.
TEST_F(SearchPopupTest, HitsShowWhatTheirFilesWereWhenFound) {
    const QString fifo = path("hit.pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString gone = file(QStringLiteral("hit gone.txt"), 3000);
    ASSERT_TRUE(QDir(folder_.path()).mkdir(QStringLiteral("hit folder")));
    const QString folder = path("hit folder");
    const QString percent = file(QStringLiteral("hit %1 %2.png"), 7);
    popup_.setRoots({QStringLiteral("root")});
    answer({fifo, gone, folder, percent}, {folder});
    searchAndWait(QStringLiteral("hit"));
    ASSERT_TRUE(QFile::remove(gone));

    popup_.show();
    EXPECT_FALSE(popup_.grab().isNull());
    const QString parent = QDir(folder_.path()).dirName();
    const struct {
        QString path;
        QString name;
        quint64 size;
    } cases[] = {{fifo, "hit.pipe", 0},
                 {gone, "hit gone.txt", 3000},
                 {folder, "hit folder", 0},
                 {percent, "hit %1 %2.png", 7}};
    ASSERT_EQ(model().rowCount(), 4);
    for (int row = 0; row < 4; ++row) {
        const auto& c = cases[row];
        const QString tip = QStringLiteral("Name: ") + c.name + QStringLiteral("\nSize: ") +
                            formatByteSize(c.size) + QStringLiteral("\nPath: ") + c.path;
        EXPECT_EQ(model().index(row, 0).data(Qt::DisplayRole).toString(), c.name);
        EXPECT_EQ(model().index(row, 1).data(Qt::DisplayRole).toString(), parent);
        EXPECT_FALSE(model().index(row, 0).data(Qt::DecorationRole).value<QIcon>().isNull())
            << c.name.toStdString();
        for (int column = 0; column < 2; ++column) {
            EXPECT_EQ(model().index(row, column).data(Qt::ToolTipRole).toString(), tip);
            EXPECT_EQ(model().index(row, column).data(Qt::StatusTipRole).toString(), c.path);
            EXPECT_EQ(model().flags(model().index(row, column)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        }
        EXPECT_EQ(model().index(row, 1).data(Qt::ForegroundRole).value<QBrush>(), QBrush(Qt::gray));
        EXPECT_FALSE(model().index(row, 0).data(Qt::ForegroundRole).isValid());
    }
    EXPECT_FALSE(model().index(4, 0).data().isValid());
    EXPECT_EQ(model().flags(QModelIndex()), Qt::NoItemFlags);
}

// A hit is shown as the kind the core's search found in the folder's tree, whatever the local file
// system holds at its path: a folder that is not mounted has nothing there, and a folder mounted
// elsewhere may leave another item at the path. A folder shows the folder icon and no size, a file
// a file's icon, whatever its name says.
TEST_F(SearchPopupTest, HitsShowTheKindTheCoreFoundWhateverTheirPathsHold) {
    const QString absent = path("not mounted/Trip");
    const QString fileThere = file(QStringLiteral("Photos 2024"), 7);
    ASSERT_TRUE(QDir(folder_.path()).mkdir(QStringLiteral("Photos list.txt")));
    const struct {
        QString path;
        bool folder;
    } cases[] = {{absent + "/Photos", true},
                 {absent + "/Photos/Beach.jpg", true},
                 {absent + "/Photos/notes.txt", false},
                 {absent + "/Photos/notes", false},
                 {fileThere, true},
                 {path("Photos list.txt"), false}};
    CoreApi::SearchResults results;
    for (const auto& c : cases) results.append({c.path.toStdString(), c.folder});
    core_.queueAnswer(QStringLiteral("searchFiles"), QVariant::fromValue(results));
    popup_.setRoots({QStringLiteral("root")});
    searchAndWait(QStringLiteral("o"));
    ASSERT_EQ(model().rowCount(), static_cast<int>(std::size(cases)));

    const auto image = [](const QIcon& icon) { return icon.pixmap(16, 16).toImage(); };
    const QImage folderIcon = image(QFileIconProvider().icon(QFileIconProvider::Folder));
    for (int row = 0; row < model().rowCount(); ++row) {
        const auto& c = cases[row];
        const QString name = c.path.mid(c.path.lastIndexOf(u'/') + 1);
        EXPECT_EQ(model().index(row, 0).data(Qt::DisplayRole).toString(), name);
        const QIcon shown = model().index(row, 0).data(Qt::DecorationRole).value<QIcon>();
        EXPECT_FALSE(shown.isNull()) << name.toStdString();
        EXPECT_EQ(image(shown) == folderIcon, c.folder) << name.toStdString();
        const QString tip = model().index(row, 0).data(Qt::ToolTipRole).toString();
        EXPECT_TRUE(tip.contains(QStringLiteral("\nSize: ") + formatByteSize(0) + QStringLiteral("\n")))
            << tip;
    }
}

// Names are shown as they are written: bytes that are not UTF-8 as replacement characters, markup
// as text.
TEST_F(SearchPopupTest, OddNamesShowAsWritten) {
    const std::string raw = QFile::encodeName(folder_.path()).toStdString() +
                            "/\xff\xfe"
                            "abc.bin";
    { std::ofstream(raw) << "12345"; }
    const QString markup = path("<i>abc &amp; x.txt");
    CoreApi::SearchResults results{{raw, false}, {raw, false}, {markup.toStdString(), false}};
    core_.queueAnswer(QStringLiteral("searchFiles"), QVariant::fromValue(results));
    popup_.setRoots({QStringLiteral("root")});
    searchAndWait(QStringLiteral("abc"));
    ASSERT_EQ(model().rowCount(), 2);
    const QString name = model().index(0, 0).data().toString();
    EXPECT_EQ(name,
              QString(QChar::ReplacementCharacter) + QChar::ReplacementCharacter + QStringLiteral("abc.bin"));
    EXPECT_TRUE(model().index(0, 0).data(Qt::ToolTipRole).toString().contains(formatByteSize(5)));
    EXPECT_EQ(model().index(1, 0).data().toString(), QStringLiteral("<i>abc &amp; x.txt"));

    popup_.show();
    EXPECT_FALSE(popup_.grab().isNull());
    auto* table = popup_.findChild<QTableView*>(QStringLiteral("tableView"));
    ASSERT_NE(table, nullptr);
    const QPoint at = table->visualRect(model().index(1, 0)).center();
    QHelpEvent help(QEvent::ToolTip, at, table->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(table->viewport(), &help);
    const QString tip = model().index(1, 0).data(Qt::ToolTipRole).toString();
    EXPECT_EQ(QToolTip::text(),
              QStringLiteral("<p style='white-space:pre'>") + tip.toHtmlEscaped() + QStringLiteral("</p>"));
    QToolTip::hideText();

    popup_.onResultDoubleClicked(model().index(0, 0));
    EXPECT_EQ(opened_.size(), 1);
    ::unlink(raw.c_str());
}

}  // namespace
}  // namespace nimbora::test
