// Fact records and fixture roots for the driver tool's tests.
#pragma once

#include <filesystem>
#include <string>

#include "tools/ostrel/DriverFacts.h"

namespace nimbora::test {

// Facts of a system where every requirement holds, with libfuse `libfuse` ("3.14.0").
ostrel::DriverFacts healthyFacts(const std::string& libfuse = "3.14.0");

// Lays out a system under `root` where every requirement holds but the device, which only root
// can make (see makeFuseDevice), and the mounter's owner, which is the test's user: the kernel
// "6.1.0-test" with fuse loaded and its module folder, usr/bin/fusermount3 (04755), lib as a link
// to usr/lib with x86_64-linux-gnu/libfuse3.so.3 -> libfuse3.so.3.14.0, and an etc/fuse.conf.
void layOutHealthyRoot(const std::filesystem::path& root);

// Creates the character device `major`:`minor` at `path` with exactly `mode`; false when this
// process may not (only root may).
bool makeCharacterDevice(const std::filesystem::path& path, unsigned major, unsigned minor, unsigned mode);

}  // namespace nimbora::test
