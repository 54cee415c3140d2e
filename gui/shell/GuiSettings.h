// The user settings store (NimboraConstants::kSettingsOrganization, kSettingsApplication, native
// format), read and written through a short-lived QSettings at each access.
//
// Reading rule: readers ask without a default. A switch is on only when its value is present and
// reads as the integer 1 (QVariant::toInt with ok); a value of another type, or text that is no
// integer, reads as absent. Paths are stored byte-exact; an older value that holds "?" and no "/"
// (once written with every "/" as "?") is read with "?" as "/".
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "gui/shell/NimboraConstants.h"

namespace nimbora::GuiSettings {

// The key named by one of NimboraConstants' key constants.
inline QString key(const char* name) {
    return QString::fromLatin1(name);
}

bool contains(const QString& key);
// The integer value, or nullopt when the key is absent or does not read as an integer.
std::optional<int> readInt(const QString& key);
// readInt(key) == 1, readInt(key) == 0.
bool readsOne(const QString& key);
bool readsZero(const QString& key);
std::optional<double> readDouble(const QString& key);
// The text value; empty when absent.
QString readText(const QString& key);

// The folder type a new folder gets without asking (`FolderType`): 1 Sync, 2 Backup, anything
// else, absent too, Zededuvi.
NimboraConstants::FolderTypes readFolderType();

void writeInt(const QString& key, int value);
void writeDouble(const QString& key, double value);
void writeText(const QString& key, const QString& value);
void remove(const QString& key);

// A path value, with the older "?" form read back.
QString readPath(const QString& key);
void writePath(const QString& key, const QString& path);
// The older "?" form of a stored path turned back: "?" as "/" when the text holds no "/".
QString decodeStoredPath(const QString& stored);

// Arrays: the entries' `entry` values in order; a write replaces the whole array; removeArray
// removes every entry.
QStringList readArray(const QString& array, const QString& entry);
void writeArray(const QString& array, const QString& entry, const QStringList& values);
void removeArray(const QString& array);
// An array of paths (each entry as written, byte-exact), the older "?" form of each read back.
QStringList readPathArray(const QString& array, const QString& entry);

}  // namespace nimbora::GuiSettings
