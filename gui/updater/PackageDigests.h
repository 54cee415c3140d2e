// The update package's size, MD5 and SHA-256, taken in one pass over its bytes, and the comparison
// with the signed feed record: the size and both digests must match, the MD5 as the exact text of
// the record (32 lowercase hexadecimal digits; the computed text is lowercase, so capitals never
// match).
#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace nimbora {

struct PackageDigests {
    qint64 size = 0;
    QString md5;     // 32 lowercase hexadecimal digits
    QString sha256;  // 64 lowercase hexadecimal digits
};

// Whether `digests` are those the record signed; `problem` says which differs.
bool matchesSigned(const PackageDigests& digests, qint64 size, const QString& md5, const QString& sha256,
                   QString* problem);

// Adds bytes as they come; both digests at once.
class PackageHasher {
  public:
    PackageHasher();
    ~PackageHasher();
    PackageHasher(const PackageHasher&) = delete;
    PackageHasher& operator=(const PackageHasher&) = delete;

    void add(const char* data, qint64 length);
    // The result; the hasher is used up.
    PackageDigests finish();

  private:
    struct Contexts;
    std::unique_ptr<Contexts> contexts_;
    qint64 size_ = 0;
};

// Reads the open file `fd` from its start to its end in blocks of 1024 bytes when it is at most
// 1048576 bytes long, else of 10240 bytes; nullopt, with `problem`, when a read fails.
std::optional<PackageDigests> digestDescriptor(int fd, QString* problem);

// The MD5 of the file at `path` (not followed when a link) as 32 lowercase hexadecimal digits;
// empty when it cannot be read.
QString computePackageMd5(const QString& path);

}  // namespace nimbora
