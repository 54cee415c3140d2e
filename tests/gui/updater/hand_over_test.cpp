// The hand-over of a downloaded package to the installer: the last check on the open file, the
// private copy the installer gets, the refusals, and the real installer's command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <memory>

#include "gui/updater/AptInstaller.h"
#include "gui/updater/PackageFolder.h"
#include "gui/updater/UpdateHandOver.h"
#include "tests/gui/updater/PackageTestSupport.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;

// An installer that hashes the copy it gets, as the real one would read it.
class HashingInstaller : public Installer {
  public:
    // With `starts` false, start() still records the copy and its digest before it fails, so a
    // test can tell an installer that was called and failed from one that was never called.
    explicit HashingInstaller(bool starts = true) : starts_(starts) {}
    bool start(const QString& packageCopy, QString* problem) override {
        copies.push_back(packageCopy);
        const std::optional<std::string> bytes = test::readPackageTestFile(packageCopy.toStdString());
        // A copy that cannot be read adds an empty string instead of nothing, so `sha256[i]` stays
        // the digest of `copies[i]` and an unreadable copy can never equal a signed digest.
        sha256.push_back(bytes ? test::packageTestDigest(*bytes, QCryptographicHash::Sha256) : QString());
        // `problem` is written only on this path, so a caller that may meet a failing start must
        // pass a valid pointer.
        if (!starts_) *problem = QStringLiteral("pkexec is not there");
        return starts_;
    }
    std::vector<QString> copies;
    std::vector<QString> sha256;

  private:
    bool starts_;
};

// Each test starts with a 0700 folder that holds the right package under its fixed name, and with
// `signed_` facts that match it. A test then changes one thing on disk or in the facts and looks
// at what check() and start() make of it.
class HandOver : public ::testing::Test {
  protected:
    void SetUp() override {
        test::makePackageTestFolder(folder_);
        test::writePackageTestFile(folder_ / "NimboraUpdate.deb", bytes_);
    }
    // Each call builds a new object over the same folder, so what an earlier check() found is not
    // carried into the next case.
    UpdateHandOver handOver() const {
        return UpdateHandOver(PackageFolder(QString::fromStdString(folder_.string())));
    }

    // Neither the check nor the start accepts the package, each saying why; nothing is copied.
    void expectRefused() const {
        // `this->` is needed: inside its own initializer the name `handOver` already means the
        // local variable, which hides the method.
        UpdateHandOver handOver = this->handOver();
        HashingInstaller installer;
        QString problem;
        EXPECT_FALSE(handOver.check(signed_, &problem));
        EXPECT_FALSE(problem.isEmpty());
        // start() is called although check() refused, to show that the installer stays uncalled
        // even when a caller ignores the first answer.
        EXPECT_FALSE(handOver.start(installer, &problem));
        EXPECT_TRUE(installer.copies.empty());
    }

    // The order of these members matters, as they are initialized from top to bottom: `folder_` is
    // built from `root_`, and `signed_` from `bytes_`.
    test::TempDir root_{"hand-over"};
    fs::path folder_ = root_ / "update";
    std::string bytes_ = test::packageTestBytes(150000, 7);
    SignedPackage signed_{qint64(bytes_.size()), test::packageTestDigest(bytes_, QCryptographicHash::Md5),
                          test::packageTestDigest(bytes_, QCryptographicHash::Sha256)};
};

// The accepted path: check() must come first, then start() gives the installer a second file in
// the same folder, not the package under its fixed name.
TEST_F(HandOver, TheInstallerGetsAPrivateCopyWithTheSignedDigest) {
    UpdateHandOver handOver = this->handOver();
    HashingInstaller installer;
    QString problem;
    ASSERT_TRUE(handOver.check(signed_, &problem)) << problem.toStdString();
    ASSERT_TRUE(handOver.start(installer, &problem)) << problem.toStdString();

    ASSERT_EQ(installer.copies.size(), 1u);
    EXPECT_EQ(installer.sha256[0], signed_.sha256);
    const fs::path copy = installer.copies[0].toStdString();
    EXPECT_EQ(copy.parent_path(), folder_);
    EXPECT_EQ(copy.extension(), ".deb");
    EXPECT_NE(copy.filename(), "NimboraUpdate.deb");
    struct stat status {};
    // lstat() does not follow links, so a symbolic link in place of the copy would fail the
    // regular-file test instead of showing its target's type.
    ASSERT_EQ(::lstat(copy.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A later start of the program removes the copy (the installer has read it by then).
    QString ignored;
    // A new PackageFolder stands for the later start of the program. The package under its fixed
    // name has to survive the clean-up, and only the installer's copy goes.
    PackageFolder(QString::fromStdString(folder_.string())).open(false, &ignored)->removeLeftovers();
    EXPECT_EQ(test::packageTestListing(folder_), std::vector<std::string>{"NimboraUpdate.deb"});
}

// A package that no longer is the checked one: refused, deleted, the installer never called.
TEST_F(HandOver, AChangedPackageIsRefusedAndDeleted) {
    // `change` runs on a freshly written, correct package, before check() sees it.
    struct Case {
        const char* name;
        std::function<void(const fs::path& package)> change;
    };
    // The same 150000 bytes in length but from another seed, so the size still fits and only the
    // digests can tell the two packages apart.
    const std::string other = test::packageTestBytes(150000, 8);
    const std::vector<Case> cases = {
        {"renamed over",
         [&](const fs::path& package) {
             // Writing beside the package and renaming puts another file under the name, whereas
             // the next case rewrites the existing file in place.
             test::writePackageTestFile(package.parent_path() / "other", other);
             fs::rename(package.parent_path() / "other", package);
         }},
        {"one byte more",
         [&](const fs::path& package) { test::writePackageTestFile(package, bytes_ + "x"); }},
        {"a link to the same bytes",
         [&](const fs::path& package) {
             // The target holds exactly the signed bytes, so the link itself is the only reason
             // left to refuse it.
             test::writePackageTestFile(root_ / "outside.deb", bytes_);
             fs::remove(package);
             fs::create_symlink(root_ / "outside.deb", package);
         }},
        {"a folder",
         [&](const fs::path& package) {
             fs::remove(package);
             fs::create_directory(package);
         }},
        {"absent", [&](const fs::path& package) { fs::remove(package); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all() also clears a directory left by the "a folder" case, which would otherwise
        // keep the next write from opening a file of that name.
        fs::remove_all(folder_ / "NimboraUpdate.deb");
        test::writePackageTestFile(folder_ / "NimboraUpdate.deb", bytes_);
        c.change(folder_ / "NimboraUpdate.deb");
        expectRefused();
        // Converting to std::string compares the text and not two pointers. The other cases,
        // "absent" included, must end with an empty folder.
        if (std::string(c.name) != "a folder") {
            EXPECT_TRUE(test::packageTestListing(folder_).empty());
        }
    }
    EXPECT_EQ(test::readPackageTestFile(root_ / "outside.deb"), bytes_) << "a link's target is left alone";
}

// Each row alters one fact and keeps the other two right, so the refusal must come from that fact.
// The package is gone after check() alone, without a start().
TEST_F(HandOver, SignedFactsMustAllMatch) {
    struct Case {
        const char* name;
        SignedPackage record;
    };
    // The capitals spell the same digest value, so the comparison has to be exact text. The size
    // row signs 149999 for a file of 150000 bytes.
    const std::vector<Case> cases = {
        {"md5 in capitals", {signed_.size, signed_.md5.toUpper(), signed_.sha256}},
        {"other sha256", {signed_.size, signed_.md5, QString(64, QLatin1Char('0'))}},
        {"other size", {signed_.size - 1, signed_.md5, signed_.sha256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each row, because the refusal in the row before deleted it.
        test::writePackageTestFile(folder_ / "NimboraUpdate.deb", bytes_);
        UpdateHandOver handOver = this->handOver();
        QString problem;
        EXPECT_FALSE(handOver.check(c.record, &problem));
        EXPECT_TRUE(test::packageTestListing(folder_).empty());
    }
}

// A folder that is not private: refused, and nothing in it or behind it is written or deleted.
TEST_F(HandOver, AFolderThatIsNotPrivateIsLeftAsItIs) {
    struct Case {
        const char* name;
        std::function<bool()> make;  // false: cannot be made here (skipped)
    };
    const fs::path elsewhere = root_ / "elsewhere";
    // The owner row asks geteuid() first, so without root chown() is not even tried and the row is
    // skipped.
    const std::vector<Case> cases = {
        {"a link to a private folder",
         [&] {
             // The folder behind the link is private and holds the right package, so nothing but
             // the link can cause the refusal.
             test::makePackageTestFolder(elsewhere);
             test::writePackageTestFile(elsewhere / "NimboraUpdate.deb", bytes_);
             fs::remove_all(folder_);
             fs::create_directory_symlink(elsewhere, folder_);
             return true;
         }},
        {"0755", [&] { return ::chmod(folder_.c_str(), 0755) == 0; }},
        {"another user's", [&] { return ::geteuid() == 0 && ::chown(folder_.c_str(), 65534, 65534) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On a link, remove_all() removes the link and not the folder behind it, so `elsewhere`
        // outlives its row.
        fs::remove_all(folder_);
        test::makePackageTestFolder(folder_);
        test::writePackageTestFile(folder_ / "NimboraUpdate.deb", bytes_);
        if (!c.make()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": giving the folder another owner needs root\n";
            continue;
        }
        // For the link row the listing is taken from the target, where a write or delete through
        // the link would show.
        const fs::path real = fs::is_symlink(folder_) ? elsewhere : folder_;
        const auto before = test::packageTestListing(real);
        // Unlike a changed package, the right package in a wrong folder must still be there after
        // both refusals.
        expectRefused();
        EXPECT_EQ(test::packageTestListing(real), before);
        EXPECT_EQ(test::readPackageTestFile(real / "NimboraUpdate.deb"), bytes_);
        fs::remove_all(folder_);
    }
}

// A failed start takes away both files, the installer's copy and the package under its fixed name,
// and hands on the installer's own message unchanged.
TEST_F(HandOver, AnInstallerThatCannotStartLeavesNoPackage) {
    UpdateHandOver handOver = this->handOver();
    HashingInstaller installer(false);
    QString problem;
    ASSERT_TRUE(handOver.check(signed_, &problem));
    EXPECT_FALSE(handOver.start(installer, &problem));
    EXPECT_EQ(problem, "pkexec is not there");
    EXPECT_EQ(installer.copies.size(), 1u);
    EXPECT_TRUE(test::packageTestListing(folder_).empty());
}

TEST_F(HandOver, TheRealInstallerAsksAptThroughPkexecWithoutDowngrades) {
    struct Started {
        QString program;
        QStringList arguments;
    };
    std::vector<Started> started;
    bool starts = true;
    // The lambda takes the place of the process start, so nothing is run. It captures by
    // reference, which lets the later `starts = false` act on this same installer.
    AptInstaller installer([&](const QString& program, const QStringList& arguments) {
        started.push_back({program, arguments});
        return starts;
    });
    QString problem;
    EXPECT_TRUE(installer.start("/home/u/.cache/nimbora/update/install-abc.deb", &problem));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, "/usr/bin/pkexec");
    EXPECT_EQ(started[0].arguments, QStringList({"/usr/bin/apt-get", "install", "-y",
                                                 "/home/u/.cache/nimbora/update/install-abc.deb"}));
    EXPECT_FALSE(started[0].arguments.join(' ').contains("downgrade"));

    starts = false;
    EXPECT_FALSE(installer.start("/tmp/x.deb", &problem));
    EXPECT_FALSE(problem.isEmpty());
    EXPECT_FALSE(installer.start("install-abc.deb", &problem))
        << "apt would take a bare name as a package name";
    // Two and not three: the bare name was refused before the launcher was called, so only the
    // first start and the failed one were recorded.
    EXPECT_EQ(started.size(), 2u);
}

// The running version raised to or above the offer between the download and the hand-over.
TEST(HandOverVersion, TheOfferMustStillBeNewerThanTheRunningVersion) {
    struct Case {
        const char* offered;
        const char* running;
        bool handedOver;
    };
    // The last row needs a comparison number by number, since as text "10.0" sorts before "9.0.1".
    // The running versions carry a build date in brackets, which must not count, and an equal
    // version is not newer.
    for (const Case& c : {Case{"9.0.1", "9.0.0 (Dec 17 2026 12:00:00)", true},
                          Case{"9.0.1", "9.0.1 (Dec 17 2026 12:00:00)", false},
                          Case{"9.0.1", "9.0.2 (Dec 17 2026 12:00:00)", false},
                          Case{"9.0.1", "10.0 (Dec 17 2026 12:00:00)", false}}) {
        QString problem;
        EXPECT_EQ(offerStillNewer(c.offered, c.running, &problem), c.handedOver) << c.running;
        EXPECT_EQ(problem.isEmpty(), c.handedOver);
    }
}

}  // namespace
}  // namespace nimbora
