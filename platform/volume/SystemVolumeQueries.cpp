#include "platform/volume/SystemVolumeQueries.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace nimbora::volume {
namespace {

// File-system types (statfs f_type) on which a folder is not mounted over: FAT, exFAT, FUSE,
// NFS and the SMB family.
constexpr std::array<std::uint32_t, 7> kRefusedTypes = {
    0x4d44,      // FAT (msdos, vfat)
    0x2011BAB0,  // exFAT
    0x65735546,  // FUSE
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A mountinfo field with its octal escapes ("\040" blank, "\011" tab, "\012" line break,
// "\134" backslash) undone.
std::string unescapeOctal(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// A udev link name with its "\xHH" escapes undone.
std::string unescapeHex(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            const int high = hexDigit(name[i + 2]), low = hexDigit(name[i + 3]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 3;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

// The form mountinfo gives mount points in: absolute, normal, links resolved where possible,
// no trailing separator.
std::filesystem::path comparable(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) resolved = std::filesystem::absolute(path, error).lexically_normal();
    if (resolved.has_relative_path() && resolved.filename().empty()) resolved = resolved.parent_path();
    return resolved;
}

struct MountEntry {
    std::filesystem::path mountPoint;
    std::string source;
};

// The mounts of this process's namespace in mountinfo order.
std::vector<MountEntry> readMounts() {
    std::vector<MountEntry> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, field;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        mounts.push_back({unescapeOctal(mountPoint), unescapeOctal(source)});
    }
    return mounts;
}

}  // namespace

bool SystemVolumeQueries::canHoldMount(const std::filesystem::path& path) const {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return false;
    const auto type = static_cast<std::uint32_t>(info.f_type);
    for (const std::uint32_t refused : kRefusedTypes) {
        if (type == refused) return false;
    }
    return true;
}

std::optional<VolumeLabel> SystemVolumeQueries::volumeLabel(const std::filesystem::path& root) const {
    const auto source = mountSource(root);
    if (!source) return std::nullopt;
    struct statfs info {};
    if (::statfs(root.c_str(), &info) != 0) return std::nullopt;
    VolumeLabel answer;
    answer.label = labelOf(*source);
    std::uint32_t low = 0;  // the low 32 bits of the 64-bit file-system id
    static_assert(sizeof info.f_fsid >= sizeof low);
    std::memcpy(&low, &info.f_fsid, sizeof low);
    answer.serial = low;
    return answer;
}

bool SystemVolumeQueries::isMountRoot(const std::filesystem::path& path) const {
    return mountSource(path).has_value();
}

std::optional<std::string> SystemVolumeQueries::mountSource(const std::filesystem::path& path) const {
    if (path.empty()) return std::nullopt;
    const std::filesystem::path wanted = comparable(path);
    std::optional<std::string> source;
    // The last mount at a point is the one in force.
    for (const MountEntry& mount : readMounts()) {
        if (mount.mountPoint == wanted) source = mount.source;
    }
    return source;
}

std::string SystemVolumeQueries::labelOf(const std::string& source) const {
    struct stat device {};
    if (::stat(source.c_str(), &device) != 0 || !S_ISBLK(device.st_mode)) return {};
    std::error_code error;
    for (std::filesystem::directory_iterator it(labelFolder_, error), end; !error && it != end;
         it.increment(error)) {
        struct stat target {};
        if (::stat(it->path().c_str(), &target) == 0 && S_ISBLK(target.st_mode) &&
            target.st_rdev == device.st_rdev)
            return unescapeHex(it->path().filename().string());
    }
    return {};
}

}  // namespace nimbora::volume
