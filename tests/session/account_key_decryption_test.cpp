/*
 * Checks that one decryption call opens a record sealed under either the data key or the folder
 * key text, and that the folder key alone is enough when no account is signed in.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/blockstore/RecordEncryption.h"
#include "core/session/AccountKeyDecryption.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora {
namespace {

TEST(AccountKeyDecryptionTest, TriesTheDataKeyThenTheFallbackKeyText) {
    const std::string dataKey(32, '\x5a');
    const std::string folderKey = "folder key text";
    const std::string record =
        "a folder update record that is long enough to be compressed, " + std::string(200, 'r');
    const std::string underDataKey = encryptString(dataKey, record, kRecordCompress);
    const std::string underFolderKey = encryptString(folderKey, record, kRecordCompress);

    EXPECT_EQ(decryptWithDataKey(dataKey, folderKey, underDataKey), record);
    EXPECT_EQ(decryptWithDataKey(dataKey, folderKey, underFolderKey), record);
    // The data key fails first, then the wrong fallback: the caller gets an empty string and no
    // exception.
    EXPECT_EQ(decryptWithDataKey(dataKey, "another key", underFolderKey), "");
}

TEST(AccountKeyDecryptionTest, FallsBackWhenNoAccountIsSignedIn) {
    const std::string record = "manifest bytes";
    // No fixture signs anyone in here, so only the folder key passed in can open the record.
    EXPECT_EQ(decryptWithAccountKey("folder key", encryptString("folder key", record, kRecordCompress)),
              record);
}

}  // namespace
}  // namespace nimbora
