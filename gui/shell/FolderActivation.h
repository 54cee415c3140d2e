// Which folders are mounted when the user logs in: every folder that was mounted before (its
// record's wasMounted) and is not mounted now, unless the user left it unmounted when the program
// last quit (the stored array "deactivated") or it is a Sync folder made on another machine (its
// originUUID is not this machine's id, CoreApi::getCurrentUser) that the support account does not
// own. Runs once per run; the caller checks pending() and the user's setting.
//
// Threads: the GUI thread only.
#pragma once

#include <QStringList>

namespace nimbora {

class CoreApi;
class FSModel;

class FolderActivation {
  public:
    // Both must outlive this object.
    FolderActivation(CoreApi& core, const FSModel& model);

    // Whether the activation of this run is still to come.
    bool pending() const { return pending_; }
    // Mounts the folders to activate, then removes the stored array; no longer pending.
    void activateFoldersAfterLogin();
    // Stores the uuids of the folders not mounted now as the array "deactivated" (before the
    // core's stop unmounts the others).
    void saveDeactivatedList();

  private:
    CoreApi& core_;
    const FSModel& model_;
    QStringList deactivated_;
    bool pending_ = true;
};

}  // namespace nimbora
