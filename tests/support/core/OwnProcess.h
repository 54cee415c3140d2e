// Tests that end something for good in their process (the core stop, a queue shut down).
#pragma once

namespace nimbora::test {

// In the test program's own process: runs the current test again, alone, in a child process,
// passes its output on, fails the test unless the child passed, and answers false (the test then
// returns). In that child: answers true, and the test goes on there.
bool runsInOwnProcess();

}  // namespace nimbora::test
