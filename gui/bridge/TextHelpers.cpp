#include "gui/bridge/TextHelpers.h"

#include <QByteArray>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace nimbora {

namespace {

const QString kCalculating = QStringLiteral("calculating...");

bool isEmailSpecial(unsigned char c) {
    return c != 0 && std::strchr("()<>@,;:\\\"[]", c) != nullptr;
}

// A byte an address may hold outside a quoted string: printable ASCII other than the specials.
bool isAtomByte(unsigned char c) {
    return c >= 0x21 && c <= 0x7E && !isEmailSpecial(c);
}

// A byte a quoted string may hold: printable ASCII or the blank.
bool isQuotedByte(unsigned char c) {
    return c >= 0x20 && c <= 0x7E;
}

}  // namespace

QString formatTimeRemaining(double done, double doneAtStart, double total, int elapsedMs) {
    if (elapsedMs <= 1000) {
        return {};
    }
    const double rate = (done - doneAtStart) / elapsedMs;
    const double remaining = (total - done) / rate;
    // Without progress there is no rate to tell the time by; a remainder below zero (more done
    // than the total) or not a number means the same.
    if (!(rate > 0) || !std::isfinite(remaining) || remaining < 0) {
        return kCalculating;
    }
    // A remainder beyond the 64-bit range is shown as the longest one it can hold.
    constexpr double kLongest = 9223372036854775807.0;
    const std::int64_t millis = remaining >= kLongest ? std::numeric_limits<std::int64_t>::max()
                                                      : static_cast<std::int64_t>(remaining);
    const std::uint64_t seconds = static_cast<std::uint64_t>(millis) / 1000;
    const std::uint64_t minutes = seconds / 60;
    const std::uint64_t hours = minutes / 60;
    const std::uint64_t days = hours / 24;
    const int sec = static_cast<int>(seconds - 60 * minutes);
    const int min = static_cast<int>(minutes - 60 * hours);
    const int hr = static_cast<int>(hours - 24 * days);

    QString text = QStringLiteral("about ");
    if (days > 0) {
        text += QString::number(days) + QStringLiteral("days");
    } else if (hr > 0) {
        text += QString::asprintf("%02d:%02d h", hr, min);
    } else if (min > 0) {
        text += QString::asprintf("%02d:%02d m", min, sec);
    } else {
        if (sec < 2) {
            return kCalculating;
        }
        text += QString::number(sec) + QStringLiteral(" seconds");
    }
    return text;
}

bool isValidEmail(const QString& address) {
    const QByteArray bytes = address.toUtf8();
    const qsizetype size = bytes.size();
    const auto byteAt = [&bytes](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    if (size == 0) {
        return false;
    }

    // The local part runs up to the first "@" outside a quoted string.
    qsizetype i = 0;
    for (; i < size; ++i) {
        const unsigned char c = byteAt(i);
        if (c == '@') {
            break;
        }
        const bool opensQuote = c == '"' && (i == 0 || byteAt(i - 1) == '.' || byteAt(i - 1) == '"');
        if (!opensQuote) {
            if (!isAtomByte(c)) {
                return false;
            }
            continue;
        }
        for (++i; i < size && byteAt(i) != '"'; ++i) {
            if (byteAt(i) == '\\') {
                ++i;  // the escaped byte, which may be a double quote
                if (i == size) {
                    return false;
                }
            }
            if (!isQuotedByte(byteAt(i))) {
                return false;
            }
        }
        if (i == size) {
            return false;  // no closing quote
        }
        if (i + 1 == size || (byteAt(i + 1) != '@' && byteAt(i + 1) != '.')) {
            return false;
        }
    }
    if (i == 0 || i == size || byteAt(i - 1) == '.') {
        return false;
    }

    const qsizetype domain = i + 1;
    if (domain == size) {
        return false;
    }
    int dots = 0;
    for (qsizetype j = domain; j < size; ++j) {
        const unsigned char c = byteAt(j);
        if (!isAtomByte(c)) {
            return false;
        }
        if (c == '.') {
            if (j == domain || byteAt(j - 1) == '.') {
                return false;
            }
            ++dots;
        }
    }
    return dots > 0;
}

QString formatByteSize(quint64 bytes) {
    static const QStringList units = {QStringLiteral("Bytes"), QStringLiteral("KB"), QStringLiteral("MB"),
                                      QStringLiteral("GB"),    QStringLiteral("TB"), QStringLiteral("PB"),
                                      QStringLiteral("EB"),    QStringLiteral("ZB"), QStringLiteral("YB")};
    qsizetype unit = 0;
    quint64 current = bytes;
    quint64 previous = bytes * 1024;  // wraps; read only once a division happened
    // 1024 of a unit is one of the next: exactly 1 MiB reads "1 MB", not "1024 KB".
    while (current >= 1024) {
        previous = current;
        current >>= 10;
        ++unit;
    }
    // The value before the last division in the current unit, cut to hundredths.
    const float fraction = static_cast<float>(((previous * 100) >> 10) / 100.0);
    if (unit >= units.size()) {
        return {};
    }
    const QString number = unit <= 2 ? QString::number(current) : QString::asprintf("%.2f", fraction);
    return QStringLiteral("%1 %2").arg(number, units[unit]);
}

QString maskedShareLink(const QString& link) {
    constexpr qsizetype kSecretLength = 64;
    const qsizetype secret = std::min(link.size(), kSecretLength);
    return link.left(link.size() - secret) + QString(secret, QLatin1Char('*'));
}

}  // namespace nimbora
