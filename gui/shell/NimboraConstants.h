// The GUI's shared constants: the product name, the settings store and its keys, the compiled-in
// pictures, the web addresses by host role, the keys of the core's progress messages, shared menu
// texts and the small types that travel in the GUI's signals. The account results
// (NimboraConstants::AuthResults) are the bridge's.
#pragma once

#include <QString>
#include <QtGlobal>

#include "gui/bridge/AuthResults.h"

namespace nimbora::NimboraConstants {

inline constexpr char kProductName[] = "Nimbora";

// The user settings store: QSettings(kSettingsOrganization, kSettingsApplication), native format.
inline constexpr char kSettingsOrganization[] = "nimbora";
inline constexpr char kSettingsApplication[] = "nimboraui";

// Settings keys.
inline constexpr char kIsStartUp[] = "IsStartUp";
inline constexpr char kAlreadyRan[] = "alreadyRan";
inline constexpr char kRememberLogin[] = "RememberLogin";
inline constexpr char kVideoOnStartup[] = "VideoOnStartup";
inline constexpr char kDisableAllNotify[] = "DisableAllNotify";
inline constexpr char kUploadStatusNotify[] = "UploadStatusNotify";
inline constexpr char kDisableExitNotify[] = "DisableExitNotify";
inline constexpr char kHideSuggestions[] = "HideSuggestions";
inline constexpr char kDetectExternal[] = "DetectExternal";
inline constexpr char kScanDownloads[] = "ScanDownloads";
inline constexpr char kDownloadsPath[] = "DownloadsPath";
inline constexpr char kManageCache[] = "ManageCache";
inline constexpr char kHideDockIcon[] = "HideDockIcon";
inline constexpr char kPromptFolderType[] = "PromptFolderType";
inline constexpr char kFolderType[] = "FolderType";
inline constexpr char kFolderActivation[] = "FolderActivation";
inline constexpr char kDisableIconAnim[] = "DisableIconAnim";
inline constexpr char kDontShowGettingStarted[] = "DontShowGettingStarted";
inline constexpr char kAutoInstallUpdate[] = "AutoInstallUpdate";
inline constexpr char kIgnoredVersion[] = "IgnoredVersion";
inline constexpr char kCacheSize[] = "cacheSize";
inline constexpr char kCurrentDeviceID1[] = "CurrentDeviceID1";
// Legacy keys of stored logins; the stored login itself lives in StoredLogin, never here.
inline constexpr char kCurrentDeviceID2[] = "CurrentDeviceID2";
inline constexpr char kCurrentDeviceID3[] = "CurrentDeviceID3";
inline constexpr char kCurrentDeviceID5[] = "CurrentDeviceID5";
inline constexpr char kCurrentDeviceID6[] = "CurrentDeviceID6";

// Arrays of the settings store and their entry keys.
inline constexpr char kResumeArray[] = "resume";
inline constexpr char kResumeEntry[] = "path";
inline constexpr char kDeactivatedArray[] = "deactivated";
inline constexpr char kDeactivatedEntry[] = "folderID";

// Compiled-in pictures.
inline constexpr char kAppIcon[] = ":icons/nimboraAppIcon.png";
inline constexpr char kTrayIconIdle[] = ":reduxAssets/taskbarIcon.png";
inline constexpr char kTrayIconUpgrade[] = ":reduxAssets/taskbarIcon_Upgrade.png";
inline constexpr char kTrayIconWorking[] = ":reduxAssets/taskbarIcon_Working.png";

// Keys of the core's progress messages (CoreInterface::CoreStateCallBackArguments).
inline constexpr char kProgressUuid[] = "uuid";
inline constexpr char kProgressStartPath[] = "startPath";
inline constexpr char kProgressSentBytes[] = "sentBytes";
inline constexpr char kProgressTotalBytes[] = "totalBytes";

// The pages of the main window.
enum TabID : int {
    TabStorage = 0,
    TabSync = 1,
    TabShare = 2,
    TabManage = 3,
    TabSettings = 4,
    TabGetHelp = 5,
    TabDownloads = 7,
    TabStorageToo = 9,
};

// The type of a new cloud folder (the core's numbers).
enum FolderTypes : int {
    FolderZededuvi = 0,
    FolderSync = 4,
    FolderBackup = 5,
};

// One progress report of one folder.
struct ProgressInfo {
    enum Type : qint32 { Started = 0, Running = 1, Paused = 2, Cancelled = 3, Done = 4 };

    QString uuid;
    qint32 type = Started;
    QString path;
    qint64 baseBytes = 0;
    qint64 totalBytes = 0;
    qint64 sentBytes = 0;
    QString message;
};

}  // namespace nimbora::NimboraConstants
