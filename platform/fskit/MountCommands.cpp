/*
 * Connects a folder to the FUSE kernel driver and disconnects it again, by system call for root
 * and by running the fusermount3 helper for other users. On the helper path a mount travels
 * through a socket pair: the helper inherits one end, sends the /dev/fuse descriptor over it, and
 * the descriptor is collected after the helper has exited. Unmounting turns the helper's exit
 * status and error text into errno values. The stale-mount test combines an ENOTCONN probe with a
 * look at the kernel's mount table, so that a dead mount of another user is not claimed.
 */
#include "platform/fskit/MountCommands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/SystemError.h"

extern char** environ;

namespace nimbora::fskit {

namespace {

constexpr const char* kHelper = "fusermount3";
// strerror(EBUSY) in the "C" locale, as the helper reports a busy mount.
constexpr std::string_view kBusyText = "Device or resource busy";

bool runningAsRoot() {
    return geteuid() == 0;
}

// A comma separates mount options, so one inside a value must be escaped or it would start a new
// option; the backslash is escaped because it is the escape sign. "a,b" becomes "a\,b".
std::string escapeOption(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == ',' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// For the name "a,b", a maxRead of 4096 and readOnly set, the text is
// "fsname=a\,b,default_permissions,max_read=4096,ro". A maxRead of 0 adds no max_read option.
std::string helperOptions(const FuseMountOptions& options) {
    std::string text = "fsname=" + escapeOption(options.fileSystemName) + ",default_permissions";
    if (options.maxRead != 0) text += ",max_read=" + std::to_string(options.maxRead);
    if (options.readOnly) text += ",ro";
    return text;
}

// The helper's exit status (-1 when it could not run) and its error output.
struct HelperRun {
    int status = -1;
    std::string errors;
};

// Runs fusermount3 with `arguments`; it inherits every descriptor that is not close-on-exec.
HelperRun runHelper(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& extraEnvironment) {
    HelperRun run;
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        run.errors = systemErrorText(errno);
        return run;
    }
    // argv and envp hold bare pointers into `arguments`, `extraEnvironment` and the process
    // environment, so none of these may change before the spawn call returns. Both arrays must end
    // with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kHelper));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The inherited environment, less the variables that `extraEnvironment` sets anew.
    const auto overridden = [&](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        return std::any_of(extraEnvironment.begin(), extraEnvironment.end(), [&](const std::string& extra) {
            return std::string_view(extra).substr(0, extra.find('=')) == name;
        });
    };
    std::vector<char*> envp;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!overridden(*entry)) envp.push_back(*entry);
    }
    for (const std::string& entry : extraEnvironment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate at standard error loses the close-on-exec flag, so the helper can write to the
    // pipe while both original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, kHelper, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the read loop: while it is open, the pipe never
    // reports end of file and the loop would hang.
    close(errorPipe[1]);
    // posix_spawnp returns its error number instead of setting errno, hence `spawned` in the
    // message. The status stays -1 here.
    if (spawned != 0) {
        close(errorPipe[0]);
        run.errors = std::string("cannot run ") + kHelper + ": " + systemErrorText(spawned);
        return run;
    }
    char buffer[512];
    // The pipe is drained before waitpid; in the other order, a helper that filled the pipe would
    // block on writing while this process waited for its exit.
    for (;;) {
        const ssize_t got = ::read(errorPipe[0], buffer, sizeof buffer);
        if (got > 0) {
            run.errors.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(errorPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A helper ended by a signal also yields -1, so callers treat it like one that could not be
    // started.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!run.errors.empty() && (run.errors.back() == '\n' || run.errors.back() == ' '))
        run.errors.pop_back();
    return run;
}

// Receives the descriptor the helper sends over `socket`; -1 when none arrives.
int receiveDescriptor(int socket) {
    char byte = 0;
    struct iovec data {
        &byte, 1
    };
    // The buffer is aligned for cmsghdr because CMSG_FIRSTHDR reads it as that structure;
    // CMSG_SPACE counts the header and padding along with the one descriptor.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        // MSG_CMSG_CLOEXEC marks the descriptor as it arrives, leaving no moment in which a
        // process started by another thread could inherit it.
        got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    // Zero means the other end was closed without sending anything.
    if (got <= 0) return -1;
    const struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// The kernel finds the connection through the "fd=" option, so the device is opened first. On
// success the caller owns the descriptor; if the mount fails it is closed here and the result
// keeps fd at -1.
FuseMountResult mountAsRoot(const std::filesystem::path& folder, const FuseMountOptions& options) {
    FuseMountResult result;
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        result.message = std::string("cannot open /dev/fuse: ") + systemErrorText(errno);
        return result;
    }
    // rootmode is an octal file mode and 40000 is the directory type. user_id is the real user id,
    // the same one isOwnFuseMount later compares with the mount table.
    std::string data = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                       ",group_id=" + std::to_string(getgid()) + ",default_permissions";
    if (options.maxRead != 0) data += ",max_read=" + std::to_string(options.maxRead);
    unsigned long flags = MS_NOSUID | MS_NODEV;
    if (options.readOnly) flags |= MS_RDONLY;
    if (mount(options.fileSystemName.c_str(), folder.c_str(), "fuse", flags, data.c_str()) != 0) {
        result.error = errno;
        result.message = "mount of " + folder.string() + " failed: " + systemErrorText(errno);
        close(fd);
        return result;
    }
    result.fd = fd;
    return result;
}

FuseMountResult mountThroughHelper(const std::filesystem::path& folder, const FuseMountOptions& options) {
    FuseMountResult result;
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        result.error = errno;
        result.message = std::string("socketpair: ") + systemErrorText(errno);
        return result;
    }
    // The helper's end must survive exec; ours stays close-on-exec.
    fcntl(sockets[0], F_SETFD, 0);
    const HelperRun run = runHelper({"-o", helperOptions(options), "--", folder.string()},
                                    {"_FUSE_COMMFD=" + std::to_string(sockets[0])});
    // Our copy of the helper's end is closed before receiving. Otherwise a helper that reported
    // success without sending a descriptor would leave recvmsg waiting forever instead of seeing
    // end of file.
    close(sockets[0]);
    const int fd = run.status == 0 ? receiveDescriptor(sockets[1]) : -1;
    close(sockets[1]);
    if (fd < 0) {
        // Helper failures of whatever cause are reported as EACCES; the actual reason is in the
        // message, taken from the helper's error output when there is some.
        result.error = EACCES;
        result.message =
            run.errors.empty() ? std::string(kHelper) + " did not mount " + folder.string() : run.errors;
        return result;
    }
    result.fd = fd;
    return result;
}

// A path of /proc/self/mountinfo with its octal escapes ("\040" for a blank) decoded.
std::string decodeMountInfoPath(std::string_view text) {
    std::string path;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\\' && at + 3 < text.size()) {
            const std::string_view digits = text.substr(at + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                // "\040" gives 0*64 + 4*8 + 0 = 32, a blank. The three digits are then skipped,
                // and the loop's own increment passes the backslash.
                path.push_back(
                    static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                at += 3;
                continue;
            }
        }
        path.push_back(text[at]);
    }
    return path;
}

// The form the kernel lists a mount point in: the parent folders' links resolved.
std::string listedForm(const std::filesystem::path& folder) {
    std::filesystem::path normal = folder.lexically_normal();
    // A trailing slash leaves an empty last component: "/mnt/a/" is cut to "/mnt/a" so that it can
    // equal the listed path.
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    std::error_code error;
    // Just the parent is resolved, since looking up the folder itself would touch the mount, which
    // may be dead and answer ENOTCONN. If resolving fails, the normalized path is used.
    const std::filesystem::path parent = std::filesystem::weakly_canonical(normal.parent_path(), error);
    return (error ? normal : parent / normal.filename()).string();
}

// True when the topmost mount at `folder` is a FUSE mount made for this user.
bool isOwnFuseMount(const std::filesystem::path& folder) {
    std::ifstream table("/proc/self/mountinfo");
    const std::string wanted = listedForm(folder);
    const std::string owner = "user_id=" + std::to_string(getuid());
    bool own = false;
    std::string line;
    while (std::getline(table, line)) {
        // "<id> <parent> <major:minor> <root> <mount point> <options> [optional...] - <type> <source> <super
        // options>"
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
        if (decodeMountInfoPath(mountPoint) != wanted) continue;
        std::string field;
        // The number of optional fields varies, so the "-" separator is the one reliable way to
        // the file system type.
        while (fields >> field && field != "-") {
        }
        std::string type, source, superOptions;
        if (!(fields >> type >> source >> superOptions)) continue;
        const bool fuse = type == "fuse" || type.rfind("fuse.", 0) == 0;
        bool owned = false;
        std::istringstream options(superOptions);
        for (std::string option; std::getline(options, option, ',');) owned = owned || option == owner;
        // Assigned rather than accumulated: with an own FUSE mount covered by a tmpfs at the same
        // folder, the last matching line makes the result false.
        own = fuse && owned;  // a later line is a mount on top of the earlier ones
    }
    return own;
}

}  // namespace

FuseMountResult mountFuse(const std::filesystem::path& folder, const FuseMountOptions& options) {
    return runningAsRoot() ? mountAsRoot(folder, options) : mountThroughHelper(folder, options);
}

int unmountFuse(const std::filesystem::path& folder, bool lazy, std::string& message) {
    message.clear();
    if (runningAsRoot()) {
        // UMOUNT_NOFOLLOW refuses a symbolic link as the last component, so the mount behind a
        // link is not taken down by mistake.
        if (umount2(folder.c_str(), (lazy ? MNT_DETACH : 0) | UMOUNT_NOFOLLOW) == 0) return 0;
        const int error = errno;
        if (error == EINVAL) return 0;  // not a mount point: already gone
        message = "unmount of " + folder.string() + " failed: " + systemErrorText(error);
        return error;
    }
    std::vector<std::string> arguments{"-u"};
    if (lazy) arguments.emplace_back("-z");
    arguments.emplace_back("--");
    arguments.push_back(folder.string());
    // Its messages are matched as text: have them in the untranslated form.
    const HelperRun run = runHelper(arguments, {"LC_ALL=C"});
    if (run.status == 0) return 0;
    message = run.errors;
    // The exit status alone does not tell why the helper failed, so its text is searched. What
    // matches neither phrase becomes EPERM, or ENOEXEC when the status is -1.
    if (run.errors.find(kBusyText) != std::string::npos) return EBUSY;
    if (run.errors.find("not found in") != std::string::npos) return 0;  // not mounted any more
    return run.status < 0 ? ENOEXEC : EPERM;
}

bool isStaleMount(const std::filesystem::path& folder) {
    // The kernel may answer a stat of the mount's root from its attribute cache for a while after
    // the connection went; a statfs always asks the file system.
    struct stat status {};
    bool disconnected = ::stat(folder.c_str(), &status) != 0 && errno == ENOTCONN;
    if (!disconnected) {
        struct statfs volume {};
        disconnected = ::statfs(folder.c_str(), &volume) != 0 && errno == ENOTCONN;
    }
    // Both conditions are needed: ENOTCONN shows that the connection is gone, the mount table
    // shows whose mount it is. The table is read only after a probe has failed this way.
    return disconnected && isOwnFuseMount(folder);
}

}  // namespace nimbora::fskit
