// What the cloudify engine's tests share: a temporary folder the ignored-path filter does not
// leave out, and the end of the engine's workers before the process's statics go.
#pragma once

#include <filesystem>

namespace nimbora::test {

// A folder outside every system folder the ignored-path filter knows (/tmp and /var included):
// the build tree, or the home folder when the build tree lies in one of those. Temporary folders
// of the tests are made in it (TMPDIR points there from the start of main).
std::filesystem::path cloudifyTestBase();

// Ends the core as its stop does, for the workers of the engine and of the block transfers:
// shuts the registry and every worker group down, cuts sleeps short and waits (a minute at
// most) until no worker runs. After it nothing of the core can be used in the process.
void stopEngineWorkers();

}  // namespace nimbora::test
