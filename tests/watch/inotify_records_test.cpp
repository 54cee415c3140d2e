/*
 * Feeds parseRecords hand-built byte strings laid out like inotify reads and checks the names it
 * extracts and whether it found the input whole. Damaged input must give false yet keep the
 * complete records before the damage. The helpers build the bytes, and the cases cut or combine
 * them so that a declared length can disagree with what follows.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/watch/InotifyRecords.h"

namespace nimbora::inotify {
namespace {

// A record's header declaring a name of `len` bytes.
std::string header(int wd, std::uint32_t mask, std::uint32_t len) {
    inotify_event event{};
    event.wd = wd;
    event.mask = mask;
    event.len = len;
    return std::string(reinterpret_cast<const char*>(&event), sizeof event);
}

// A record as the kernel writes it: the header, then `len` bytes of name padded with NULs.
std::string record(int wd, std::uint32_t mask, const std::string& name, std::uint32_t len) {
    // A name of exactly `len` bytes gets no NUL, so the parser must stop at the length.
    std::string padded = name.substr(0, len);
    padded.resize(len, '\0');
    return header(wd, mask, len) + padded;
}

TEST(InotifyRecords, EveryRecordIsCheckedAgainstTheBytesRead) {
    const std::string first = record(1, IN_CREATE, "a.txt", 16);
    const std::string self = record(2, IN_DELETE_SELF, "", 0);
    struct Case {
        const char* what;
        std::string bytes;
        bool whole;
        std::vector<std::string> names;
    };
    // A header takes 16 bytes. The "b" record has 32, so cutting it to 20 leaves 4 of its 16 name
    // bytes. 0xFFFFFFF0 plus 16 wraps to 0 in 32 bits, so a bounds check added up in that width
    // would let it pass.
    const Case cases[] = {
        {"two records", first + self, true, {"a.txt", ""}},
        {"a name that fills its length without a NUL",
         record(1, IN_CREATE, "0123456789abcdef", 16),
         true,
         {"0123456789abcdef"}},
        {"a header cut short", first + self.substr(0, 10), false, {"a.txt"}},
        {"a length past the end", first + record(3, IN_MODIFY, "b", 16).substr(0, 20), false, {"a.txt"}},
        {"a length far past the end", header(4, IN_MODIFY, 0xFFFFFFF0u) + "x", false, {}},
        {"nothing", "", true, {}},
    };
    for (const Case& c : cases) {
        std::vector<Record> records;
        EXPECT_EQ(parseRecords(c.bytes, records), c.whole) << c.what;
        std::vector<std::string> names;
        for (const Record& r : records) names.emplace_back(r.name);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

}  // namespace
}  // namespace nimbora::inotify
