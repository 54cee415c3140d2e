/*
 * Runs programs, creates device nodes and sets file modes, each method returning an empty string
 * on success and otherwise a message that says what failed. Device and file paths are resolved
 * through the shared RootFolder, while programs come from the listed folders of the running
 * system, whatever that root is. setMode() needs the facts of an earlier look at the file and
 * refuses when the file no longer matches them.
 */
#include "tools/ostrel/SystemActions.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/SystemError.h"

extern char** environ;

namespace nimbora::ostrel {

namespace {

// The words are not quoted: the result is for messages, and runProgram() passes the words on
// separately.
std::string joined(const std::vector<std::string>& words, const char* separator = " ") {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

// The file type bits a FileFacts kind stands for; 0 for kinds a mode is never set on.
mode_t typeOf(FileFacts::Kind kind) {
    switch (kind) {
        case FileFacts::Kind::kRegular:
            return S_IFREG;
        case FileFacts::Kind::kCharacterDevice:
            return S_IFCHR;
        // setMode() takes 0 as a refusal and returns before it opens anything.
        default:
            return 0;
    }
}

}  // namespace

SystemActions::SystemActions(const RootFolder& root, std::vector<std::string> programFolders)
    : root_(root), programFolders_(std::move(programFolders)) {}

std::string SystemActions::runProgram(const std::vector<std::string>& arguments) {
    // A slash in the name, as in "../x", would lead out of the listed folders.
    if (arguments.empty() || arguments.front().find('/') != std::string::npos) return "no program to run";
    std::string program;
    for (const std::string& folder : programFolders_) {
        const std::string candidate = folder + "/" + arguments.front();
        // The first folder with a match wins, so the order of programFolders_ decides between
        // programs of one name.
        if (::access(candidate.c_str(), X_OK) == 0) {
            program = candidate;
            break;
        }
    }
    if (program.empty())
        return "cannot run " + arguments.front() + ": it is in none of " + joined(programFolders_, ", ");
    std::vector<char*> argv;
    // The pointers refer to the caller's strings, which outlive the spawn. argv[0] stays the bare
    // name; the full path goes to posix_spawn separately.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns its error number, so errno is not consulted here.
    if (spawned != 0) return "cannot run " + program + ": " + systemErrorText(spawned);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return "cannot wait for " + program + ": " + systemErrorText(errno);
    }
    // Without WUNTRACED, waitpid reports only a child that has ended, so one that did not exit was
    // killed by a signal. {"modprobe", "fuse"} exiting with 1 gives "modprobe fuse failed with
    // exit status 1".
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status))
        return joined(arguments) + " failed with exit status " + std::to_string(WEXITSTATUS(status));
    return joined(arguments) + " was ended by signal " + std::to_string(WTERMSIG(status));
}

std::string SystemActions::createDevice(const std::string& path, unsigned major, unsigned minor,
                                        mode_t mode) {
    // "dev/fuse" splits into "dev" and "fuse"; a path without a slash gets an empty folder, which
    // open() takes as the root.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string failure = "cannot create /" + path + ": ";
    int error = 0;
    const FileDescriptor parent = root_.open(folder, O_PATH | O_DIRECTORY, error);
    if (!parent) return failure + systemErrorText(error);
    // The mode is exact: the process's file-creation mask must not narrow it. The tool runs on
    // one thread, so nothing else creates files meanwhile.
    const mode_t mask = ::umask(0);
    // The mask keeps file type bits in mode from mixing with S_IFCHR. Under a file-creation mask
    // of 022, 0666 would have become 0644. An existing name, even a dangling link, makes mknodat
    // fail with EEXIST.
    const int made = ::mknodat(parent.get(), name.c_str(), S_IFCHR | (mode & 07777), makedev(major, minor));
    error = errno;
    ::umask(mask);
    if (made != 0) return failure + systemErrorText(error);
    return {};
}

std::string SystemActions::setMode(const std::string& path, const FileFacts& checked, mode_t mode) {
    const std::string failure = "cannot set mode " + octalMode(mode) + " on /" + path + ": ";
    const mode_t type = typeOf(checked.kind);
    if (type == 0) return failure + "it is neither a regular file nor a character device";
    // A regular file is opened for reading, to change it through its descriptor; a device only
    // as a path, since opening a device runs its driver.
    const int access = type == S_IFREG ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH;
    int error = 0;
    // With O_RDONLY a final link fails with ELOOP; with O_PATH the link itself opens, and the type
    // comparison below turns it away.
    const FileDescriptor fd = root_.open(path, access | O_NOFOLLOW, error);
    if (!fd) return failure + (error == ELOOP ? "it is a symbolic link now" : systemErrorText(error));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return failure + systemErrorText(errno);
    // Device and inode number identify the file. The owner is compared too, because a set-user-id
    // mode grants the rights of whoever owns the file now.
    if ((status.st_mode & S_IFMT) != type || status.st_dev != checked.device ||
        status.st_ino != checked.inode || status.st_uid != checked.owner) {
        return failure + "it changed since it was checked";
    }
    int changed;
    if (type == S_IFREG) {
        changed = ::fchmod(fd.get(), mode);
    } else {
        // The descriptor's own entry in /proc names exactly the checked file.
        const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
        // fchmod refuses an O_PATH descriptor, so the mode is set through this link, which needs
        // /proc mounted in the running system.
        changed = ::chmod(self.c_str(), mode);
    }
    if (changed != 0) return failure + systemErrorText(errno);
    return {};
}

}  // namespace nimbora::ostrel
