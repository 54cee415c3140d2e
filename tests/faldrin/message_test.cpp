/*
 * Pins down the text that one menu command puts on the channel. A command word and a folder path
 * go into faldrinMessage, whose result must equal the frame built by the test receiver's helper,
 * or be nullopt when the word or the path is refused. The tests share no state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/faldrin/FaldrinCommands.h"
#include "platform/faldrin/FaldrinMessage.h"
#include "tests/faldrin/ChannelReceiver.h"

namespace nimbora::faldrin {
namespace {

TEST(FaldrinMessageTest, CarriesTheWordATabAndThePathWhole) {
    const std::string longest = "/" + std::string(longestCarriedPath() - 1, 'd');
    for (const std::string& path :
         {std::string("/home/u/Photos"), std::string("/media/u/STICK"),
          std::string("/home/u/caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"), "/" + std::string(299, 'x'), longest,
          std::string("/home/u/100% \"done\" \\ $x")}) {
        for (const FaldrinCommand& command : kFaldrinCommands) {
            SCOPED_TRACE(std::string(command.word) + " " + path.substr(0, 40));
            EXPECT_EQ(faldrinMessage(command.word, path),
                      test::framedMessage(std::string(command.word), path));
        }
    }
}

TEST(FaldrinMessageTest, RefusesWhatWouldArriveNamingAnotherFolder) {
    // The zero-byte row passes its length, 11, because a plain literal would end the string at the
    // zero. The bytes 0xc0 0xaf would decode to 0x2f, a slash, so accepting them would allow a
    // second spelling of the separator.
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"empty", ""},
        {"relative", "Photos"},
        {"a tab", "/home/u/a\tb"},
        {"a zero byte", std::string("/home/u/a\0b", 11)},
        {"byte 0xff", "/home/u/a\xff"},
        {"a lone continuation byte", "/home/u/a\x80"},
        {"a cut sequence at the end", "/home/u/caf\xc3"},
        {"an overlong slash", "/home/u/\xc0\xaf"},
        {"an overlong three-byte form", "/home/u/\xe0\x80\xaf"},
        {"a surrogate", "/home/u/\xed\xa0\x80"},
        {"past U+10FFFF", "/home/u/\xf4\x90\x80\x80"},
        {"one byte too long", "/" + std::string(longestCarriedPath(), 'd')},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        EXPECT_FALSE(isCarriablePath(item.path));
        EXPECT_EQ(faldrinMessage("-sync", item.path), std::nullopt);
    }
    // U+1F325 and U+10FFFF, the last code point; the row with 0xf4 0x90 above is the first value
    // past it.
    EXPECT_TRUE(isValidUtf8("\xf0\x9f\x8c\xa5 \xf4\x8f\xbf\xbf"));  // four-byte forms up to U+10FFFF
}

TEST(FaldrinMessageTest, SendsOnlyTheMenusWords) {
    for (const char* word : {"", "-cloudifyThis", "-openWindow", "-externalDrive", "-SYNC", "sync"})
        EXPECT_EQ(faldrinMessage(word, "/home/u"), std::nullopt) << word;
}

}  // namespace
}  // namespace nimbora::faldrin
