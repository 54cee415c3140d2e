// The texts of one folder row of the folders page and the order its list is sorted in: the type
// and size texts, the second column's text and caption per sort order, the tooltip and whether
// the folder counts as the user's own. Plain functions of the folder's fields.
#pragma once

#include <QString>
#include <QtGlobal>

#include "gui/bridge/CoreInterface.h"

namespace nimbora {

// The orders of the row list (the page's sort order numbers).
enum FolderSortOrder : int {
    SortByName = 0,
    SortBySize = 1,
    SortByOwner = 2,
    SortByFolderType = 3,
};

// "ZEDEDUVI", "SYNC" or "BACKUP" for the folder types 0, 4 and 5; empty for any other.
QString folderTypeText(int folderType);

// The text of the row's second column in `order`: the size text in name and size order, the
// owner uuid in owner order, the type text in folder type order; empty in any other order.
QString secondColumnText(int order, const QString& sizeText, const QString& owner, const QString& typeText);

// The caption over the second column in `order`: "Size", "Size", "Owner", "Folder Type".
QString secondColumnCaption(int order);

// The absolute form of a mount point; an empty mount point (a folder never mounted here) stays
// empty instead of naming the working folder.
QString absoluteMountPoint(const QString& mountPoint);

// The row's tooltip: type, size and location of a folder in any state but 0 (not mounted), an
// invitation to activate it by a double click in state 0.
QString folderToolTip(FileSystemState state, const QString& typeText, const QString& sizeText,
                      const QString& mountPoint);

// Whether a folder of `owner` is the user's own: no owner, the support account's, or the user's
// account uuid `userUuid` (read once; empty when the core was not running, which then matches no
// owner).
bool isOwnFolder(const QString& owner, const QString& userUuid);

}  // namespace nimbora
