// The start-at-login box and the desktop's autostart entry: the box shows the entry (present: a
// non-empty Exec and not hidden), ticking writes a valid entry that runs this program with
// "--startup", unticking removes it, and the entry follows the box even where it changed behind
// the page's back.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <filesystem>
#include <iostream>

#include "gui/account/AutostartEntry.h"
#include "tests/gui/account/SettingsPageHarness.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;

// Whether desktop-file-validate accepts `path`; nullopt when it is not installed.
std::optional<bool> autostartValidates(const fs::path& path) {
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty()) {
        // The note goes to the test's output instead of skipping the test, so the other checks
        // still run. Callers compare with optional(false), which nullopt does not equal, so a
        // missing validator passes.
        std::cout << "[   NOTE   ] desktop-file-validate is not installed (scripts/install-deps): "
                     "the entry's form is not checked\n";
        return std::nullopt;
    }
    QProcess process;
    process.start(validator, {QString::fromStdString(path.string())});
    // waitForFinished returns false both when the validator could not start and when 30 seconds
    // pass, and either counts as a rejection.
    if (!process.waitForFinished(30000)) return false;
    const QByteArray output = process.readAllStandardOutput() + process.readAllStandardError();
    if (!output.isEmpty()) std::cout << output.toStdString();
    // The exit code means something only after a normal exit, so a crashed validator is a
    // rejection too.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The Exec value's first argument as a launcher reads it: string escapes first, then the quoting.
QString autostartProgramOf(const QString& exec) {
    QString unescaped;
    // First pass, the string escapes: a backslash and the character after it become one character,
    // so \\" in the file turns into \" for the quoting pass below. An escape other than \n and \t
    // keeps its second character.
    for (qsizetype i = 0; i < exec.size(); ++i) {
        if (exec[i] == u'\\' && i + 1 < exec.size()) {
            const QChar next = exec[++i];
            unescaped += next == u'n' ? QChar(u'\n') : next == u't' ? QChar(u'\t') : next;
        } else {
            unescaped += exec[i];
        }
    }
    unescaped.replace(QStringLiteral("%%"), QStringLiteral("%"));
    // An unquoted program counts as malformed even without spaces in its path. The empty result
    // never equals a program these tests expect.
    if (!unescaped.startsWith(u'"')) return {};
    QString program;
    for (qsizetype i = 1; i < unescaped.size(); ++i) {
        if (unescaped[i] == u'\\' && i + 1 < unescaped.size()) {
            program += unescaped[++i];
        } else if (unescaped[i] == u'"') {
            // The closing quote ends the program, and what follows has to be exactly one space and
            // --startup; a further argument or a missing one gives the empty result.
            return unescaped.mid(i + 1) == QLatin1String(" --startup") ? program : QString();
        } else {
            program += unescaped[i];
        }
    }
    return {};
}

// Gives the raw value of the first line that starts with exactly "Exec=", whatever group it stands
// in. A missing file, or a line written as "Exec = ", gives a null string.
QString autostartExecLine(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("Exec=")) return QString::fromUtf8(line.mid(5));
    }
    return {};
}

TEST(AutostartEntryTest, TheEntryRunsItsProgramWithStartup) {
    test::TempDir folder{"autostart-entry"};
    // One path with the characters that the two layers of escaping change: the double quote,
    // dollar, backtick, backslash and percent sign, along with spaces.
    const QString odd = QStringLiteral("/opt/my \"odd\" $dir`x\\y/100%/nimbo ra");
    for (const QString& program :
         {QStringLiteral("/usr/bin/nimbora"), QStringLiteral("/opt/My App/nimbora"), odd}) {
        SCOPED_TRACE(program.toStdString());
        // Two levels of folders lie between the temporary folder and the file, and nothing here
        // makes them: create() has to.
        const fs::path path = folder / "nested" / "autostart" / "nimbora.desktop";
        const AutostartEntry entry(QString::fromStdString(path.string()), program);
        ASSERT_TRUE(entry.create());
        EXPECT_TRUE(entry.isPresent());
        EXPECT_EQ(autostartProgramOf(autostartExecLine(path)), program);
        EXPECT_NE(autostartValidates(path), std::optional<bool>(false));
        ASSERT_TRUE(entry.remove());
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(AutostartEntry::execValue("/opt/My App/nimbora"), "\"/opt/My App/nimbora\" --startup");
    // Two layers show here. Quoting turns " into \" and the string escape then doubles that
    // backslash, giving \\"; a single backslash becomes two and then four. The percent sign is
    // doubled once.
    EXPECT_EQ(AutostartEntry::execValue(odd),
              R"("/opt/my \\"odd\\" \\$dir\\`x\\\\y/100%%/nimbo ra" --startup)");
}

TEST(AutostartEntryTest, TheUsersEntryIsUnderTheConfigurationFolder) {
    test::TempDir folder{"autostart-config"};
    {
        const test::ScopedEnvironment environment({{"XDG_CONFIG_HOME", (folder / "cfg").string()}});
        EXPECT_EQ(AutostartEntry::defaultPath(),
                  QString::fromStdString((folder / "cfg" / "autostart" / "nimbora.desktop").string()));
    }
    // An empty value and a relative path are both treated as if the variable were not set, so the
    // path falls back to .config in the home folder.
    for (const char* value : {"", "relative/cfg"}) {
        const test::ScopedEnvironment environment(
            std::map<std::string, std::string>{{"XDG_CONFIG_HOME", value}});
        EXPECT_EQ(AutostartEntry::defaultPath(), QDir::homePath() + "/.config/autostart/nimbora.desktop");
    }
}

// Tests put the autostart folder into its starting state first and call harness_.build()
// afterwards, so that the page meets that state when it is made.
class AutostartBoxTest : public ::testing::Test {
  protected:
    void writeEntry(const std::string& text) { test::writeFile(harness_.autostartFile(), text); }
    QCheckBox* runOnStartup() const { return harness_.box("check_RunOnStartup"); }

    test::SettingsPageHarness harness_;
};

TEST_F(AutostartBoxTest, TheBoxShowsTheEntryAndTheEntryFollowsTheBox) {
    // This Exec is unquoted and lacks --startup, so autostartProgramOf() gives an empty string for
    // it. An entry the page wrote can thus be told from this one left in place.
    const std::string ours = "[Desktop Entry]\nType=Application\nName=Nimbora\nExec=/usr/bin/nimbora\n";
    struct Case {
        const char* name;
        std::optional<std::string> entry;  // nullopt: no file
        bool shown;
        bool click;          // then the user clicks the box once
        bool presentAfter;   // the entry after the click
        bool fileKeptAsWas;  // an absent entry that an untick leaves alone
    };
    // The texts cover how an entry is read: spaces around the equals sign are allowed, "Hidden =
    // false" does not hide, and an Exec outside [Desktop Entry] does not count.
    const Case cases[] = {
        {"no entry: tick", std::nullopt, false, true, true, false},
        {"an entry: untick", ours, true, true, false, false},
        {"an entry with spaces: untick",
         "[Desktop Entry]\nName=N\nExec = /bin/x --startup \nHidden = false\n", true, true, false, false},
        {"empty Exec: shown off, tick writes ours", "[Desktop Entry]\nType=Application\nName=N\nExec=\n",
         false, true, true, false},
        {"hidden: shown off, tick writes ours", ours + "Hidden=true\n", false, true, true, false},
        {"Exec only in another group", "[Desktop Action x]\nExec=/bin/x\n[Desktop Entry]\nName=N\n", false,
         true, true, false},
        {"hidden, left alone", ours + "Hidden=true\n", false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one harness, so the previous case's folder has to go; remove_all does
        // nothing where it is absent.
        fs::remove_all(harness_.configFolder() / "autostart");
        if (c.entry) writeEntry(*c.entry);
        harness_.build();
        EXPECT_EQ(runOnStartup()->isChecked(), c.shown);
        if (c.click) runOnStartup()->click();

        // A click flips the box: an entry with an empty Exec starts at off and ends at on.
        EXPECT_EQ(runOnStartup()->isChecked(), c.click ? !c.shown : c.shown);
        EXPECT_EQ(harness_.page->autostartEntry().isPresent(), c.presentAfter);
        if (c.presentAfter) {
            EXPECT_EQ(autostartProgramOf(autostartExecLine(harness_.autostartFile())),
                      QCoreApplication::applicationFilePath());
            EXPECT_NE(autostartValidates(harness_.autostartFile()), std::optional<bool>(false));
        } else if (c.fileKeptAsWas) {
            EXPECT_EQ(test::readFile(harness_.autostartFile()), *c.entry);
        } else {
            // Unticking deletes the file; an entry kept with Hidden=true would fail here.
            EXPECT_FALSE(fs::exists(harness_.autostartFile()));
        }
    }
}

TEST_F(AutostartBoxTest, AnEntryRemovedElsewhereIsNotCreatedAgainByAnUntick) {
    harness_.build();
    runOnStartup()->click();
    ASSERT_TRUE(fs::exists(harness_.autostartFile()));
    // Removed by the desktop's own settings while the page still shows it ticked.
    fs::remove(harness_.autostartFile());
    // The box still shows on, so this click is an untick with no file left to remove. It must end
    // at off and write nothing.
    runOnStartup()->click();
    EXPECT_FALSE(runOnStartup()->isChecked());
    EXPECT_FALSE(fs::exists(harness_.autostartFile()));

    // Created elsewhere: showing the page shows it, without touching it.
    writeEntry("[Desktop Entry]\nName=N\nExec=/elsewhere/nimbora\n");
    // The untick left the box off, so show() has to read the entry again. The Exec line checked
    // below proves that setting the box from the file does not write the entry anew.
    harness_.page->show();
    EXPECT_TRUE(runOnStartup()->isChecked());
    EXPECT_EQ(autostartExecLine(harness_.autostartFile()), "/elsewhere/nimbora");
}

TEST_F(AutostartBoxTest, AnEntryThatCannotBeWrittenLeavesTheBoxOff) {
    // The autostart folder is a file: nothing can be written there.
    test::writeFile(harness_.configFolder() / "autostart", "not a folder");
    harness_.build();
    runOnStartup()->click();
    // The click ticks the box, but the failed write has to take it back to off, so that it does
    // not promise an entry that is absent.
    EXPECT_FALSE(runOnStartup()->isChecked());
    EXPECT_FALSE(harness_.page->autostartEntry().isPresent());
}

}  // namespace
}  // namespace nimbora
