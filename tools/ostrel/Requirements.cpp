/*
 * Judges a DriverFacts record and produces one finding each for kernel, device, mounter and
 * library, plus the conclusions about a restart and the mount limit. Each assess function returns
 * at the first condition that settles its case, so a finding names one problem and one remedy, and
 * the order of the tests decides which. A Fix is attached only where the tool may make the repair
 * itself; other remedies are just text for the user. assessLibrary also stores the library's path
 * and version in the Assessment, which the version checks and libraryTooOldLine use later.
 */
#include "tools/ostrel/Requirements.h"

#include <cstdio>
#include <string_view>

#include "platform/files/SystemError.h"

namespace nimbora::ostrel {

namespace {

using Kind = FileFacts::Kind;

constexpr std::string_view kLibraryPrefix = "libfuse3.so.3.";

// A path under the root as the system sees it.
std::string shown(const std::string& relative) {
    return "/" + relative;
}

// Text read from the root (a link's target) made safe to print on one line.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The cast to unsigned matters: where char is signed, bytes from 0x80 up would be negative
        // and count as control characters, but here they pass through, so UTF-8 names stay
        // readable. A line feed becomes "\x0a", and the backslash is escaped too so that such a
        // sequence cannot be mistaken for literal text.
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string describe(const FileFacts& file) {
    switch (file.kind) {
        case Kind::kRegular:
            return "a regular file";
        case Kind::kDirectory:
            return "a folder";
        case Kind::kCharacterDevice:
            return "the character device " + std::to_string(file.deviceMajor) + ":" +
                   std::to_string(file.deviceMinor);
        case Kind::kSymbolicLink:
            return "a symbolic link";
        case Kind::kOther:
            return "a special file";
        case Kind::kMissing:
            return "missing";
        case Kind::kUnreadable:
            return "unreadable (" + systemErrorText(file.error) + ")";
    }
    return "unknown";
}

// The requirement name is also the key under which applyFixes remembers what it has tried, so an
// assess function must use the same name in all its findings.
Finding unmet(const char* requirement, std::string problem, std::string remedy,
              std::optional<Fix> fix = std::nullopt) {
    Finding finding;
    finding.requirement = requirement;
    finding.problem = std::move(problem);
    finding.remedy = std::move(remedy);
    finding.fix = std::move(fix);
    return finding;
}

Finding met(const char* requirement) {
    Finding finding;
    finding.requirement = requirement;
    finding.met = true;
    return finding;
}

Finding assessKernel(const KernelFacts& kernel) {
    // Either list is enough, so an unreadable /proc/filesystems does no harm when fuse is built
    // in.
    if (kernel.filesystems.namesFuse || kernel.builtInModules.namesFuse) return met("kernel");
    const std::string loaded = kernel.filesystems.read ? "\"fuse\" is not in /proc/filesystems"
                                                       : "/proc/filesystems cannot be read (" +
                                                             systemErrorText(kernel.filesystems.error) + ")";
    // The list is read only after a usable release was found, so a match here already implies one.
    if (kernel.moduleList.namesFuse) {
        Fix fix;
        fix.kind = Fix::Kind::kLoadModule;
        fix.arguments = {"modprobe", "fuse"};
        fix.command = "modprobe fuse";
        return unmet("kernel", "the fuse module is not loaded: " + loaded, "modprobe fuse, as root", fix);
    }
    // Must come before the tests below, which put the release into a path.
    if (kernel.release.empty()) {
        const std::string why =
            kernel.releaseError != 0 ? " (" + systemErrorText(kernel.releaseError) + ")" : "";
        return unmet("kernel",
                     loaded +
                         ", and the running kernel's release cannot be read from "
                         "/proc/sys/kernel/osrelease" +
                         why,
                     "install a kernel with FUSE support");
    }
    const std::string folder = "/lib/modules/" + kernel.release;
    // Tested before modules.dep, because a missing folder makes that file unreadable too, and the
    // advice would then be depmod, which cannot bring the modules back.
    if (kernel.moduleFolder.kind == Kind::kMissing) {
        return unmet("kernel",
                     loaded + ", and " + folder + " is missing: the running kernel's modules are gone",
                     "restart the computer to run the installed kernel");
    }
    // An unreadable list says nothing about whether the module exists, so it is kept apart from a
    // list that was read and lacks fuse.
    if (!kernel.moduleList.read) {
        return unmet("kernel",
                     loaded + ", and " + folder + "/modules.dep cannot be read (" +
                         systemErrorText(kernel.moduleList.error) + ")",
                     "depmod, as root");
    }
    return unmet("kernel", loaded + ", and " + folder + "/modules.dep lists no fuse module",
                 "install a kernel with FUSE support");
}

Finding assessDevice(const FileFacts& device) {
    const std::string create = "mknod -m " + octalMode(kFuseDeviceMode) + " /dev/fuse c " +
                               std::to_string(kFuseDeviceMajor) + " " + std::to_string(kFuseDeviceMinor);
    if (device.kind == Kind::kMissing) {
        Fix fix;
        fix.kind = Fix::Kind::kCreateDevice;
        fix.path = "dev/fuse";
        fix.mode = kFuseDeviceMode;
        fix.command = create;
        return unmet("device", "/dev/fuse is missing", create + ", as root", fix);
    }
    if (device.kind == Kind::kUnreadable) {
        return unmet("device", "/dev/fuse cannot be examined (" + systemErrorText(device.error) + ")",
                     "make /dev readable");
    }
    // No Fix is attached, because createDevice fails when anything is already at the path; the
    // user has to remove it first.
    if (device.kind != Kind::kCharacterDevice || device.deviceMajor != kFuseDeviceMajor ||
        device.deviceMinor != kFuseDeviceMinor) {
        return unmet("device",
                     "/dev/fuse is " + describe(device) + ", not the character device " +
                         std::to_string(kFuseDeviceMajor) + ":" + std::to_string(kFuseDeviceMinor),
                     "remove it and " + create + ", as root");
    }
    // Other users need both read and write: 0660 leaves 0 and 0664 leaves 4, so both fail, while
    // 0666 leaves 6 and passes.
    if ((device.mode & 0006) != 0006) {
        Fix fix;
        fix.kind = Fix::Kind::kSetMode;
        fix.path = "dev/fuse";
        fix.mode = kFuseDeviceMode;
        // Hands setMode the identity of the file judged here, so that a replacement made in the
        // meantime is not changed.
        fix.checked = device;
        fix.command = "chmod " + octalMode(kFuseDeviceMode) + " /dev/fuse";
        return unmet("device",
                     "/dev/fuse has mode " + octalMode(device.mode) + ": users other than root cannot mount",
                     fix.command + ", as root", fix);
    }
    return met("device");
}

// The first of `candidates` whose `file` is present; `places` lists the paths of those before it.
template <typename Candidate>
const Candidate* firstPresent(const std::vector<Candidate>& candidates, FileFacts Candidate::*file,
                              std::string& places) {
    for (const Candidate& candidate : candidates) {
        // An unreadable candidate counts as present and ends the search, so its error is reported
        // instead of being skipped. The returned pointer leads into the caller's vector and is
        // valid only as long as that is unchanged.
        if ((candidate.*file).kind != Kind::kMissing) return &candidate;
        places += (places.empty() ? "" : ", ") + shown(candidate.path);
    }
    return nullptr;
}

Finding assessMounter(const std::vector<MounterFacts>& mounters) {
    std::string places;
    const MounterFacts* found = firstPresent(mounters, &MounterFacts::file, places);
    if (found == nullptr) {
        return unmet("mounter", "fusermount3 is missing (looked for " + places + ")",
                     "install the fuse3 package");
    }
    const std::string path = shown(found->path);
    const FileFacts& file = found->file;
    if (file.kind == Kind::kUnreadable) {
        return unmet("mounter", path + " cannot be examined (" + systemErrorText(file.error) + ")",
                     "make its folder readable");
    }
    // The facts were taken without following a final link, so a symbolic link named fusermount3 is
    // refused here even if it leads to a proper program.
    if (file.kind != Kind::kRegular) {
        return unmet("mounter", path + " is " + describe(file) + ", not a regular file",
                     "reinstall the fuse3 package");
    }
    // Comes before the mode test because set-user-id grants the rights of the owner: with another
    // owner, a chmod would not give the program root's rights, so no Fix is offered.
    if (file.owner != 0) {
        return unmet("mounter", path + " belongs to user " + std::to_string(file.owner) + ", not root",
                     "reinstall the fuse3 package");
    }
    const bool setUserId = (file.mode & 04000) != 0;
    const bool runnable = (file.mode & 0001) != 0;
    if (setUserId && runnable) return met("mounter");
    // At least one of the two is lacking here: 0755 is "not set-user-id", 04750 is "not executable
    // by every user", and 0644 is neither.
    const char* lacking = !setUserId && !runnable ? "neither set-user-id nor executable by every user"
                          : !setUserId            ? "not set-user-id"
                                                  : "not executable by every user";
    Fix fix;
    fix.kind = Fix::Kind::kSetMode;
    fix.path = found->path;
    // Replaces the whole mode instead of adding the lacking bits, so other permissions set on the
    // file are lost.
    fix.mode = kMounterMode;
    fix.checked = file;
    fix.command = "chmod " + octalMode(kMounterMode) + " " + path;
    return unmet("mounter", path + " has mode " + octalMode(file.mode) + ": it is " + lacking,
                 fix.command + ", as root", fix);
}

Finding assessLibrary(const std::vector<LibraryFacts>& libraries, Assessment& assessment) {
    std::string places;
    const LibraryFacts* found = firstPresent(libraries, &LibraryFacts::link, places);
    if (found == nullptr) {
        // places is empty when the root has no lib* folder at all, and the bracketed part is then
        // left out.
        return unmet(
            "library",
            "libfuse3.so.3 is missing" + (places.empty() ? std::string() : " (looked for " + places + ")"),
            "install the libfuse3-3 package");
    }
    const std::string path = shown(found->path);
    // Set as soon as a candidate is found, even if the finding ends unmet; the version follows
    // only when all tests have passed.
    assessment.libraryPath = found->path;
    const char* const reinstall = "reinstall the libfuse3-3 package";
    if (found->link.kind == Kind::kUnreadable) {
        return unmet("library", path + " cannot be examined (" + systemErrorText(found->link.error) + ")",
                     "make its folder readable");
    }
    // The version is taken from the link's text, so a plain file under this name could not tell
    // which libfuse it is.
    if (found->link.kind != Kind::kSymbolicLink) {
        return unmet("library", path + " is " + describe(found->link) + ", not a link to libfuse3.so.3.X.Y",
                     reinstall);
    }
    // Only the last part of the link counts: "../libfuse3.so.3.16.2" is judged as
    // "libfuse3.so.3.16.2".
    std::string_view name = found->linkText;
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    std::optional<CVersionInfo> version;
    if (name.starts_with(kLibraryPrefix)) {
        // The prefix ends with the major number, which is put back here: "libfuse3.so.3.16.2"
        // leaves "16.2", and "3.16.2" parses to 3.16.2.0. A link to "libfuse3.so.3.16" gives
        // "3.16", which has too few parts and is refused.
        version = versionFromTriple("3." + std::string(name.substr(kLibraryPrefix.size())));
    }
    if (!version) {
        return unmet("library",
                     path + " links to \"" + printable(found->linkText) + "\", not to libfuse3.so.3.X.Y",
                     reinstall);
    }
    // Catches a dangling link, whose name can be right although its target is missing.
    if (found->target.kind != Kind::kRegular) {
        return unmet("library",
                     path + " links to " + printable(found->linkText) + ", which is " +
                         describe(found->target) + " (a regular file is needed)",
                     reinstall);
    }
    // Set together with the met finding and nowhere else, so an Assessment from assess() that is
    // installed() has a version; report() and upgrade() read it without a check.
    assessment.libraryVersion = version;
    return met("library");
}

}  // namespace

std::string Finding::line() const {
    return requirement + ": " + problem + "; fix: " + remedy;
}

// True for an empty list as well, so the answer means something only for an Assessment that
// assess() has filled.
bool Assessment::installed() const {
    for (const Finding& finding : findings) {
        if (!finding.met) return false;
    }
    return true;
}

Assessment assess(const DriverFacts& facts) {
    Assessment assessment;
    // The kernel's finding must stay first: the restart decision below takes front() as the kernel
    // and everything from index 1 on as the others.
    assessment.findings.push_back(assessKernel(facts.kernel));
    assessment.findings.push_back(assessDevice(facts.device));
    assessment.findings.push_back(assessMounter(facts.mounters));
    assessment.findings.push_back(assessLibrary(facts.libraries, assessment));

    const KernelFacts& kernel = facts.kernel;
    bool othersMet = true;
    for (std::size_t index = 1; index < assessment.findings.size(); ++index) {
        othersMet = othersMet && assessment.findings[index].met;
    }
    // Any other unmet requirement rules this out, since a restart alone would not be enough. With
    // the modules gone and fusermount3 missing too, it is false and an install ends in failure.
    assessment.onlyRestartHelps = !assessment.findings.front().met && othersMet &&
                                  !kernel.moduleList.namesFuse && !kernel.release.empty() &&
                                  kernel.moduleFolder.kind == Kind::kMissing;

    // A limit equal to kMostDrives is enough and gives no warning, nor does an unset one. The
    // warning is no finding, so it does not affect installed().
    if (facts.mountMax && *facts.mountMax < kMostDrives) {
        assessment.mountLimitWarning =
            "warning: /etc/fuse.conf sets mount_max = " + std::to_string(*facts.mountMax) +
            ": each user can mount fewer FUSE file systems than the " + std::to_string(kMostDrives) +
            " drives the program may mount";
    }
    return assessment;
}

std::string libraryTooOldLine(const Assessment& assessment, const CVersionInfo& least) {
    const auto triple = [](const CVersionInfo& version) {
        return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
               std::to_string(version.build);
    };
    const std::string found = assessment.libraryVersion ? triple(*assessment.libraryVersion) : "unknown";
    return "library: " + shown(assessment.libraryPath) + " is libfuse " + found + ", older than the " +
           triple(least) + " the kit needs; fix: upgrade the libfuse3-3 package";
}

}  // namespace nimbora::ostrel
