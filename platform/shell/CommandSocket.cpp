/*
 * Works out the command socket's path from environment variables alone, and makes the socket's
 * folder on disk as a separate step. commandSocketPath touches no file, and the empty path it
 * gives when nothing usable is set is refused by prepareCommandSocketFolder, because it holds no
 * slash. Failures of the folder step are told as text through `problem`, which may be null.
 */
#include "platform/shell/CommandSocket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files/SystemError.h"

namespace nimbora {
namespace {

// The variable's value when it is an absolute path, without trailing slashes; else empty.
std::string absolutePathVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    std::string path(value);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A bare "/" counts as unset, so the caller goes on to its next choice.
    return path == "/" ? std::string() : path;
}

bool failed(std::string* problem, std::string text) {
    if (problem != nullptr) *problem = std::move(text);
    return false;
}

}  // namespace

std::string commandSocketPath() {
    if (const std::string runtime = absolutePathVariable("XDG_RUNTIME_DIR"); !runtime.empty())
        return runtime + "/nimbora/command";
    std::string cache = absolutePathVariable("XDG_CACHE_HOME");
    if (cache.empty()) {
        const std::string home = absolutePathVariable("HOME");
        if (home.empty()) return {};
        cache = home + "/.cache";
    }
    return cache + "/nimbora/run/command";
}

bool prepareCommandSocketFolder(const std::string& socketPath, std::string* problem) {
    const std::size_t slash = socketPath.rfind('/');
    // A slash at index 0, as in "/command", would make the root itself the folder.
    if (slash == std::string::npos || slash == 0)
        return failed(problem, "the command socket path \"" + socketPath + "\" names no folder");
    const std::string folder = socketPath.substr(0, slash);

    // Missing folders on the way are made for this user alone, like the last one.
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        // For "/run/user/1000/nimbora" the parts are "/run", "/run/user" and so on; the last find
        // gives npos, so substr yields the whole path before the loop ends.
        const std::string part = folder.substr(0, end);
        // EEXIST also comes back when the last part is a plain file, which the O_DIRECTORY open
        // below then refuses.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return failed(problem, "cannot make the folder \"" + part + "\": " + systemErrorText(errno));
        if (end == std::string::npos) break;
    }

    // Checked and narrowed through one descriptor, so that what is checked is what is changed.
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return failed(problem, "cannot open the folder \"" + folder + "\": " + systemErrorText(errno));
    struct stat status {};
    bool usable = false;
    std::string reason;
    if (::fstat(descriptor, &status) != 0) {
        reason = "cannot read the folder \"" + folder + "\": " + systemErrorText(errno);
    } else if (status.st_uid != ::geteuid()) {
        reason = "the folder \"" + folder + "\" belongs to another user (uid " +
                 std::to_string(status.st_uid) + ")";
    } else if ((status.st_mode & 07777) != 0700 && ::fchmod(descriptor, 0700) != 0) {
        // Reached only when fchmod fails. The mask 07777 takes in the setuid, setgid and sticky
        // bits, so 02700 is reset just as 0755 is.
        reason = "cannot limit the folder \"" + folder + "\" to its owner: " + systemErrorText(errno);
    } else {
        usable = true;
    }
    ::close(descriptor);
    return usable || failed(problem, reason);
}

}  // namespace nimbora
