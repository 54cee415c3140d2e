/*
 * Collects the state of the kernel, the device node, the mount helper, the library and the mount
 * limit into one DriverFacts record, reaching everything through RootFolder by relative path. The
 * readers share lookAt for file status and anyLine for searching text by line. A failure is kept
 * as an error code or an empty value and does not end the reading, so one bad file cannot hide the
 * facts about the others. Within readKernel the order matters: the release must be read and
 * checked before it becomes part of a path.
 */
#include "tools/ostrel/FactReader.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace nimbora::ostrel {

namespace {

// Larger list files are taken as damaged; the real ones are far smaller.
constexpr std::size_t kListLimit = 16 * 1024 * 1024;
constexpr std::size_t kSmallLimit = 64 * 1024;

FileFacts::Kind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileFacts::Kind::kRegular;
    if (S_ISDIR(mode)) return FileFacts::Kind::kDirectory;
    if (S_ISCHR(mode)) return FileFacts::Kind::kCharacterDevice;
    if (S_ISLNK(mode)) return FileFacts::Kind::kSymbolicLink;
    return FileFacts::Kind::kOther;
}

FileFacts lookAt(const RootFolder& root, const std::string& relative, bool follow) {
    FileFacts facts;
    const PathStatus seen = root.status(relative, follow);
    // ENOTDIR means that a parent is no folder, so nothing can exist at the path. Other errors
    // leave that question open and are kept as kUnreadable.
    if (seen.error == ENOENT || seen.error == ENOTDIR) return facts;  // kMissing
    if (seen.error != 0) {
        facts.kind = FileFacts::Kind::kUnreadable;
        facts.error = seen.error;
        return facts;
    }
    const struct stat& status = seen.status;
    facts.kind = kindOf(status.st_mode);
    // Drops the file type, which kind already holds: a status mode of 0104755 becomes kRegular
    // with mode 04755.
    facts.mode = status.st_mode & 07777;
    facts.owner = status.st_uid;
    if (facts.kind == FileFacts::Kind::kCharacterDevice) {
        // st_rdev is the device that the node stands for; st_dev, stored below, is the one holding
        // the node itself.
        facts.deviceMajor = major(status.st_rdev);
        facts.deviceMinor = minor(status.st_rdev);
    }
    facts.device = status.st_dev;
    facts.inode = status.st_ino;
    return facts;
}

// Calls `take` with each line of `text` (without its line end) until it returns true.
template <typename Take>
bool anyLine(std::string_view text, Take take) {
    // A final line end adds no empty line: "a\nb\n" gives "a" and "b". Empty lines in between are
    // passed on, so `take` must accept them.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (take(text.substr(0, end))) return true;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

ListFacts readList(const RootFolder& root, const std::string& relative,
                   bool (*namesFuse)(std::string_view line)) {
    ListFacts facts;
    // The error goes straight into the record, where it explains why read stayed false.
    const auto text = root.readText(relative, kListLimit, facts.error);
    if (!text) return facts;
    facts.read = true;
    facts.namesFuse = anyLine(*text, namesFuse);
    return facts;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// A line of /proc/filesystems: an optional "nodev", then the file system's name.
bool filesystemLineNamesFuse(std::string_view line) {
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    // Walks back to the last blank, so the whole name is compared: "nodev\tfuse" gives "fuse" and
    // matches, while "nodev\tfusectl" and "\tfuseblk" do not.
    std::size_t start = line.size();
    while (start > 0 && !isBlank(line[start - 1])) --start;
    return line.substr(start) == "fuse";
}

// A line of modules.dep ("kernel/fs/fuse/fuse.ko.xz: dependencies") or of modules.builtin
// ("kernel/fs/fuse/fuse.ko"): the module's file, whose name up to ".ko" is the module's.
bool moduleLineNamesFuse(std::string_view line) {
    // The dependencies must go before the last slash is sought. Otherwise "kernel/fs/fuse/cuse.ko:
    // kernel/fs/fuse/fuse.ko" would be taken for the fuse module itself.
    line = line.substr(0, line.find(':'));
    const std::size_t slash = line.rfind('/');
    if (slash != std::string_view::npos) line.remove_prefix(slash + 1);
    const std::size_t suffix = line.find(".ko");
    if (suffix == std::string_view::npos) return false;
    const std::string_view rest = line.substr(suffix + 3);
    // After ".ko" only the end or another dot is accepted, which admits compressed modules such as
    // "fuse.ko.xz".
    return line.substr(0, suffix) == "fuse" && (rest.empty() || rest.front() == '.');
}

// A release that names one folder: printable, no blank, no slash, not "." or "..".
bool isFolderName(std::string_view name) {
    // The name is joined into a path below lib/modules, so a slash or ".." would lead to some
    // other folder.
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (const char c : name) {
        if (c <= ' ' || c > '~' || c == '/') return false;
    }
    return true;
}

KernelFacts readKernel(const RootFolder& root) {
    KernelFacts facts;
    facts.filesystems = readList(root, "proc/filesystems", filesystemLineNamesFuse);
    const auto release = root.readText("proc/sys/kernel/osrelease", kSmallLimit, facts.releaseError);
    if (!release) return facts;
    std::string_view name = *release;
    // Removes the one line end that the kernel writes after the release; any further white space
    // makes isFolderName refuse the name.
    if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
    if (!isFolderName(name)) return facts;
    facts.release = std::string(name);
    const std::string folder = "lib/modules/" + facts.release;
    // Done only with a usable release; on the earlier returns the three module facts keep their
    // defaults.
    facts.moduleFolder = lookAt(root, folder, true);
    facts.builtInModules = readList(root, folder + "/modules.builtin", moduleLineNamesFuse);
    facts.moduleList = readList(root, folder + "/modules.dep", moduleLineNamesFuse);
    return facts;
}

LibraryFacts readLibrary(const RootFolder& root, const std::string& path) {
    LibraryFacts facts;
    facts.path = path;
    facts.link = lookAt(root, path, false);
    if (facts.link.kind == FileFacts::Kind::kMissing) return facts;
    int error = 0;
    // A failure here is not recorded: linkText stays empty, as it does for a file that is no link.
    if (const auto text = root.readLink(path, error)) facts.linkText = *text;
    facts.target = lookAt(root, path, true);
    return facts;
}

// fusermount3 counts a user's mounts against the last "mount_max = N" line, typed just so.
std::optional<unsigned long> readMountMax(const RootFolder& root) {
    int error = 0;
    const auto text = root.readText("etc/fuse.conf", kSmallLimit, error);
    if (!text) return std::nullopt;
    std::optional<unsigned long> mountMax;
    anyLine(*text, [&](std::string_view line) {
        while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        constexpr std::string_view kKey = "mount_max = ";
        if (!line.starts_with(kKey)) return false;
        line.remove_prefix(kKey.size());
        unsigned long value = 0;
        const auto [end, failure] = std::from_chars(line.data(), line.data() + line.size(), value);
        // The number must fill the rest of the line, so "mount_max = 10x" is ignored and an
        // earlier valid value stays.
        if (failure == std::errc() && end == line.data() + line.size() && !line.empty()) mountMax = value;
        // Returning false keeps the scan going, which lets a later valid line replace an earlier
        // one.
        return false;
    });
    return mountMax;
}

}  // namespace

DriverFacts readDriverFacts(const RootFolder& root, const std::string& multiarch) {
    DriverFacts facts;
    facts.kernel = readKernel(root);
    facts.device = lookAt(root, "dev/fuse", false);
    // The order is part of the result, since assessMounter judges the first path where something
    // is present.
    for (const char* path : {"usr/bin/fusermount3", "bin/fusermount3"}) {
        facts.mounters.push_back({path, lookAt(root, path, false)});
    }
    // With "x86_64-linux-gnu" the folder "lib" gives "lib/x86_64-linux-gnu/libfuse3.so.3"; with an
    // empty name it gives "lib/libfuse3.so.3".
    const std::string inFolder = multiarch.empty() ? "/libfuse3.so.3" : "/" + multiarch + "/libfuse3.so.3";
    for (const std::string& name : root.list("")) {
        // The prefix takes in "lib64" and also "libexec"; folders without the library are recorded
        // as missing and passed over later.
        if (name.starts_with("lib")) facts.libraries.push_back(readLibrary(root, name + inFolder));
    }
    facts.mountMax = readMountMax(root);
    return facts;
}

}  // namespace nimbora::ostrel
