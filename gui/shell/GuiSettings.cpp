/*
 * Wraps QSettings so that readers get a typed value or a clear absence. Scalar reads pass through
 * one type filter and, for numbers, a checked conversion; path reads add the decoding of the older
 * form on top of the text reads. Single values use a temporary QSettings that lives for one
 * statement, whereas the array functions keep one object for the whole call, because the current
 * group and index are state of that object.
 */
#include "gui/shell/GuiSettings.h"

#include <QMetaType>
#include <QSettings>

#include "gui/shell/NimboraConstants.h"

namespace nimbora::GuiSettings {
namespace {

// QSettings cannot be copied or moved; returning the freshly built object works because it is
// constructed directly in the caller's place.
QSettings settingsFile() {
    return QSettings(QString::fromLatin1(NimboraConstants::kSettingsOrganization),
                     QString::fromLatin1(NimboraConstants::kSettingsApplication));
}

// A stored value as a number or a text: the store keeps texts (INI), while values written in
// this process may still be held with the type they were written with. Lists, maps and other
// types are no text.
bool isScalarSetting(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::QString:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
            return true;
        default:
            return false;
    }
}

QString settingText(const QVariant& value) {
    return isScalarSetting(value) ? value.toString() : QString();
}

}  // namespace

bool contains(const QString& key) {
    return settingsFile().contains(key);
}

// The type filter comes first because toInt would also convert types such as bool. The text "1"
// gives 1, while "yes" and an absent key give nullopt.
std::optional<int> readInt(const QString& key) {
    const QVariant value = settingsFile().value(key);
    if (!isScalarSetting(value)) return std::nullopt;
    bool ok = false;
    const int number = value.toInt(&ok);
    return ok ? std::optional<int>(number) : std::nullopt;
}

bool readsOne(const QString& key) {
    return readInt(key) == 1;
}

// An absent key is nullopt, which equals neither 0 nor 1, so this is not the negation of readsOne.
bool readsZero(const QString& key) {
    return readInt(key) == 0;
}

std::optional<double> readDouble(const QString& key) {
    const QVariant value = settingsFile().value(key);
    if (!isScalarSetting(value)) return std::nullopt;
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? std::optional<double>(number) : std::nullopt;
}

QString readText(const QString& key) {
    return settingText(settingsFile().value(key));
}

NimboraConstants::FolderTypes readFolderType() {
    switch (readInt(QString::fromLatin1(NimboraConstants::kFolderType)).value_or(0)) {
        case 1:
            return NimboraConstants::FolderSync;
        case 2:
            return NimboraConstants::FolderBackup;
        default:
            return NimboraConstants::FolderZededuvi;
    }
}

void writeInt(const QString& key, int value) {
    settingsFile().setValue(key, value);
}

void writeDouble(const QString& key, double value) {
    settingsFile().setValue(key, value);
}

void writeText(const QString& key, const QString& value) {
    settingsFile().setValue(key, value);
}

void remove(const QString& key) {
    settingsFile().remove(key);
}

QString readPath(const QString& key) {
    return decodeStoredPath(readText(key));
}

void writePath(const QString& key, const QString& path) {
    writeText(key, path);
}

// "?home?docs" becomes "/home/docs", while "/home/a?b" stays as it is: its "/" shows that the "?"
// belongs to a name.
QString decodeStoredPath(const QString& stored) {
    if (!stored.contains(QLatin1Char('?')) || stored.contains(QLatin1Char('/'))) return stored;
    QString path = stored;
    path.replace(QLatin1Char('?'), QLatin1Char('/'));
    return path;
}

QStringList readArray(const QString& array, const QString& entry) {
    QSettings settings = settingsFile();
    const int size = settings.beginReadArray(array);
    QStringList values;
    values.reserve(size);
    // An entry that lacks the value still adds an empty text, so list positions match the stored
    // ones.
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        values.append(settingText(settings.value(entry)));
    }
    settings.endArray();
    return values;
}

void writeArray(const QString& array, const QString& entry, const QStringList& values) {
    QSettings settings = settingsFile();
    // Without this, replacing five entries by two would leave the keys of the other three in the
    // store.
    settings.remove(array);
    settings.beginWriteArray(array, static_cast<int>(values.size()));
    for (int i = 0; i < values.size(); ++i) {
        settings.setArrayIndex(i);
        settings.setValue(entry, values.at(i));
    }
    settings.endArray();
}

void removeArray(const QString& array) {
    QSettings settings = settingsFile();
    settings.beginGroup(array);
    // An empty key inside a group removes everything in that group, the array's size included.
    settings.remove(QString());
    settings.endGroup();
}

QStringList readPathArray(const QString& array, const QString& entry) {
    QStringList paths = readArray(array, entry);
    for (QString& path : paths) path = decodeStoredPath(path);
    return paths;
}

}  // namespace nimbora::GuiSettings
