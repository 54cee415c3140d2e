#include "gui/main/SearchHit.h"

#include <sys/stat.h>

namespace nimbora {

namespace {

// The kind of a hit the tree holds as a file, from what its path holds.
SearchHit::Kind fileKindOf(mode_t mode) {
    if (S_ISDIR(mode)) return SearchHit::Kind::Missing;
    if (S_ISREG(mode) || S_ISLNK(mode)) return SearchHit::Kind::File;
    return SearchHit::Kind::Special;
}

// `path` without the slashes that end it (a root keeps its one slash).
QStringView withoutTrailingSlashes(QStringView path) {
    while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
    return path;
}

QStringView lastComponent(QStringView path) {
    const QStringView trimmed = withoutTrailingSlashes(path);
    return trimmed.mid(trimmed.lastIndexOf(u'/') + 1);
}

}  // namespace

SearchHit describeSearchHit(const std::string& path, bool folder) {
    SearchHit hit;
    hit.path = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
    if (folder) {
        hit.kind = SearchHit::Kind::Folder;
        return hit;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 && ::lstat(path.c_str(), &status) != 0) return hit;
    hit.kind = fileKindOf(status.st_mode);
    if (hit.kind != SearchHit::Kind::Missing) hit.size = static_cast<quint64>(status.st_size);
    return hit;
}

QStringView SearchHit::name() const {
    return lastComponent(path);
}

QStringView SearchHit::parentName() const {
    const QStringView trimmed = withoutTrailingSlashes(path);
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    if (slash <= 0) return {};
    return lastComponent(trimmed.left(slash));
}

}  // namespace nimbora
