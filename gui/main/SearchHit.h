// One file or folder that a search found, as the search thread describes it once: its path, its
// kind as the core's search found it in the folder's tree (a folder is a folder whatever the local
// file system holds at its path, as in a folder that is not mounted), and a file's size and kind as
// the file system reported them when it was found. The popup shows these and never asks the file
// system again, so drawing a hit on a cloud folder fetches nothing and a hit that is a FIFO or a
// device is never opened.
//
// Threads: built on the search thread, read on the GUI thread (plain values).
#pragma once

#include <QString>
#include <QStringView>
#include <QVector>
#include <string>

namespace nimbora {

struct SearchHit {
    enum class Kind {
        File,
        Folder,
        // A FIFO, socket or device.
        Special,
        // A file that was gone (or unreadable, or not a file) at its path when it was found.
        Missing,
    };

    // The last component of the path ("c.txt" of "/a/b/c.txt"), and that of the folder holding
    // it ("b"); views into path.
    QStringView name() const;
    QStringView parentName() const;

    // The absolute path; bytes that are not UTF-8 read as replacement characters.
    QString path;
    // In bytes; 0 for a folder and for a missing hit.
    quint64 size = 0;
    Kind kind = Kind::Missing;
};

using SearchHits = QVector<SearchHit>;

}  // namespace nimbora

// Moved in memory as bytes when a list of hits grows.
Q_DECLARE_TYPEINFO(nimbora::SearchHit, Q_RELOCATABLE_TYPE);

namespace nimbora {

// Describes the hit at `path` (the core's bytes). A folder of the tree (`folder`) is a Folder without
// looking at the path. A file is described by one stat of its path, following a symbolic link (a
// dangling one is described as the link itself); a path that cannot be read or holds a folder is
// Missing.
SearchHit describeSearchHit(const std::string& path, bool folder);

}  // namespace nimbora
