// The settings page's two tabs: "General" with the login remembered, "Advanced" with the cache
// managed by hand (its slider and bubble lit); and its question before clearing the cache.
#include <QSettings>
#include <QTabWidget>
#include <memory>

#include "gui/account/ReduxUISettingsWidget.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {
namespace {

QSettings settingsShotsStore() {
    return QSettings(QString::fromLatin1(NimboraConstants::kSettingsOrganization),
                     QString::fromLatin1(NimboraConstants::kSettingsApplication));
}

// The page over the fakes with 250 GiB free and 12 GiB in the cache. The settings it shows are
// stored while the picture is taken (the page reloads them when shown) and removed afterwards.
struct SettingsPageForShots {
    SettingsPageForShots(bool manageCache, int tab) {
        const QList<std::pair<const char*, QVariant>> values = {
            {NimboraConstants::kRememberLogin, 1},
            {NimboraConstants::kDownloadsPath, QStringLiteral("/home/user/Downloads")},
            {NimboraConstants::kManageCache, manageCache ? 1 : 0},
            {NimboraConstants::kCacheSize, 40.0},
            {NimboraConstants::kPromptFolderType, 0},
            {NimboraConstants::kFolderType, 1},
        };
        QSettings store = settingsShotsStore();
        for (const auto& [key, value] : values) {
            keys.append(QString::fromLatin1(key));
            saved.append(store.value(keys.back()));
            store.setValue(keys.back(), value);
        }
        core.setAnswer(QStringLiteral("getCacheFreeSpace"), QVariant::fromValue(quint64{250} << 30));
        core.setAnswer(QStringLiteral("getDiskCacheSize"), QVariant::fromValue(quint64{12} << 30));
        core.setLoginInfo({FakeCore::kEmail, QStringLiteral("hash"), QString()});
        page = std::make_unique<ReduxUISettingsWidget>(context);
        page->findChild<QTabWidget*>(QStringLiteral("tabWidget"))->setCurrentIndex(tab);
    }
    ~SettingsPageForShots() {
        page.reset();
        QSettings store = settingsShotsStore();
        for (qsizetype i = 0; i < keys.size(); ++i) {
            if (saved[i].isValid()) {
                store.setValue(keys[i], saved[i]);
            } else {
                store.remove(keys[i]);
            }
        }
    }

    QStringList keys;
    QVariantList saved;
    FakeCore core;
    ScriptedPrompts prompts;
    ShellContext context{core, prompts, CommandContext{&core, QString()}, [](const QUrl&) {}};
    std::unique_ptr<ReduxUISettingsWidget> page;
};

Screenshot settingsShot(bool manageCache, int tab) {
    auto shots = std::make_shared<SettingsPageForShots>(manageCache, tab);
    return Screenshot{shots->page.get(), shots};
}

}  // namespace

NIMBORA_SCREENSHOT(settings_page_general) {
    return settingsShot(true, 0);
}

NIMBORA_SCREENSHOT(settings_page_advanced) {
    return settingsShot(false, 1);
}

NIMBORA_SCREENSHOT(settings_clear_cache_question) {
    SettingsPageForShots shots(true, 1);
    shots.prompts.answer(QMessageBox::Cancel);
    shots.page->onClearCacheButtonClicked();
    if (shots.prompts.messages().isEmpty()) return Screenshot{};
    return messageBoxShot(shots.prompts.messages().back());
}

}  // namespace nimbora::test
