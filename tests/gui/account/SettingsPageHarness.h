// The settings page over fakes, for the settings page's and the autostart entry's tests: a
// configuration folder of its own (the autostart entry and the stored login's file), a session bus
// address where no bus listens (no keyring answers: the login goes to the file), an empty settings
// store, and the fake core answering `freeBytes` for the cache's folder.
#pragma once

#include <QCheckBox>
#include <QSettings>
#include <memory>
#include <optional>

#include "gui/account/ReduxUISettingsWidget.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::test {

inline constexpr quint64 kSettingsOneGiB = quint64{1} << 30;

inline QSettings settingsPageStore() {
    return QSettings(QString::fromLatin1(NimboraConstants::kSettingsOrganization),
                     QString::fromLatin1(NimboraConstants::kSettingsApplication));
}

class SettingsPageHarness {
  public:
    SettingsPageHarness() { settingsPageStore().clear(); }
    ~SettingsPageHarness() {
        page.reset();
        settingsPageStore().clear();
    }

    SettingsPageHarness(const SettingsPageHarness&) = delete;
    SettingsPageHarness& operator=(const SettingsPageHarness&) = delete;

    // Builds the page (again), with `freeBytes` free for the cache (nullopt: unreadable).
    ReduxUISettingsWidget& build(std::optional<quint64> freeBytes = 250 * kSettingsOneGiB) {
        page.reset();
        if (freeBytes) {
            core.setAnswer(QStringLiteral("getCacheFreeSpace"), QVariant::fromValue(*freeBytes));
        } else {
            core.clearAnswer(QStringLiteral("getCacheFreeSpace"));
        }
        page = std::make_unique<ReduxUISettingsWidget>(context);
        return *page;
    }

    template <class Control>
    Control* control(const char* name) const {
        return page->findChild<Control*>(QString::fromLatin1(name));
    }
    QCheckBox* box(const char* name) const { return control<QCheckBox>(name); }

    std::filesystem::path configFolder() const { return folders / "config"; }
    std::filesystem::path autostartFile() const { return configFolder() / "autostart" / "nimbora.desktop"; }

    TempDir folders{"settings-page"};
    ScopedEnvironment environment{
        {{"XDG_CONFIG_HOME", (folders / "config").string()},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folders / "no-bus").string()}}};
    FakeCore core;
    ScriptedPrompts prompts;
    ShellContext context{core, prompts, CommandContext{&core, QString()}, [](const QUrl&) {}};
    std::unique_ptr<ReduxUISettingsWidget> page;
};

}  // namespace nimbora::test
