// bcrypt under the build's fixed setting and the wrapping of the data key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/BuildSettings.h"
#include "core/runtime/Hex.h"
#include "core/session/AccountSecrets.h"

namespace nimbora {
namespace {

using ::testing::SizeIs;
using ::testing::StartsWith;

TEST(AccountSecretsTest, BcryptIsTheFixedSettingAndA31CharacterHashAlwaysTheSame) {
    const std::string hash = bcryptWithFixedSalt(
        "password"
        "0b6f7a2e-0000-4000-8000-000000000001");
    EXPECT_THAT(hash, SizeIs(60));
    EXPECT_THAT(hash, StartsWith(std::string(settings::kBcryptSetting)));
    EXPECT_EQ(bcryptWithFixedSalt("password"
                                  "0b6f7a2e-0000-4000-8000-000000000001"),
              hash);
    EXPECT_NE(bcryptWithFixedSalt("Password"
                                  "0b6f7a2e-0000-4000-8000-000000000001"),
              hash);
}

TEST(AccountSecretsTest, BcryptReadsOnly72Bytes) {
    // A challenge response: the 64-digit secret and the nonce, of which 8 characters count.
    const std::string secret = secretVerifier("password hash");
    ASSERT_THAT(secret, SizeIs(64));
    EXPECT_EQ(bcryptWithFixedSalt(secret + "0123456789abcdef"),
              bcryptWithFixedSalt(secret + "01234567ffffffff"));
    EXPECT_NE(bcryptWithFixedSalt(secret + "0123456789abcdef"),
              bcryptWithFixedSalt(secret + "0123456f89abcdef"));
}

TEST(AccountSecretsTest, AWrappedKeyIs96HexDigitsThatUnwrapOnlyUnderItsKeyText) {
    const std::string dataKey(32, '\x5a');
    const std::string wrapped = wrapDataKey("V1 text", dataKey);
    ASSERT_THAT(wrapped, SizeIs(kWrappedDataKeyHexDigits));
    EXPECT_EQ(unwrapDataKey(wrapped, "V1 text", true), dataKey);
    EXPECT_EQ(unwrapDataKey(wrapped, "V2 text", true), std::nullopt);
    EXPECT_EQ(unwrapDataKey(wrapped.substr(0, 94), "V1 text", true), std::nullopt);
    // 33 bytes also fill 48 after padding, but are no data key.
    EXPECT_EQ(unwrapDataKey(wrapDataKey("V1 text", std::string(33, 'k')), "V1 text", true), std::nullopt);

    // Without hashing, the key text is the AES key in hex.
    const std::string rawKey(32, '\x11');
    const std::string unhashed = hexEncodeString(encryptString(rawKey, dataKey, kRecordRaw, false));
    EXPECT_EQ(unwrapDataKey(unhashed, hexEncodeString(rawKey), false), dataKey);
    EXPECT_EQ(unwrapDataKey(unhashed, "not hex of 32 bytes", false), std::nullopt);
}

}  // namespace
}  // namespace nimbora
