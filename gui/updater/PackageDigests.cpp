/*
 * Computes the size, MD5 and SHA-256 of a package in a single read and compares them with expected
 * values. digestDescriptor() feeds the blocks it reads to a PackageHasher, which passes them to
 * two OpenSSL contexts and counts the bytes. A read error comes back as nullopt with a text, but a
 * digest that cannot be started or finished throws std::runtime_error.
 */
#include "gui/updater/PackageDigests.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "gui/updater/SystemErrorText.h"
#include "gui/updater/UniqueFd.h"

namespace nimbora {

// A digest context that frees itself; outside the anonymous namespace, since PackageHasher's
// contexts hold it.
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

namespace {

constexpr qint64 kSmallPackageLimit = 1048576;
constexpr qint64 kSmallBlock = 1024;
constexpr qint64 kLargeBlock = 10240;

// The context is owned before it is initialised, so the throw frees it.
DigestContext startDigest(const EVP_MD* digest) {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) {
        throw std::runtime_error("PackageHasher: cannot start a digest");
    }
    return context;
}

// Two digits per byte, with leading zeros kept: the 16 bytes of an MD5 give 32 digits, and a byte
// of value 10 gives "0a".
QString finishDigest(EVP_MD_CTX* context) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, value, &length) != 1)
        throw std::runtime_error("PackageHasher: digest failed");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(value), int(length)).toHex());
}

}  // namespace

struct PackageHasher::Contexts {
    DigestContext md5 = startDigest(EVP_md5());
    DigestContext sha256 = startDigest(EVP_sha256());
};

PackageHasher::PackageHasher() : contexts_(std::make_unique<Contexts>()) {}
// Defined here because unique_ptr can delete Contexts only where that type is complete.
PackageHasher::~PackageHasher() = default;

void PackageHasher::add(const char* data, qint64 length) {
    // A negative length would turn into a huge size_t below.
    if (length <= 0) return;
    EVP_DigestUpdate(contexts_->md5.get(), data, size_t(length));
    EVP_DigestUpdate(contexts_->sha256.get(), data, size_t(length));
    size_ += length;
}

PackageDigests PackageHasher::finish() {
    return PackageDigests{size_, finishDigest(contexts_->md5.get()), finishDigest(contexts_->sha256.get())};
}

// Reports the first difference in the order size, SHA-256, MD5, and leaves `problem` untouched on
// a match. `problem` must not be null.
bool matchesSigned(const PackageDigests& digests, qint64 size, const QString& md5, const QString& sha256,
                   QString* problem) {
    if (digests.size != size) {
        *problem = QStringLiteral("The update package has %1 bytes, not %2.").arg(digests.size).arg(size);
    } else if (digests.sha256 != sha256) {
        *problem = QStringLiteral("The update package's SHA-256 does not match.");
    } else if (digests.md5 != md5) {
        *problem = QStringLiteral("The update package's MD5 does not match.");
    } else {
        return true;
    }
    return false;
}

std::optional<PackageDigests> digestDescriptor(int fd, QString* problem) {
    struct stat status {};
    // Rewinding lets a descriptor that was already read or written be digested whole; one that
    // cannot seek, such as a pipe, is refused.
    if (::fstat(fd, &status) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        *problem = systemErrorText(QStringLiteral("Cannot read the update package"), errno);
        return std::nullopt;
    }
    // The length from fstat picks the block size and nothing else; the reported size is the count
    // of bytes really read.
    const qint64 blockSize = status.st_size <= kSmallPackageLimit ? kSmallBlock : kLargeBlock;
    QByteArray block(int(blockSize), Qt::Uninitialized);
    PackageHasher hasher;
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), size_t(blockSize));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            *problem = systemErrorText(QStringLiteral("Cannot read the update package"), errno);
            return std::nullopt;
        }
        // A read may return less than a block, and the rest of the buffer then holds no data of
        // this read.
        hasher.add(block.constData(), got);
    }
    return hasher.finish();
}

QString computePackageMd5(const QString& path) {
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return {};
    QString problem;
    const std::optional<PackageDigests> digests = digestDescriptor(fd.get(), &problem);
    // An empty result means failure; an empty file still has an MD5 of 32 digits.
    return digests ? digests->md5 : QString();
}

}  // namespace nimbora
