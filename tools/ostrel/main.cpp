// The driver tool: reports the system's FUSE support that the kit needs and, run as root with
// "i", fixes what it can (DriverTool.h).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/ostrel/BuildStamp.h"
#include "tools/ostrel/DriverTool.h"
#include "tools/ostrel/FactReader.h"
#include "tools/ostrel/RootFolder.h"
#include "tools/ostrel/SystemActions.h"

int main(int argc, char** argv) {
    using namespace nimbora::ostrel;
    const std::vector<std::string> arguments(argv, argv + argc);
    // Lines keep their order where both streams go to one place.
    std::cout << std::unitbuf;

    const RootFolder root("/");
    SystemActions actions(root);
    DriverToolSetup setup;
    setup.buildStamp = kBuildStamp;
    setup.leastLibrary = versionFromTriple(NIMBORA_OSTREL_LEAST_LIBFUSE).value_or(CVersionInfo{});
    setup.asRoot = ::geteuid() == 0;
    setup.readFacts = [&root] { return readDriverFacts(root, NIMBORA_OSTREL_MULTIARCH); };
    setup.actions = &actions;
    setup.out = &std::cout;
    setup.err = &std::cerr;
    return runDriverTool(arguments, setup);
}
