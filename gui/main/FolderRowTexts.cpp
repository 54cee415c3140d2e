/*
 * Derives the strings shown for one folder from values handed in, without reading the model or the
 * core. The type, size and owner texts come from the caller, so one set can feed both the second
 * column and the tooltip. Nothing is kept between calls, and unknown type or order numbers fall to
 * a default instead of failing.
 */
#include "gui/main/FolderRowTexts.h"

#include <QCoreApplication>
#include <QDir>

#include "gui/shell/NimboraConstants.h"

namespace nimbora {

QString folderTypeText(int folderType) {
    switch (folderType) {
        case NimboraConstants::FolderZededuvi:
            return QStringLiteral("ZEDEDUVI");
        case NimboraConstants::FolderSync:
            return QStringLiteral("SYNC");
        case NimboraConstants::FolderBackup:
            return QStringLiteral("BACKUP");
        default:
            return {};
    }
}

QString secondColumnText(int order, const QString& sizeText, const QString& owner, const QString& typeText) {
    switch (order) {
        case SortByName:
        case SortBySize:
            return sizeText;
        case SortByOwner:
            return owner;
        case SortByFolderType:
            return typeText;
        default:
            return {};
    }
}

// Name and size order share the default, which an unknown order such as 7 also takes. The strings
// are looked up in the "ReduxUIFoldersWidget" translation context; under another context name
// their translations would not be found.
QString secondColumnCaption(int order) {
    switch (order) {
        case SortByOwner:
            return QCoreApplication::translate("ReduxUIFoldersWidget", "Owner");
        case SortByFolderType:
            return QCoreApplication::translate("ReduxUIFoldersWidget", "Folder Type");
        default:
            return QCoreApplication::translate("ReduxUIFoldersWidget", "Size");
    }
}

QString absoluteMountPoint(const QString& mountPoint) {
    return mountPoint.isEmpty() ? QString() : QDir(mountPoint).absolutePath();
}

QString folderToolTip(FileSystemState state, const QString& typeText, const QString& sizeText,
                      const QString& mountPoint) {
    if (state == FileSystemState_NotMounted) {
        return QCoreApplication::translate("ReduxUIFoldersWidget",
                                           "Double Click on this folder to activate it!");
    }
    // With an empty mount point the last line ends after "Location: ".
    return QStringLiteral("Type: ") + typeText + QStringLiteral("\nSize: ") + sizeText +
           QStringLiteral("\nLocation: ") + absoluteMountPoint(mountPoint);
}

bool isOwnFolder(const QString& owner, const QString& userUuid) {
    return owner.isEmpty() || owner == NimboraConstants::supportAccountOwner() ||
           (!userUuid.isEmpty() && owner == userUuid);
}

}  // namespace nimbora
