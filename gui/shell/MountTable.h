// The system's table of mounts as /proc/self/mountinfo lists it, one mount a line:
//   36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue
// (mount id, parent id, device, root, mount point, options, optional fields, "-", file system
// type, source, super block options). The kernel writes space, tab, new line and backslash in
// the texts as three-digit octal escapes ("\040"); they are decoded here. A line that does not
// have this form is skipped.
//
// Threads: any; plain functions on values.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVector>
#include <optional>

namespace nimbora {

struct MountEntry {
    int mountId = 0;
    QString mountPoint;      // decoded, absolute
    QString fileSystemType;  // decoded, e.g. "ext4", "fuse.sshfs"
    QString source;          // decoded, e.g. "/dev/sdb1"; may be empty

    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// The bytes of a field with its octal escapes undone; nullopt when a backslash is not followed
// by three octal digits of a byte value.
std::optional<QByteArray> decodeMountEscapes(QByteArrayView field);

// One line without its line end; nullopt when it is malformed.
std::optional<MountEntry> parseMountLine(QByteArrayView line);

// Every well-formed line of a whole table, in the table's order. `skipped`, when given, receives
// the number of malformed lines.
QVector<MountEntry> parseMountTable(QByteArrayView table, int* skipped = nullptr);

}  // namespace nimbora
