/*
 * Compares the plain, salted and incremental SHA-256 helpers with known digests and with each
 * other. The known digests anchor the plain functions, and the salted ones are then checked
 * against the plain digest of data plus salt, so most expectations hold for whatever salt the
 * build uses.
 */
#include "core/runtime/Sha256.h"

#include <gtest/gtest.h>

#include "core/runtime/BuildSettings.h"
#include "core/runtime/Hex.h"

namespace nimbora {
namespace {

constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, DigestsMatchPublishedValues) {
    const std::string empty = sha256Binary("");
    ASSERT_EQ(empty.size(), kSha256Size);
    EXPECT_EQ(hexEncodeString(empty), kEmptyDigest);
    EXPECT_EQ(hexEncode(sha256Digest(std::string_view("abc"))), kAbcDigest);
    // 448-bit message of the published test vectors.
    EXPECT_EQ(hexEncodeString(sha256Binary("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, EmbeddedNulsAreHashedOnlyWithAnExplicitLength) {
    const std::string withNul("ab\0cd", 5);
    EXPECT_NE(sha256Binary(withNul), sha256Binary("ab"));
    // A C text is measured up to its terminator.
    EXPECT_EQ(sha256Binary(withNul.c_str()), sha256Binary("ab"));
    // The span carries the length 5, so the bytes after the NUL are hashed, as they are for the
    // std::string.
    EXPECT_EQ(hexEncode(sha256Digest(std::span(reinterpret_cast<const std::uint8_t*>(withNul.data()), 5))),
              hexEncodeString(sha256Binary(withNul)));
}

TEST(Sha256, WritesIntoTheCallersBuffer) {
    std::array<std::uint8_t, kSha256Size> out{};
    const std::uint8_t data[] = {'a', 'b', 'c'};
    // The array's fixed size gives the callee exactly the room a digest needs.
    sha256Digest(data, out);
    EXPECT_EQ(hexEncode(out), kAbcDigest);
}

TEST(Sha256, SaltedDigestIsTheDigestOfDataFollowedBySalt) {
    const std::string salt(settings::kHashSalt);
    // Empty data leaves the salt alone as the message, so the result is not the digest of an empty
    // text.
    EXPECT_EQ(saltedSha256Hex(""), hexEncodeString(sha256Binary(salt)));
    EXPECT_EQ(saltedSha256Hex("abc"), hexEncodeString(sha256Binary("abc" + salt)));

    // Computed independently (sha256sum) for the default salt.
    if (salt == "q7Rv2LmX9tKc4Wd8Zp1Hs6Nf3B") {
        EXPECT_EQ(saltedSha256Hex("user@example.com"),
                  "20558afc575353f3e6e6b4971317748f88251b6f3e2f5165842f25b56c804a15");
    }

    // Starts non-empty to show that the output is overwritten, not appended to: 32 digest bytes
    // give exactly 64 lower-case hex digits.
    std::string out = "replaced";
    saltedSha256Hex("abc", out);
    EXPECT_EQ(out, saltedSha256Hex("abc"));
    EXPECT_EQ(out.size(), 64u);
    EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Sha256, IncrementalHasherMatchesOneShotAndFreezesAfterDigest) {
    SaltedSha256Hasher hasher;
    // Feeding "a" and then the bytes "bc" must equal hashing "abc" in one go; the salt comes in
    // only after the last piece.
    hasher.update("a");
    const std::uint8_t bc[] = {'b', 'c'};
    hasher.update(bc);
    const std::string digest = hasher.hexDigest();
    EXPECT_EQ(digest, saltedSha256Hex("abc"));
    // The first hexDigest() ends the input, so this update has no effect and the digest can be
    // read again unchanged.
    hasher.update("more");
    EXPECT_EQ(hasher.hexDigest(), digest);

    SaltedSha256Hasher empty;
    EXPECT_EQ(empty.hexDigest(), saltedSha256Hex(""));
}

}  // namespace
}  // namespace nimbora
