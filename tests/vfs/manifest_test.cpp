// A folder's tree written as a manifest and read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ConfigStore.h"
#include "core/session/MachineID.h"
#include "core/vfs/ManifestEntryCodec.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/stores/CoreMessageRecorder.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace {

namespace nds = NimboraDataStructures;
using test::LogCapture;

// Milliseconds in a day: 24 * 60 * 60 * 1000. It is signed, so subtracting an age from the current
// time stays signed until the result is cast for the message.
constexpr std::int64_t kDay = 86400000;

// The header that the parsing tests start from. Nearly every number differs, so a value read into
// the wrong field shows up. The commit note, origin uuid, change id and origin host name stay
// unset, which lets a test set them or check what a manifest without them yields.
nds::Manifest manifestHeader() {
    nds::Manifest manifest;
    manifest.set_version(3);
    manifest.set_uuid("folder-uuid");
    manifest.set_createdttm(11);
    manifest.set_owneruuid("owner");
    manifest.set_originregion(2);
    manifest.set_description("Docs");
    // 4294967308, one more bit than 32 can hold. Parsing is expected to bring back 12, so a header
    // field that kept the full width would fail the header test.
    manifest.set_modifieddttm((std::uint64_t{1} << 32) + 12);
    manifest.set_totalsize(13);
    manifest.set_totalfiles(14);
    return manifest;
}

// Appends an entry with its required fields set: uuid "u-<name>", permissions 0644, mtime 1000,
// nimboraTime 5000.
nds::Manifest_ManifestEntry* addEntry(
    google::protobuf::RepeatedPtrField<nds::Manifest_ManifestEntry>* entries, const std::string& name,
    nds::Manifest_EntryType type) {
    // The repeated field owns the new entry. Callers use the pointer to change fields or to hang
    // child entries below it, and must not delete it.
    nds::Manifest_ManifestEntry* entry = entries->Add();
    entry->set_uuid("u-" + name);
    entry->set_type(type);
    entry->set_name(name);
    // Octal, as describe() prints it: the tables below show this default as 644.
    entry->set_permissions(0644);
    entry->set_mtime(1000);
    entry->set_size(0);
    entry->set_nlink(1);
    entry->set_nimboratime(5000);
    return entry;
}

// The table as sorted lines: "key|name|type|permissions|nimboraTime" per entry (files with a
// keypair add "|id|key|region"), "key|" for a key without entries.
std::vector<std::string> describe(const VFSDirectoryMap& table) {
    // Flattens the nested maps into strings that can be compared in one go and printed readably on
    // failure. The root's own entry has an empty name under the key "/", so it reads "/||d|777|0".
    std::vector<std::string> lines;
    for (const auto& [key, names] : table) {
        if (names.empty()) lines.push_back(key.spelling() + "|");
        // The name comes from the entry and not from the map's key, so the line shows the spelling
        // that was kept when two names are equal as keys.
        for (const auto& [name, entry] : names) {
            std::ostringstream line;
            // std::oct stays in force on the stream until it is changed, so std::dec has to follow
            // the permissions or nimboraTime would be printed in octal too.
            line << key.spelling() << "|" << entry->name << "|" << static_cast<char>(entry->type) << "|"
                 << std::oct << entry->permissions << std::dec << "|" << entry->nimboraTime;
            // A value-initialized keypair stands for "none". The block id and the key decide
            // whether the three extra fields appear, so an entry with nothing but a region set
            // prints without them. The int cast makes the region print as a number.
            const HEHKeypair zero{};
            if (entry->keypair.blockId != zero.blockId || entry->keypair.key != zero.key) {
                line << "|" << hexEncode(entry->keypair.blockId) << "|" << hexEncode(entry->keypair.key)
                     << "|" << int(entry->keypair.region);
            }
            lines.push_back(line.str());
        }
    }
    // Sorting frees the comparison from the order in which the maps are walked. Expected tables
    // have to be sorted the same way before they are compared.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Fills up to 64 hex digits, which is 32 bytes: "616263" gets 58 zeros after it. The input must
// not be longer than 64 digits, as the unsigned subtraction would wrap round to a huge count.
std::string padded(const std::string& hex) {
    return hex + std::string(64 - hex.size(), '0');
}

// Joins `times` copies of the text; zero or a negative count gives an empty string. repeated("6b",
// 32) is the hex form of 32 bytes of 'k'.
std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// Each case pairs manifest bytes with the lines describe() should give for the parsed table. The
// blocks only collect cases; the loop at the end parses each one into a fresh filesystem, so no
// case sees the state of an earlier one.
TEST(ManifestTest, ParsedTables) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> table;
    };
    std::vector<Case> cases;
    {
        // The root's entry does not come from the message: parsing supplies it with type d,
        // permissions 777 and nimboraTime 0. It therefore heads every table that a readable
        // manifest gives here.
        cases.push_back(
            {"no entries: the root alone", model::serializeMessage(manifestHeader()), {"/||d|777|0"}});
    }
    {
        nds::Manifest m = manifestHeader();
        nds::Manifest_ManifestEntry* p = addEntry(m.mutable_entries(), "p", nds::Manifest_EntryType_FILE);
        // Zero counts as "not given" for both fields: the entry reads back with permissions 755
        // and nimboraTime 1000000 instead of zeros.
        p->set_permissions(0);
        p->set_nimboratime(0);
        // Only the low 16 bits are kept: 0x1f1ed loses its top bit and becomes 0xf1ed, which is
        // 170755 in octal. The bits above the usual nine permission bits survive.
        addEntry(m.mutable_entries(), "q", nds::Manifest_EntryType_FILE)->set_permissions(0x1f1ed);
        cases.push_back({"permissions 0 and nimboraTime 0",
                         model::serializeMessage(m),
                         {"/||d|777|0", "/|p|f|755|1000000", "/|q|f|170755|5000"}});
    }
    {
        nds::Manifest m = manifestHeader();
        // Three message types without a letter of their own in the other cases. Two of them fold
        // into f, while the symlink becomes l.
        addEntry(m.mutable_entries(), "nested", nds::Manifest_EntryType_NESTEDMANIFEST);
        addEntry(m.mutable_entries(), "passthru", nds::Manifest_EntryType_PASSTHRU_FILE);
        addEntry(m.mutable_entries(), "link", nds::Manifest_EntryType_SYMLINK);
        cases.push_back(
            {"nested manifests and pass-through files are files",
             model::serializeMessage(m),
             {"/||d|777|0", "/|link|l|644|5000", "/|nested|f|644|5000", "/|passthru|f|644|5000"}});
    }
    {
        nds::Manifest m = manifestHeader();
        nds::Manifest_ManifestEntry* a = addEntry(m.mutable_entries(), "A", nds::Manifest_EntryType_FOLDER);
        // The folder without a name sits between A and x. Dropping it takes x along, but A was
        // read properly, so its key remains with no names under it: the line "/A|".
        nds::Manifest_ManifestEntry* unnamed =
            addEntry(a->mutable_entries(), "", nds::Manifest_EntryType_FOLDER);
        addEntry(unnamed->mutable_entries(), "x", nds::Manifest_EntryType_FILE);
        cases.push_back({"an empty name in a subdirectory goes with its subtree",
                         model::serializeMessage(m),
                         {"/A|", "/||d|777|0", "/|A|d|644|5000"}});
    }
    {
        nds::Manifest m = manifestHeader();
        nds::Manifest_ManifestEntry* folder =
            addEntry(m.mutable_entries(), "Foo", nds::Manifest_EntryType_FOLDER);
        addEntry(folder->mutable_entries(), "inner", nds::Manifest_EntryType_FILE);
        // "Foo" and "foo" are one key, and the file comes later. It replaces the folder, and the
        // folder's child goes with it: neither "inner" nor a key for that directory is in the
        // table.
        addEntry(m.mutable_entries(), "foo", nds::Manifest_EntryType_FILE)->set_nimboratime(6000);
        nds::Manifest_ManifestEntry* bar = addEntry(m.mutable_entries(), "BAR", nds::Manifest_EntryType_FILE);
        bar->set_nimboratime(7000);
        // The reverse order: here a file comes first and a folder replaces it. The winner keeps
        // its own spelling, "bar", and its own child.
        nds::Manifest_ManifestEntry* bar2 =
            addEntry(m.mutable_entries(), "bar", nds::Manifest_EntryType_FOLDER);
        addEntry(bar2->mutable_entries(), "child", nds::Manifest_EntryType_FILE);
        cases.push_back({"names equal as keys: the later wins, with its subtree only",
                         model::serializeMessage(m),
                         {"/bar|child|f|644|5000", "/||d|777|0", "/|bar|d|644|5000", "/|foo|f|644|6000"}});
    }
    {
        nds::Manifest m = manifestHeader();
        nds::Manifest_ManifestEntry* first =
            addEntry(m.mutable_entries(), "Dir", nds::Manifest_EntryType_FOLDER);
        addEntry(first->mutable_entries(), "one", nds::Manifest_EntryType_FILE);
        // Both twins are folders, so a parser could easily merge them. The expected table has
        // "two" but not "one": the subtrees are not joined under the shared key.
        nds::Manifest_ManifestEntry* second =
            addEntry(m.mutable_entries(), "dir", nds::Manifest_EntryType_FOLDER);
        addEntry(second->mutable_entries(), "two", nds::Manifest_EntryType_FILE);
        nds::Manifest_ManifestEntry* sub =
            addEntry(m.mutable_entries(), "sub", nds::Manifest_EntryType_FOLDER);
        nds::Manifest_ManifestEntry* file =
            addEntry(sub->mutable_entries(), "f", nds::Manifest_EntryType_FILE);
        // A file cannot be a directory, yet the message format lets it hold entries. "g" is filed
        // under "/sub", next to "f", and no key "/sub/f" is made.
        addEntry(file->mutable_entries(), "g", nds::Manifest_EntryType_FILE);
        cases.push_back({"a folder twin's subtree goes; a file's children lie beside it",
                         model::serializeMessage(m),
                         {"/dir|two|f|644|5000", "/sub|f|f|644|5000", "/sub|g|f|644|5000", "/||d|777|0",
                          "/|dir|d|644|5000", "/|sub|d|644|5000"}});
    }
    {
        nds::Manifest m = manifestHeader();
        nds::Keypair* keypair =
            addEntry(m.mutable_entries(), "short", nds::Manifest_EntryType_FILE)->mutable_filemanifest();
        // Block id and key are both 32 bytes in the table. The three bytes 61 62 63 are followed
        // by 29 zero bytes, and the key's 40 bytes are cut to the first 32.
        keypair->set_blockid("abc");
        keypair->set_key(std::string(40, 'k'));
        // The region keeps its low 8 bits: 0x107 reads back as 7.
        keypair->set_region(0x107);
        cases.push_back(
            {"a short block id keeps zeros; a long key is cut",
             model::serializeMessage(m),
             {"/||d|777|0", "/|short|f|644|5000|" + padded("616263") + "|" + repeated("6b", 32) + "|7"}});
    }
    // Failure is told apart from emptiness: unreadable bytes give a table without even the root,
    // where a manifest with no entries still gives one line.
    cases.push_back({"not a manifest", "not a manifest", {}});

    for (Case& c : cases) {
        // The tables above are written in reading order, so they are sorted here to match what
        // describe() returns.
        std::sort(c.table.begin(), c.table.end());
        VirtualFilesystem tree;
        EXPECT_EQ(describe(tree.parseManifest(c.bytes)), c.table) << c.name;
    }
}

TEST(ManifestTest, ParsingTakesTheHeaderAndRecentDeletions) {
    const test::FixedAdapter adapter;
    // Read once, before parsing. Time that passes until the parse only makes the deletions older:
    // the 6-day one has a day to spare and the other is already past 7 days, so neither verdict
    // depends on how fast the test runs.
    const std::int64_t now = currentTimeMillis(true);
    nds::Manifest m = manifestHeader();
    m.set_commitnote("note");
    m.set_originuuid("elsewhere");
    m.set_changeid("change");
    m.set_originhostname("host");
    const struct {
        const char* uuid;
        std::int64_t age;
        bool taken;
    } deletions[] = {{"gone-6-days", 6 * kDay, true}, {"gone-7-days-1-ms", 7 * kDay + 1, false}};
    for (const auto& d : deletions) {
        nds::DeleteListEntry* entry = m.add_deletelist();
        entry->set_uuid(d.uuid);
        entry->set_timestamp(static_cast<std::uint64_t>(now - d.age));
    }
    VirtualFilesystem tree;
    // Set beforehand to show that a note in the manifest replaces one the tree already has: the
    // header must read "note" afterwards.
    tree.setCommitNote("kept when absent");
    tree.parseManifest(model::serializeMessage(m));
    {
        // The header is shared state and is read under the tree lock. The block ends the lock
        // before the deletion list is copied.
        std::lock_guard lock(tree.treeLock());
        const FolderHeader& h = tree.header();
        EXPECT_EQ(h.version, 3u);
        EXPECT_EQ(h.uuid, "folder-uuid");
        EXPECT_EQ(h.createdttm, 11u);
        EXPECT_EQ(h.ownerUUID, "owner");
        EXPECT_EQ(h.originRegion, 2u);
        EXPECT_EQ(h.description, "Docs");
        EXPECT_EQ(h.modifieddttm, 12u);  // the low 32 bits
        EXPECT_EQ(h.totalSize, 13u);
        EXPECT_EQ(h.totalFiles, 14u);
        EXPECT_EQ(h.commitNote, "note");
        EXPECT_EQ(h.originUUID, "elsewhere");
        EXPECT_EQ(h.changeid, "change");
        EXPECT_EQ(h.originHostname, "host");
    }
    const UUIDSyncManager::DeleteList taken = tree.uuidSync().copyDeleteList();
    // Exactly the entry within 7 days is taken over; one that is a single millisecond past them is
    // dropped.
    for (const auto& d : deletions) EXPECT_EQ(taken.count(d.uuid), d.taken ? 1u : 0u) << d.uuid;

    // A manifest without a host name: this computer's own gets its name, another's stays empty.
    std::array<char, 1024> host{};
    // Passing one byte less than the array holds leaves the final zero in place, so the name is
    // terminated even if the system fills the whole length it was given.
    ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
    const struct {
        std::string origin;
        std::string hostName;
    } origins[] = {{currentMachineId(), host.data()}, {"elsewhere", ""}};
    // Neither manifest names a host, so the origin uuid alone decides. Equal to this machine's id,
    // it gives the local host name; any other id leaves the field empty and does not claim this
    // computer as the origin.
    for (const auto& o : origins) {
        nds::Manifest bare = manifestHeader();
        bare.set_originuuid(o.origin);
        VirtualFilesystem parsed;
        parsed.parseManifest(model::serializeMessage(bare));
        // Declared after `parsed`, so the lock is released before the filesystem that owns the
        // mutex is destroyed at the end of each round.
        std::lock_guard lock(parsed.treeLock());
        EXPECT_EQ(parsed.header().originHostname, o.hostName) << o.origin;
        EXPECT_EQ(parsed.header().commitNote, "");
    }
}

TEST(ManifestTest, NamesThatCannotBeEntryNamesAreLeftOutWithTheirSubtrees) {
    const struct {
        // Held as a std::string because one of the names contains a zero byte. That name is built
        // with an explicit length of 3; from the bare literal it would end after "a".
        std::string name;
        bool kept;
        // A piece of text to look for, not the whole line. The log escapes a backslash as two and
        // a zero byte as \x00, while the byte 0xff is expected unchanged. Kept names have nothing
        // to look for.
        std::string logged;  // as the log line shows it
    } names[] = {
        {".", false, "\".\""},
        {"..", false, "\"..\""},
        {"a/b", false, "\"a/b\""},
        {"/", false, "\"/\""},
        {"a\\b", false, "a\\\\b"},
        {std::string("a\0b", 3), false, "a\\x00b"},
        {"bad\xff", false, "bad\xff"},
        {"", false, "\"\" in \"/\""},
        {"a:b", true, ""},
        {"tab\there", true, ""},
        {"ctl\x01", true, ""},
    };
    nds::Manifest m = manifestHeader();
    std::vector<std::string> expected = {"/||d|777|0"};
    for (const auto& n : names) {
        nds::Manifest_ManifestEntry* folder =
            addEntry(m.mutable_entries(), n.name, nds::Manifest_EntryType_FOLDER);
        // Every folder gets a child, so a refused name also proves that its subtree is gone. A
        // kept one adds two expected lines: its own entry in the root and "below" under its key.
        addEntry(folder->mutable_entries(), "below", nds::Manifest_EntryType_FILE);
        if (n.kept) {
            expected.push_back("/" + n.name + "|below|f|644|5000");
            expected.push_back("/|" + n.name + "|d|644|5000");
        }
    }
    // Below the top an empty name is refused as well.
    nds::Manifest_ManifestEntry* holder =
        addEntry(m.mutable_entries(), "holder", nds::Manifest_EntryType_FOLDER);
    addEntry(holder->mutable_entries(), "", nds::Manifest_EntryType_FILE);
    // Only the unnamed file is refused. Its folder stays, with an empty name map under its key.
    expected.push_back("/holder|");
    expected.push_back("/|holder|d|644|5000");
    std::sort(expected.begin(), expected.end());

    // Must exist before the parse, or the lines that the parse writes would not be captured.
    const LogCapture log;
    VirtualFilesystem tree;
    EXPECT_EQ(describe(tree.parseManifest(model::serializeMessage(m))), expected);
    std::vector<std::string> lines = log.lines();
    // Keeps just the lines that mention this folder's uuid, so other output does not disturb the
    // count.
    std::erase_if(lines,
                  [](const std::string& line) { return line.find("folder-uuid") == std::string::npos; });
    // One line for each refused name: eight from the top level and the unnamed file in "holder".
    // The kept names add none.
    EXPECT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
    for (const auto& n : names) {
        if (n.kept) continue;
        const auto logged = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("folder-uuid") != std::string::npos && line.find(n.logged) != std::string::npos;
        });
        // At least one and not exactly one, because a fragment can match several lines: "/" in
        // quotes is the refused name itself, but it also stands in the line for the empty name as
        // the directory.
        EXPECT_GE(logged, 1) << n.logged;
    }
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& line) { return line.find("in \"/holder\"") != std::string::npos; }),
              1);
}

// The two names differ in case only, so they share a key. The single log line has to show both
// spellings with the later one first, as it is the one that stays.
TEST(ManifestTest, TwinsAreLoggedByBothNames) {
    nds::Manifest m = manifestHeader();
    addEntry(m.mutable_entries(), "Readme", nds::Manifest_EntryType_FILE);
    addEntry(m.mutable_entries(), "README", nds::Manifest_EntryType_FILE);
    const LogCapture log;
    VirtualFilesystem().parseManifest(model::serializeMessage(m));
    std::vector<std::string> lines = log.lines();
    std::erase_if(lines,
                  [](const std::string& line) { return line.find("folder-uuid") == std::string::npos; });
    // Stops the test on any other count, since the next check indexes the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"README\" replaces \"Readme\""), std::string::npos) << lines[0];
}

TEST(ManifestTest, UnparseableBytesSetTheRecordToNotMounted) {
    ConfigStore& store = *SafeSingleton<ConfigStore>::instance();
    // The store is a process-wide singleton. It is cleared before and after, so that this test
    // neither meets folders from others nor leaves its own behind.
    store.resetFoldersForTesting();
    VirtualFilesystem tree;
    FilesystemInfo record = newFilesystemInfo();
    // The record carries the tree's own uuid; that is how a failed parse can be matched to the
    // stored folder.
    record.uuid = tree.folderUuid();
    record.state = FileSystemState_Mounted;
    store.addFilesystem(record, false);
    // Created after the record has been added, so the one list change counted below belongs to the
    // parse.
    const test::CoreMessageRecorder gui;
    // On the wire this is one complete field: a tag for field 1, the length 5, and five bytes. It
    // is refused all the same, as it does not make up a manifest.
    EXPECT_TRUE(tree.parseManifest("\x0a\x05short").empty());
    FilesystemInfo after;
    ASSERT_TRUE(store.getFilesystem(record.uuid, after));
    EXPECT_EQ(after.state, FileSystemState_NotMounted);
    EXPECT_EQ(gui.count(CoreMessage::FilesystemListChanged), 1u);
    EXPECT_EQ(gui.lastFolders().at(record.uuid).state, FileSystemState_NotMounted);
    std::lock_guard lock(tree.treeLock());
    // A failed parse leaves the tree's identity alone: the header still has the uuid it had
    // before.
    EXPECT_EQ(tree.header().uuid, record.uuid);
    store.resetFoldersForTesting();
}

// A tree with one of each kind of entry, every field set, built and parsed back.
TEST(ManifestTest, BuildingWritesTheMappingAndParsingReadsItBack) {
    VirtualFilesystem tree;
    test::makeDirectories(tree, "/A/B");
    tree.getDirectoryEntries("/A/Empty");  // a key without a directory entry is not written
    // The returned pointers refer to the tree's own entries. The fields set through them below are
    // what buildManifest() writes, and the same pointers later serve as the expected values.
    const VFSEntryPtr file = tree.createEntry("/A/B/file", 0640, nullptr);
    const VFSEntryPtr link = tree.createEntry("/A/link", 0777, nullptr);
    const VFSEntryPtr other = tree.createEntry("/other", 0600, nullptr);
    {
        // Entries and header are changed under the tree lock, and the block releases it before the
        // manifest is built.
        std::lock_guard lock(tree.treeLock());
        FolderHeader& h = tree.header();
        h.ownerUUID = "owner";
        h.description = "Docs";
        h.commitNote = "note";
        h.originHostname = "host";
        h.originRegion = 4;
        h.version = 2;
        // Larger than 32 bits can hold, so the size and the total must be carried in 64 bits.
        file->size = 5000000000;
        file->mtime = (std::int64_t{1} << 32) + 77;  // only the low 32 bits are written
        file->ctime = 78;
        file->birthtime = 79;
        file->flags = 80;
        file->gen = 81;
        file->winflags = 82;
        file->platform = kWindowsAttributes;
        file->nimboraTime = 83;
        file->nlink = 3;
        file->keypair.blockId.fill(0x11);
        file->keypair.key.fill(0x22);
        file->keypair.region = 5;
        // The entry was created as a file and becomes a link here. It therefore does not count
        // towards the totals, which cover files only.
        link->type = kLinkEntry;
        link->symlinktarget = "../target";
        link->platform = 7;                // no attribute kind: not written, read back as the Unix kind
        link->keypair.blockId.fill(0x33);  // only files carry a keypair
        other->size = 100;
        other->platform = kBothAttributes;
    }
    const BuiltManifest built = tree.buildManifest();
    nds::Manifest m;
    ASSERT_TRUE(model::parseManifest(m, built.bytes));
    // 5000000000 for "file" plus 100 for "other". The link and the directories add nothing to
    // either total.
    EXPECT_EQ(built.totalSize, 5000000100u);
    EXPECT_EQ(built.totalFiles, 2u);
    EXPECT_EQ(m.totalsize(), built.totalSize);
    EXPECT_EQ(m.totalfiles(), built.totalFiles);
    EXPECT_EQ(built.uuid, tree.folderUuid());
    {
        std::lock_guard lock(tree.treeLock());
        const FolderHeader& h = tree.header();
        // Building also updates the tree's header: its totals, change id and times must equal
        // those in the message just written.
        EXPECT_EQ(h.totalSize, built.totalSize);
        EXPECT_EQ(h.totalFiles, built.totalFiles);
        EXPECT_EQ(m.changeid(), h.changeid);
        EXPECT_EQ(m.uuid(), h.uuid);
        EXPECT_EQ(m.owneruuid(), "owner");
        EXPECT_EQ(m.description(), "Docs");
        EXPECT_EQ(m.commitnote(), "note");
        EXPECT_EQ(m.originhostname(), "host");
        EXPECT_EQ(m.originuuid(), h.originUUID);
        EXPECT_EQ(m.originregion(), 4u);
        EXPECT_EQ(m.version(), 2u);
        EXPECT_EQ(m.createdttm(), h.createdttm);
        EXPECT_EQ(m.modifieddttm(), h.modifieddttm);
    }
    // Read after building, so it is an upper bound for the time written; the lower bound allows a
    // minute. The casts keep the comparison signed.
    const std::int64_t now = currentTimeMillis(true);
    EXPECT_LE(static_cast<std::int64_t>(m.nimboratime()), now);
    EXPECT_GT(static_cast<std::int64_t>(m.nimboratime()), now - 60000);

    // The entries as written.
    ASSERT_EQ(m.entries_size(), 2);
    // The order of entries is not assumed. With exactly two of them, testing the name of the first
    // is enough to find the wanted one, and the same is done for B and the link below.
    const nds::Manifest_ManifestEntry& a = m.entries(m.entries(0).name() == "A" ? 0 : 1);
    ASSERT_EQ(a.type(), nds::Manifest_EntryType_FOLDER);
    ASSERT_EQ(a.entries_size(), 2);
    const nds::Manifest_ManifestEntry& b = a.entries(a.entries(0).name() == "B" ? 0 : 1);
    const nds::Manifest_ManifestEntry& l = a.entries(a.entries(0).name() == "B" ? 1 : 0);
    ASSERT_EQ(b.entries_size(), 1);
    const nds::Manifest_ManifestEntry& f = b.entries(0);
    EXPECT_EQ(f.type(), nds::Manifest_EntryType_FILE);
    EXPECT_EQ(f.mtime(), 77u);
    EXPECT_EQ(f.platform(), nds::Manifest_FileAttributes_FA_WINDOWS);
    EXPECT_EQ(f.filemanifest().blockid(), std::string(32, '\x11'));
    EXPECT_EQ(f.filemanifest().region(), 5u);
    EXPECT_FALSE(f.has_symlinktarget());
    EXPECT_EQ(l.type(), nds::Manifest_EntryType_SYMLINK);
    EXPECT_EQ(l.symlinktarget(), "../target");
    // Presence is checked and not just the value, because an unset field would also read as its
    // default.
    EXPECT_FALSE(l.has_platform());
    EXPECT_FALSE(l.has_filemanifest());
    EXPECT_FALSE(a.has_filemanifest());

    // Read back: the same keys and entries.
    VirtualFilesystem parsed;
    const VFSDirectoryMap table = parsed.parseManifest(built.bytes);
    std::vector<std::string> keys;
    for (const auto& [key, names] : table) keys.push_back(key.spelling());
    std::sort(keys.begin(), keys.end());
    // "/A/Empty" is absent: it had a key in the tree but no directory entry, so nothing in the
    // message brings it back.
    EXPECT_EQ(keys, (std::vector<std::string>{"/", "/A", "/A/B"}));
    // A null pointer means the entry is fetched from the tree by its path. That covers a
    // directory, which makeDirectories() made without handing back a pointer.
    for (const auto& [path, original] : std::vector<std::pair<std::string, VFSEntryPtr>>{
             {"/A/B/file", file}, {"/other", other}, {"/A/B", nullptr}}) {
        SCOPED_TRACE(path);
        std::string dir, name;
        VirtualFilesystem::splitPath(path, dir, name);
        const VFSEntryPtr read = table.at(VfsKey(dir)).at(VfsKey(name));
        // Works on a copy, because the next line narrows mtime to the 32 bits that are written:
        // 4294967373 becomes 77. The tree's entry keeps its full value.
        const VFSEntryPtr expected = (original ? original : tree.getEntry(path))->copy();
        expected->mtime = static_cast<std::uint32_t>(expected->mtime);
        EXPECT_TRUE(*read == *expected);
        // Compared one by one as well, so the test does not rest on which fields operator== looks
        // at.
        EXPECT_EQ(read->type, expected->type);
        EXPECT_EQ(read->nlink, expected->nlink);
        EXPECT_EQ(read->gen, expected->gen);
        // The access time of an entry read from a manifest is taken from its modification time.
        EXPECT_EQ(read->atime, read->mtime);
        EXPECT_FALSE(read->blockMapLoaded);
    }
    const VFSEntryPtr readFile = table.at(VfsKey("/A/B")).at(VfsKey("file"));
    EXPECT_EQ(readFile->mtime, 77);
    const VFSEntryPtr readLink = table.at(VfsKey("/A")).at(VfsKey("link"));
    EXPECT_EQ(readLink->platform, kUnixAttributes);
    EXPECT_EQ(readLink->symlinktarget, "../target");
    EXPECT_EQ(readLink->keypair.blockId, HEHKeypair{}.blockId);
}

// Checks that `message`, the entries filed under the directory key `dir`, holds the tree's entries
// there in the order of its name map, each written as encodeManifestEntry writes it alone.
void expectEntriesAsTheTreeHolds(
    VirtualFilesystem& tree, const std::string& dir,
    const google::protobuf::RepeatedPtrField<nds::Manifest_ManifestEntry>& message) {
    std::vector<VFSEntryPtr> held;
    for (const auto& [name, entry] : tree.getDirectoryEntries(dir)) {
        // The root's own entry has an empty name and lies under "/" among its children. The
        // message has no entry for it, so it must not be counted here.
        if (entry && !entry->name.empty()) held.push_back(entry);
    }
    // Guards the indexing below. A fatal failure only leaves this call, so the recursion in the
    // callers goes on.
    ASSERT_EQ(static_cast<std::size_t>(message.size()), held.size()) << dir;
    for (int i = 0; i < message.size(); ++i) {
        const VFSEntry& entry = *held[static_cast<std::size_t>(i)];
        // A copy without its children, because encodeManifestEntry() gives an entry's bytes alone.
        // The children are checked by the recursion instead.
        nds::Manifest_ManifestEntry alone = message.Get(i);
        alone.clear_entries();
        EXPECT_EQ(model::serializeMessage(alone), encodeManifestEntry(entry)) << dir << " " << entry.name;
        // The root key already ends in a slash: "/" and "A" give "/A", while "/A" and "B" need one
        // in between to give "/A/B".
        const std::string key = dir == "/" ? dir + entry.name : dir + "/" + entry.name;
        if (entry.type == kDirectoryEntry) {
            expectEntriesAsTheTreeHolds(tree, key, message.Get(i).entries());
        } else {
            EXPECT_EQ(message.Get(i).entries_size(), 0) << key;
        }
    }
}

TEST(ManifestTest, BuiltBytesAreTheMessageLibrarysForTheTreesEntries) {
    // Taken before the first build, so it is a lower bound for the time in every manifest built
    // below.
    const std::int64_t now = currentTimeMillis(true);
    const struct {
        const char* name;
        // A plain function pointer suffices as the lambdas capture nothing. Each one fills a new,
        // empty tree.
        void (*fill)(VirtualFilesystem&);
    } cases[] = {
        {"empty", [](VirtualFilesystem&) {}},
        {"files with the widest numbers",
         [](VirtualFilesystem& tree) {
             const VFSEntryPtr file = tree.createEntry("/big", 0644, nullptr);
             const VFSEntryPtr grown = tree.createEntry("/grown", 0600, nullptr);
             std::lock_guard lock(tree.treeLock());
             // All bits set gives the longest encoding of each number. A length worked out too
             // small for such values would damage the bytes that follow.
             file->size = ~std::uint64_t{0};
             file->mtime = -1;
             file->ctime = std::int64_t{1} << 40;
             file->birthtime = 0;
             file->nimboraTime = ~std::uint64_t{0};
             file->flags = file->gen = file->winflags = file->nlink = ~std::uint32_t{0};
             file->permissions = 0xffff;
             file->keypair.blockId.fill(0xff);
             file->keypair.key.fill(0x80);
             file->keypair.region = 0xff;
             file->platform = kBothAttributes;
             // The size is 1572864 but listedSize is 524288. The bytes in the built manifest must
             // treat this difference just as encodeManifestEntry() does.
             grown->size = 3 * 524288;
             grown->listedSize = 524288;
             grown->platform = -1;  // no attribute kind: not written
         }},
        {"nested folders, links and names",
         [](VirtualFilesystem& tree) {
             test::makeDirectories(tree, "/A/B/C");
             tree.getDirectoryEntries("/A/Empty");
             // Enough entries to push the length of B past 127, so its length prefix takes more
             // than one byte, and so do those of the folders around it.
             for (int i = 0; i < 150; ++i) tree.createEntry("/A/B/f" + std::to_string(i), 0644, nullptr);
             const VFSEntryPtr link = tree.createEntry("/A/link", 0777, nullptr);
             // A name with characters outside ASCII, where the byte count is larger than the
             // number of characters. Its parent uuid is cleared below.
             const VFSEntryPtr orphan = tree.createEntry("/caf\u00e9 \u5199\u771f", 0644, nullptr);
             const VFSEntryPtr longName = tree.createEntry("/" + std::string(255, 'n'), 0644, nullptr);
             std::lock_guard lock(tree.treeLock());
             link->type = kLinkEntry;
             link->symlinktarget = std::string(70000, 't');  // more than the room made at first
             orphan->parentUUID.clear();
             longName->winflags = 0x20;
             // Dated now, so it is recent enough to be written and the manifest has a deletion
             // list as well as entries.
             tree.uuidSync().recordDeletion("gone", static_cast<std::uint64_t>(currentTimeMillis(true)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualFilesystem tree;
        c.fill(tree);
        const BuiltManifest built = tree.buildManifest();
        nds::Manifest m;
        ASSERT_TRUE(model::parseManifest(m, built.bytes));
        // The library writes a message one way only: the same bytes again.
        EXPECT_EQ(model::serializeMessage(m), built.bytes);
        EXPECT_GE(m.nimboratime(), static_cast<std::uint64_t>(now));
        expectEntriesAsTheTreeHolds(tree, "/", m.entries());
    }
}

TEST(ManifestTest, BuildingTwiceDiffersInTheChangeIdAndTimeOnly) {
    VirtualFilesystem tree;
    test::makeDirectories(tree, "/A");
    tree.createEntry("/A/file", 0644, nullptr);
    nds::Manifest first, second;
    ASSERT_TRUE(model::parseManifest(first, tree.buildManifest().bytes));
    ASSERT_TRUE(model::parseManifest(second, tree.buildManifest().bytes));
    // Every build gets a change id of its own, even when nothing in the tree has changed.
    EXPECT_NE(first.changeid(), second.changeid());
    // With the two fields that may differ removed, the rest must match byte for byte, including
    // the order of the entries.
    for (nds::Manifest* m : {&first, &second}) {
        m->clear_changeid();
        m->clear_nimboratime();
    }
    EXPECT_EQ(model::serializeMessage(first), model::serializeMessage(second));

    VirtualFilesystem empty;
    nds::Manifest none;
    ASSERT_TRUE(model::parseManifest(none, empty.buildManifest().bytes));
    EXPECT_EQ(none.entries_size(), 0);
    // Both are unsigned, so a sum of zero stands for two zeros.
    EXPECT_EQ(none.totalsize() + none.totalfiles(), 0u);
    // The length of a uuid in its usual text form with hyphens. An empty tree gets a change id
    // too.
    EXPECT_EQ(none.changeid().size(), 36u);
    EXPECT_EQ(describe(VirtualFilesystem().parseManifest(empty.buildManifest().bytes)),
              std::vector<std::string>{"/||d|777|0"});
}

TEST(ManifestTest, OnlyRecentDeletionsAreWritten) {
    VirtualFilesystem tree;
    const std::int64_t now = currentTimeMillis(true);
    tree.uuidSync().recordDeletion("gone-6-days", static_cast<std::uint64_t>(now - 6 * kDay));
    // One millisecond past the 7 days. Time that passes before the build can only make it older,
    // so the outcome does not depend on timing.
    tree.uuidSync().recordDeletion("gone-7-days-1-ms", static_cast<std::uint64_t>(now - 7 * kDay - 1));
    nds::Manifest m;
    ASSERT_TRUE(model::parseManifest(m, tree.buildManifest().bytes));
    ASSERT_EQ(m.deletelist_size(), 1);
    EXPECT_EQ(m.deletelist(0).uuid(), "gone-6-days");
    // The time of the deletion is written unchanged, not replaced by the time of the build.
    EXPECT_EQ(m.deletelist(0).timestamp(), static_cast<std::uint64_t>(now - 6 * kDay));
}

// A chain of `folders` nested directories, optionally with a file in the deepest.
void buildChain(VirtualFilesystem& tree, int folders, bool file) {
    std::string path;
    // Three folders give "/d1/d2/d3". The number in each name tells its depth, which the test uses
    // to find where the manifest was cut.
    for (int level = 1; level <= folders; ++level) path += "/d" + std::to_string(level);
    test::makeDirectories(tree, path);
    if (file) tree.createEntry(path + "/file", 0644, nullptr);
}

TEST(ManifestTest, TheDeepestReadableTreeGoesRoundAndWhatLiesDeeperIsLeftOutAndReportedOnce) {
    // The cases are built around the parser's own nesting limit, so they follow it if it changes.
    const int limit = model::kManifestLimits.recursionDepth;
    const struct {
        int folders;
        bool file;
        bool fits;
        // A chain of n folders that fits gives n + 1 keys, as the root has one too. Beyond the
        // limit the count stays at limit + 1: the deeper folders are not in the manifest.
        std::size_t keys;  // read back
        // A file needs one level for itself and one for its keypair. Below limit - 2 folders it
        // fits; below limit - 1 its keypair would be one level too deep, so the file is left out
        // and not counted.
        std::uint64_t files;
    } cases[] = {
        {limit, false, true, static_cast<std::size_t>(limit) + 1, 0},
        {limit - 2, true, true, static_cast<std::size_t>(limit) - 1, 1},  // the file's keypair is level 64
        {limit + 1, false, false, static_cast<std::size_t>(limit) + 1, 0},
        {limit - 1, true, false, static_cast<std::size_t>(limit), 0},
        {limit + 6, true, false, static_cast<std::size_t>(limit) + 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.folders) + (c.file ? " and a file" : ""));
        // A new recorder for each case starts the count of reports at zero.
        test::CoreMessageRecorder messages;
        VirtualFilesystem tree;
        buildChain(tree, c.folders, c.file);
        // Built twice, as a folder is again and again: reported once.
        const BuiltManifest built = tree.buildManifest();
        // The change id and time differ between the builds, so only the sizes are compared. A
        // second build must leave out the same part as the first.
        EXPECT_EQ(tree.buildManifest().bytes.size(), built.bytes.size());
        VirtualFilesystem parsed;
        const VFSDirectoryMap table = parsed.parseManifest(built.bytes);
        EXPECT_EQ(table.size(), c.keys);
        EXPECT_EQ(built.totalFiles, c.files);
        // Checked after both builds, so it also shows that the second did not report again. Being
        // fatal, it ensures that the search below finds exactly one delivery.
        ASSERT_EQ(messages.count(CoreMessage::FolderTooDeep), c.fits ? 0u : 1u);
        if (c.fits) continue;
        CoreMessageArguments arguments;
        for (const auto& delivery : messages.deliveries()) {
            if (delivery.message == CoreMessage::FolderTooDeep) arguments = delivery.arguments;
        }
        EXPECT_EQ(arguments.at("uuid"), tree.folderUuid());
        const std::string& message = arguments.at("message");
        // The path in the report ends at the topmost thing left out. With limit + 6 folders that
        // is folder limit + 1, not the file far below it; with limit - 1 folders it is the file.
        const std::string deepest = c.folders > limit ? "/d" + std::to_string(limit + 1) : "/file";
        EXPECT_NE(message.find("/d1/d2/d3/"), std::string::npos) << message;
        // The closing quote is part of the search, so the path has to end there and not go on to
        // something deeper.
        EXPECT_NE(message.find(deepest + "\""), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace nimbora
