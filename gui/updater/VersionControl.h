// Whether the version text an update feed offers is newer than the running program's. Both texts
// are cut into tokens (a run of digits, a run of letters, or one separator character); digit tokens
// compare by value at any length, letter tokens as UTF-8 bytes, and letters after a common beginning
// mark a pre-release (1.0beta is older than 1.0). Only the ASCII digits 0-9 are digits; white space
// and punctuation of any script are separators; every other character counts as a letter.
#pragma once

#include <QString>
#include <QStringList>

namespace nimbora {

class VersionControl {
  public:
    // Token classes; the number is the class's code, the rank when two classes meet is digits over
    // separators over letters.
    enum TokenClass { Digits = 0, Letters = 1, Separator = 2 };

    // True when `version` should be offered to a program running `running` (buildVersionString in
    // the program): it is not `running` itself, not the version the user chose to ignore
    // ("IgnoredVersion"), and compareTokens(running, version) is -1.
    static bool isNewerVersion(const QString& version, const QString& running);
    // The ordered tokens of `text`; none for an empty text.
    static QStringList tokenize(const QString& text);
    // -1 when `first` is older than `second`, 0 when they count as equal, 1 when it is newer.
    static int compareTokens(const QString& first, const QString& second);
    // The class of a token, decided by its first character.
    static TokenClass classifyToken(const QString& token);
};

}  // namespace nimbora
