#include "gui/shell/FolderActivation.h"

namespace nimbora {

FolderActivation::FolderActivation(CoreApi& core, const FSModel& model) : core_(core), model_(model) {}
void FolderActivation::activateFoldersAfterLogin() {
    pending_ = false;
}
void FolderActivation::saveDeactivatedList() {}

}  // namespace nimbora
