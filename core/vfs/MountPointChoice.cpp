/*
 * Decides whether a folder can be presented at a given local path, and turns a folder's
 * description into a name usable for such a path. A mount walks its candidate paths, many of them
 * built from these names, and tests each in turn until one is taken. It holds the shared lock from
 * the first test until the chosen path is recorded as mounted, so that two folders mounting at
 * once cannot settle on the same one.
 */
#include "core/vfs/MountPointChoice.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/DriveHooks.h"
#include "core/vfs/EntryName.h"

namespace nimbora {
namespace {

constexpr char kNameReplacement = '_';

}  // namespace

std::recursive_mutex& mountPointLock() {
    static auto* const lock = new std::recursive_mutex();  // never destroyed: mounts may run at exit
    return *lock;
}

// An existing folder is taken as it is, whether or not it is empty. With `mayCreate` false nothing
// is created, and an absent path gives kMissingRoot, which ends the mount instead of moving it on
// to the next candidate.
MountPointCheck testMountPoint(const std::string& candidate, bool mayCreate) {
    MountPointCheck check;
    try {
        const std::filesystem::path path = toWidePath(candidate);
        if (candidate.empty() || candidate.front() == ':' || !path.is_absolute()) {
            check.test = MountPointTest::kUnusable;
            check.reason = "\"" + candidate + "\" is no absolute path";
            return check;
        }
        if (SafeSingleton<ConfigStore>::instance()->isPathMounted(candidate)) {
            check.reason = "another folder is mounted there";
            return check;
        }
        // A dead mount left by a killed process is taken down, and the path used again.
        if (!clearDeadMount(candidate, check.reason)) return check;
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            check.test = MountPointTest::kTaken;
            return check;
        }
        if (!mayCreate) {
            // Anything in the way (a file, a dangling link) is no missing folder.
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
                check.test = MountPointTest::kMissingRoot;
                check.reason = "the folder is missing";
                return check;
            }
            check.reason = "something other than a folder is there";
            return check;
        }
        // Creates missing parents too, and replaces the error left by the is_directory query
        // above.
        std::filesystem::create_directories(path, error);
        if (!error) {
            check.test = MountPointTest::kTaken;
            return check;
        }
        check.reason = "the folder cannot be created: " + error.message();
    } catch (const std::exception& error) {
        check.reason = std::string("the path cannot be used: ") + error.what();
    }
    logError(LogCategory::Drive) << "The mount point \"" << escapedForLog(candidate)
                                 << "\": " << check.reason;
    return check;
}

// Works on UTF-8: a malformed sequence, a NUL or a slash of either kind becomes one underscore, so
// "a/b" with number 2 gives "a_b (2)".
std::string localFolderName(std::string_view description, int number) {
    std::string name;
    name.reserve(description.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(description.data());
    const auto length = static_cast<std::int32_t>(description.size());
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t start = at;
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c < 0 || c == 0 || c == '/' || c == '\\') {
            name += kNameReplacement;
        } else {
            name.append(
                description.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
        }
    }
    // "." becomes "_" and ".." becomes "__"; neither may stand as a folder's name.
    if (name.empty() || name == "." || name == "..")
        name.assign(std::max<std::size_t>(name.size(), 1), kNameReplacement);

    const std::string suffix = number > 0 ? " (" + std::to_string(number) + ")" : std::string();
    // The limit counts bytes, and the name is cut rather than the suffix, so numbered candidates
    // of a long description stay distinct.
    const std::size_t room = NAME_MAX - suffix.size();
    if (name.size() > room) {
        std::size_t cut = room;
        // Back to the first byte of the character the limit falls in.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name + suffix;
}

}  // namespace nimbora
