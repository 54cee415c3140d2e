// The file search over one folder's tree: what it finds and of what kind each hit is.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/vfs/VirtualFilesystem.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace {

TEST(SearchTest, WordsMatchKeysAndNamesWithoutCase) {
    VirtualFilesystem tree;
    tree.setMountPoint("/home/u/Nimbora/Folder");
    test::makeDirectories(tree, "/Photos/2012");
    tree.createEntry("/Photos/2012/AB.jpg", 0644, nullptr);
    tree.createEntry("/Photos/._foo", 0644, nullptr);
    tree.createEntry("/readme-b-a.TXT", 0644, nullptr);
    tree.createEntry("/other.txt", 0644, nullptr);
    tree.getDirectoryEntries("/Empty/Listed");  // a listing makes the key, with no entry for it

    const std::string m = "/home/u/Nimbora/Folder";
    const std::string dir = " (folder)";
    const struct {
        const char* query;
        std::vector<std::string> found;
    } cases[] = {
        {"a,,b", {m + "/Photos/2012/AB.jpg", m + "/readme-b-a.TXT"}},
        {"B A", {m + "/Photos/2012/AB.jpg", m + "/readme-b-a.TXT"}},
        {" , ,",
         {m + "/" + dir, m + "/Photos" + dir, m + "/Photos" + dir, m + "/Photos/2012" + dir,
          m + "/Photos/2012" + dir, m + "/Photos/2012/AB.jpg", m + "/readme-b-a.TXT", m + "/other.txt",
          m + "/Empty/Listed" + dir}},
        {"foo", {}},
        {"listed", {m + "/Empty/Listed" + dir}},
        {"2012", {m + "/Photos/2012" + dir, m + "/Photos/2012" + dir}},  // a key and its parent's entry
        {"photos 2012", {m + "/Photos/2012" + dir}},  // a key by its whole path, an entry by its name
        {"txt,other", {m + "/other.txt"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        for (const SearchMatch& match : tree.search(c.query))
            found.push_back(match.path + (match.folder ? dir : ""));
        std::vector<std::string> expected = c.found;
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << "query \"" << c.query << "\"";
    }
    EXPECT_TRUE(VirtualFilesystem().search("").empty());
}

}  // namespace
}  // namespace nimbora
