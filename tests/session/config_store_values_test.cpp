// The configuration store's map of text values, the client instance id and the sync host.
#include <gtest/gtest.h>

#include <string>

#include "core/runtime/SafeSingleton.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ConfigStore.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora {
namespace {

// The same process-wide object on each call, so a value one test leaves behind is still there for
// the next.
ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

TEST(ConfigStoreValuesTest, ValuesAreSetReplacedReadAndRemovedByKey) {
    EXPECT_EQ(store().getValue("values test key"), "");
    store().removeValue("values test key");  // absent: nothing happens
    store().setValue("values test key", "first");
    // Differs from the first key in case only; if keys were matched without regard to case, this
    // would overwrite "first".
    store().setValue("Values Test Key", "other case");
    EXPECT_EQ(store().getValue("values test key"), "first");
    store().setValue("values test key", "second");
    EXPECT_EQ(store().getValue("values test key"), "second");
    store().removeValue("values test key");
    EXPECT_EQ(store().getValue("values test key"), "");
    EXPECT_EQ(store().getValue("Values Test Key"), "other case");
    // Removed as well, since the store outlives this test.
    store().removeValue("Values Test Key");
}

TEST(ConfigStoreValuesTest, TheClientInstanceIdIsOneUuidForTheProcess) {
    const std::string id = store().getClientInstanceId();
    // The text form of a UUID: 32 hex digits and four hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(store().getClientInstanceId(), id);
}

TEST(ConfigStoreValuesTest, TheSyncHostIsTheCurrentOne) {
    EXPECT_EQ(store().getSyncHost(), syncHost());
}

}  // namespace
}  // namespace nimbora
