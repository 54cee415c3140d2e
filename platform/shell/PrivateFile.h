// Reading a small file that only its owner may use (a stored login, a demo account's secrets):
// the file is opened without following a symbolic link and checked on the open descriptor, so
// what is checked is what is read. No Qt.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace nimbora {

enum class PrivateFileRead {
    Read,        // `text` holds the content
    Missing,     // no file there
    NotRegular,  // a symbolic link, folder or other non-regular file
    NotPrivate,  // another user's, or its group or others may use it
    TooLarge,    // more than `maxBytes`
    Failed,      // cannot be opened or read; `error` holds errno
};

// Reads `path` when it is a regular file of this (effective) user without any group or other
// rights, of at most `maxBytes` bytes.
PrivateFileRead readPrivateFile(const std::filesystem::path& path, std::size_t maxBytes, std::string& text,
                                int& error);

}  // namespace nimbora
