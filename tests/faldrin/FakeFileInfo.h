// A stand-in for the file manager's view of one selected item: a NautilusFileInfo that answers
// from a URI and a folder flag given at creation, as the file manager answers from its cache.
#pragma once

#include <nautilus-extension.h>

#include <string>

namespace nimbora::faldrin::test {

// A new item (the caller owns the reference) at `uri`; `directory` tells whether it is a folder.
NautilusFileInfo* newFakeFileInfo(const std::string& uri, bool directory);

// The "file" URI of a local path (any bytes; escaped as the file manager escapes them).
std::string localUri(const std::string& path);

}  // namespace nimbora::faldrin::test
