/*
 * Decides whether an offered version is newer by cutting both texts into tokens and comparing them
 * pair by pair; the first pair that differs settles it, and otherwise the first token past the
 * common length does. isNewerVersion() puts the user's ignored version in front of that
 * comparison. Apart from reading this setting, the functions keep no state.
 */
#include "gui/updater/VersionControl.h"

#include <QByteArray>

#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"

namespace nimbora {

namespace {

VersionControl::TokenClass versionCharClass(QChar c) {
    if (c >= u'0' && c <= u'9') {
        return VersionControl::Digits;
    }
    // ASCII symbols such as "+" or "~" separate like the other ASCII punctuation.
    const bool asciiSymbol = c.unicode() < 0x80 && c.isSymbol();
    if (c.isSpace() || c.isPunct() || asciiSymbol) {
        return VersionControl::Separator;
    }
    return VersionControl::Letters;
}

// Kept apart from the enum's numbers, which give another order: Separator is 2 there but ranks
// below Digits here.
int versionClassRank(VersionControl::TokenClass tokenClass) {
    switch (tokenClass) {
        case VersionControl::Digits:
            return 2;
        case VersionControl::Separator:
            return 1;
        case VersionControl::Letters:
            break;
    }
    return 0;
}

// Two digit tokens by value, at any length: leading zeros dropped, then the longer is the greater,
// and equal lengths compare digit by digit.
int compareDigitTokens(const QString& a, const QString& b) {
    const auto withoutLeadingZeros = [](const QString& digits) {
        qsizetype start = 0;
        while (start < digits.size() && digits.at(start) == u'0') {
            ++start;
        }
        return digits.mid(start);
    };
    // "007" against "12" becomes "7" against "12", and the shorter is less. "0" and "00" both
    // become empty and so count as equal.
    const QString x = withoutLeadingZeros(a);
    const QString y = withoutLeadingZeros(b);
    if (x.size() != y.size()) {
        return x.size() < y.size() ? -1 : 1;
    }
    // Reduced to -1, 0 or 1, because compare promises only a sign while isNewerVersion tests for
    // exactly -1.
    const int order = x.compare(y);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int compareLetterTokens(const QString& a, const QString& b) {
    const int order = a.toUtf8().compare(b.toUtf8());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

VersionControl::TokenClass VersionControl::classifyToken(const QString& token) {
    return token.isEmpty() ? Letters : versionCharClass(token.at(0));
}

QStringList VersionControl::tokenize(const QString& text) {
    QStringList tokens;
    QString open;
    TokenClass openClass = Letters;
    for (const QChar c : text) {
        const TokenClass charClass = versionCharClass(c);
        // A separator is closed even before another separator, so ".." makes two tokens, while
        // "1.0beta2" gives "1", ".", "0", "beta", "2".
        if (!open.isEmpty() && (charClass != openClass || charClass == Separator)) {
            tokens.append(open);
            open.clear();
        }
        open.append(c);
        openClass = charClass;
    }
    if (!open.isEmpty()) {
        tokens.append(open);
    }
    return tokens;
}

int VersionControl::compareTokens(const QString& first, const QString& second) {
    const QStringList a = tokenize(first);
    const QStringList b = tokenize(second);
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        const TokenClass classA = classifyToken(a.at(i));
        const TokenClass classB = classifyToken(b.at(i));
        if (classA != classB) {
            // "1.0.1" against "1.0b" meets "." and "b" at the fourth token; the separator ranks
            // higher, so the first is newer.
            return versionClassRank(classA) > versionClassRank(classB) ? 1 : -1;
        }
        // Stays 0 for two separators, whichever they are: "1-0" equals "1.0".
        int order = 0;
        if (classA == Digits) {
            order = compareDigitTokens(a.at(i), b.at(i));
        } else if (classA == Letters) {
            order = compareLetterTokens(a.at(i), b.at(i));
        }
        if (order != 0) {
            return order;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    // Past the common length: letters make the longer text a pre-release of the shorter, digits or
    // a separator a later release.
    const bool firstLonger = a.size() > b.size();
    const QString& next = firstLonger ? a.at(common) : b.at(common);
    const bool longerIsNewer = classifyToken(next) != Letters;
    // For "1.0" against "1.0beta" both flags are false, so the result is 1; against "1.0.1" the
    // longer is newer, the flags differ and the result is -1.
    return (firstLonger == longerIsNewer) ? 1 : -1;
}

bool VersionControl::isNewerVersion(const QString& version, const QString& running) {
    if (version == running) {
        return false;
    }
    // The ignored version is matched as exact text, so "1.0" ignored does not hide "1.00".
    const QString ignoredKey = QString::fromLatin1(NimboraConstants::kIgnoredVersion);
    if (GuiSettings::contains(ignoredKey) && GuiSettings::readText(ignoredKey) == version) {
        return false;
    }
    return compareTokens(running, version) == -1;
}

}  // namespace nimbora
