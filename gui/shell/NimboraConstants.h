// The GUI's shared constants: the product name, the settings store and its keys, the compiled-in
// pictures, the web addresses by host role, the keys of the core's progress messages, shared menu
// texts and the small types that travel in the GUI's signals. The account results
// (NimboraConstants::AuthResults) are the bridge's.
#pragma once

#include <QString>
#include <QUrl>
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

// The update package's file name in the updater's private folder (the package manager wants the suffix).
inline constexpr char kUpdatePackageFileName[] = "NimboraUpdate.deb";

// Web addresses: a host by its role and a path. Every address is HTTPS. The web site, support
// and distribution hosts are the environment variables of these names when set and not empty,
// else the defaults below (under the reserved ".invalid" domain: an installation that is not
// configured reaches nothing); the portal host is the core's own (NIMBORA_PORTAL_HOST).
enum class HostRole { WebSite, Portal, Support, Distribution };

inline constexpr char kWebHostVariable[] = "NIMBORA_WEB_HOST";
inline constexpr char kSupportHostVariable[] = "NIMBORA_SUPPORT_HOST";
inline constexpr char kDistHostVariable[] = "NIMBORA_DIST_HOST";
inline constexpr char kDefaultWebHost[] = "www.nimbora.invalid";
inline constexpr char kDefaultSupportHost[] = "support.nimbora.invalid";
inline constexpr char kDefaultDistHost[] = "dist.nimbora.invalid";

// The host of `role`, "host" or "host:port", read at each call.
QString host(HostRole role);

struct WebPage {
    HostRole role;
    const char* path;  // with the query's start where a value follows
};

inline constexpr WebPage kUpdateFeed{HostRole::Distribution, "/update/newUpdateWin.xml"};
inline constexpr WebPage kReleaseNotes{HostRole::Distribution, "/releaseNotes.html"};
// Followed by the client id.
inline constexpr WebPage kFacebookLogin{HostRole::WebSite, "/client/login/facebook?client="};
inline constexpr WebPage kTwitterLogin{HostRole::WebSite, "/client/login/twitter?client="};
inline constexpr WebPage kSocialLoginComplete{HostRole::WebSite, "/client/auth-complete?client="};
// Followed by the e-mail address.
inline constexpr WebPage kIncentiveStatus{HostRole::Portal, "/client/user-incentive-status?email="};
inline constexpr WebPage kPortalLogin{HostRole::Portal, "/login"};
inline constexpr WebPage kPortalFacebookLogin{HostRole::Portal, "/login?next=/login/force_auth_facebook/"};
inline constexpr WebPage kPortalTwitterLogin{HostRole::Portal, "/login?next=/login/force_auth_twitter/"};
inline constexpr WebPage kInvitation{HostRole::WebSite, "/client/invite/"};
inline constexpr WebPage kPasswordReset{HostRole::WebSite, "/go/forgot-password"};
inline constexpr WebPage kLicenceAgreement{HostRole::WebSite, "/go/eula"};
inline constexpr WebPage kStorageVideo{HostRole::WebSite, "/videos/#storageVideo!"};
inline constexpr WebPage kSyncVideo{HostRole::WebSite, "/videos/#syncVideo!"};
inline constexpr WebPage kBackupVideo{HostRole::WebSite, "/videos/#backupVideo!"};
inline constexpr WebPage kSendVideo{HostRole::WebSite, "/videos/#sendVideo!"};
inline constexpr WebPage kSupportSite{HostRole::Support, "/"};
inline constexpr WebPage kFrequentQuestions{HostRole::Support,
                                            "/forums/21030082-frequently-asked-questions-faq"};

// "https://", the page's host, its path and `value` percent-encoded (a client id, an e-mail).
QUrl webAddress(const WebPage& page, const QString& value = QString());

// The e-mail address of the service's support account: folders it owns count as the user's own,
// and the social login's failure texts name it.
QString supportAccountOwner();

// Shared menu and instruction texts (translation context "NimboraConstants"): the folder row's
// context menu, and the instruction over the drop areas of the cloudify and share pages.
inline constexpr char kTranslationContext[] = "NimboraConstants";
inline constexpr char kMenuActivate[] = QT_TRANSLATE_NOOP("NimboraConstants", "Activate");
inline constexpr char kMenuDeactivate[] = QT_TRANSLATE_NOOP("NimboraConstants", "Deactivate");
inline constexpr char kMenuSendThis[] = QT_TRANSLATE_NOOP("NimboraConstants", "Send This...");
inline constexpr char kMenuFolderInfo[] = QT_TRANSLATE_NOOP("NimboraConstants", "Folder Info");
inline constexpr char kMenuRemove[] = QT_TRANSLATE_NOOP("NimboraConstants", "Remove");
inline constexpr char kMenuCancel[] = QT_TRANSLATE_NOOP("NimboraConstants", "Cancel");
inline constexpr char kMenuChangeFolderPath[] =
    QT_TRANSLATE_NOOP("NimboraConstants", "Change Folder Path...");
inline constexpr char kMenuOpenInExplorer[] = QT_TRANSLATE_NOOP("NimboraConstants", "Open in Explorer");
inline constexpr char kClickToOpenExplorer[] =
    QT_TRANSLATE_NOOP("NimboraConstants", "Click to open Explorer");

// Keys of the core's progress messages (CoreApi::CoreStateCallBackArguments).
inline constexpr char kProgressUuid[] = "uuid";
inline constexpr char kProgressStartPath[] = "startPath";
inline constexpr char kProgressSentBytes[] = "sentBytes";
inline constexpr char kProgressTotalBytes[] = "totalBytes";
// In a done report: how many files of the folder could not be uploaded (absent when none).
inline constexpr char kProgressFailedFiles[] = "failedFiles";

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
