// The folders of a GUI test program: home, configuration, cache, application data and the
// settings store in a temporary folder of the run, so that nothing of the user's is read or
// written. XDG_DATA_HOME is unset; XDG_RUNTIME_DIR is unset, or a private folder of the run where
// the program needs one (Qt's X platform wants it). Made before the QApplication, kept until
// after it.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>

#include "gui/shell/NimboraConstants.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::test {

class GuiTestFolders {
  public:
    enum class RuntimeFolder { Unset, Private };

    GuiTestFolders(const char* name, RuntimeFolder runtime) : folders_(name) {
        std::map<std::string, std::string> values = {
            {"HOME", (folders_ / "home").string()},
            {"XDG_CONFIG_HOME", (folders_ / "config").string()},
            {"XDG_CACHE_HOME", (folders_ / "cache").string()},
            {"NIMBORAHOMEDIR", (folders_ / "home").string()},
            {"NIMBORACACHEDIR", (folders_ / "cache").string()},
            {"APPDATA", (folders_ / "appdata").string()},
        };
        std::vector<std::string> cleared = {"XDG_DATA_HOME"};
        if (runtime == RuntimeFolder::Private) {
            std::filesystem::create_directories(folders_ / "runtime");
            std::filesystem::permissions(folders_ / "runtime", std::filesystem::perms::owner_all);
            values["XDG_RUNTIME_DIR"] = (folders_ / "runtime").string();
        } else {
            cleared.push_back("XDG_RUNTIME_DIR");
        }
        environment_.emplace(values, cleared);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString((folders_ / "settings").string()));
    }

    const TempDir& root() const { return folders_; }

  private:
    TempDir folders_;
    std::optional<ScopedEnvironment> environment_;
};

// The program's settings store (under the test's folders), for reading what the code under test
// stored and for clearing it.
inline QSettings guiSettingsStore() {
    return QSettings(QString::fromLatin1(NimboraConstants::kSettingsOrganization),
                     QString::fromLatin1(NimboraConstants::kSettingsApplication));
}

// A settings array as the store holds it: the `entry` value of each element in order; nullopt when
// the array is absent.
inline std::optional<QStringList> storedArray(const QString& array, const QString& entry) {
    QSettings store = guiSettingsStore();
    if (!store.childGroups().contains(array)) return std::nullopt;
    QStringList values;
    const int size = store.beginReadArray(array);
    for (int i = 0; i < size; ++i) {
        store.setArrayIndex(i);
        values.append(store.value(entry).toString());
    }
    store.endArray();
    return values;
}

// Writes a settings array as an earlier run of the program would have left it.
inline void storeArray(const QString& array, const QString& entry, const QStringList& values) {
    QSettings store = guiSettingsStore();
    store.beginWriteArray(array);
    for (int i = 0; i < values.size(); ++i) {
        store.setArrayIndex(i);
        store.setValue(entry, values.at(i));
    }
    store.endArray();
}

}  // namespace nimbora::test
