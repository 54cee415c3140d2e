/*
 * Turns the text of a mount table into MountEntry values. parseMountTable cuts the text at line
 * ends, parseMountLine cuts a line at spaces and checks its form, and decodeMountEscapes undoes
 * the octal escapes of single fields. Decoding comes after the cutting, so an escaped space or new
 * line inside a path cannot split a field or a line. A failure in a helper travels up as nullopt
 * and ends as one count in `skipped`.
 */
#include "gui/shell/MountTable.h"

#include <QFile>
#include <QList>

namespace nimbora {
namespace {

bool isOctalDigit(char c) {
    return c >= '0' && c <= '7';
}

// A decimal number of at most nine digits (mount ids are small).
std::optional<int> parseId(QByteArrayView text) {
    // Nine digits give at most 999999999, so the sum below cannot overflow an int.
    if (text.isEmpty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "major:minor", both decimal.
bool isDevice(QByteArrayView text) {
    const qsizetype colon = text.indexOf(':');
    // A missing colon (-1) and an empty major part (0) both stop here, before first() gets a
    // negative length; parseId refuses an empty minor part, as in "8:".
    return colon > 0 && parseId(text.first(colon)) && parseId(text.sliced(colon + 1));
}

std::optional<QString> decodePath(QByteArrayView field) {
    std::optional<QByteArray> bytes = decodeMountEscapes(field);
    if (!bytes) return std::nullopt;
    return QFile::decodeName(*bytes);
}

}  // namespace

std::optional<QByteArray> decodeMountEscapes(QByteArrayView field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c != '\\') {
            out.append(c);
            continue;
        }
        // All three digits must lie inside the field: for "\040" alone, i is 0 and the size 4, so
        // index 3 is still valid.
        if (i + 3 >= field.size()) return std::nullopt;
        const char a = field[i + 1], b = field[i + 2], d = field[i + 3];
        // A first digit above 3 would exceed a byte: "\377" is 255, "\400" would be 256.
        if (!isOctalDigit(a) || !isOctalDigit(b) || !isOctalDigit(d) || a > '3') return std::nullopt;
        // For "\040" this is 0 | (4 << 3) | 0 = 32, a space.
        out.append(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (d - '0')));
        i += 3;
    }
    return out;
}

std::optional<MountEntry> parseMountLine(QByteArrayView line) {
    // Fields are separated by single spaces; a source may be empty, so empty fields are kept.
    QList<QByteArrayView> fields;
    qsizetype start = 0;
    // The loop runs one step past the last character so that the final field is closed too; the
    // size test comes first and keeps line[i] in range.
    for (qsizetype i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ' ') {
            fields.append(line.sliced(start, i - start));
            start = i + 1;
        }
    }
    // Six fixed fields, any optional ones, "-", then type, source and super block options.
    qsizetype separator = -1;
    // Starts behind the six fixed fields, so a "-" among those is never taken for the separator.
    for (qsizetype i = 6; i < fields.size(); ++i) {
        if (fields[i] == "-") {
            separator = i;
            break;
        }
    }
    if (separator < 0 || fields.size() != separator + 4) return std::nullopt;
    const std::optional<int> mountId = parseId(fields[0]);
    if (!mountId || !parseId(fields[1]) || !isDevice(fields[2])) return std::nullopt;
    if (!fields[3].startsWith('/') || !fields[4].startsWith('/') || fields[5].isEmpty()) return std::nullopt;
    for (qsizetype i = 6; i < separator; ++i) {
        if (fields[i].isEmpty()) return std::nullopt;
    }
    if (fields[separator + 1].isEmpty()) return std::nullopt;

    const std::optional<QString> mountPoint = decodePath(fields[4]);
    const std::optional<QByteArray> type = decodeMountEscapes(fields[separator + 1]);
    const std::optional<QString> source = decodePath(fields[separator + 2]);
    // The root field is decoded only to check its escapes; its text is not kept.
    if (!mountPoint || !type || !source || !decodeMountEscapes(fields[3])) return std::nullopt;
    return MountEntry{*mountId, *mountPoint, QString::fromUtf8(*type), *source};
}

QVector<MountEntry> parseMountTable(QByteArrayView table, int* skipped) {
    QVector<MountEntry> entries;
    int malformed = 0;
    qsizetype start = 0;
    // A final line end leaves start at the table's size, so it adds no empty line; a blank line in
    // the middle counts as malformed.
    while (start < table.size()) {
        qsizetype end = table.indexOf('\n', start);
        if (end < 0) end = table.size();
        if (std::optional<MountEntry> entry = parseMountLine(table.sliced(start, end - start))) {
            entries.append(std::move(*entry));
        } else {
            ++malformed;
        }
        start = end + 1;
    }
    if (skipped != nullptr) *skipped = malformed;
    return entries;
}

}  // namespace nimbora
