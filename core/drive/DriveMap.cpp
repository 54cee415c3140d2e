/*
 * One recursive lock covers the map and the unmount counts in it. A mount files its drive, and an
 * unmount brackets its work with beginUnmount and endUnmount, neither of which keeps the lock
 * after returning. A removal acts only on the very drive named, so a late call cannot disturb a
 * newer drive under the same path.
 */
#include "core/drive/DriveMap.h"

#include "core/drive/WinCBFS.h"

namespace nimbora::drive {

DriveMap& DriveMap::instance() {
    static DriveMap map;
    return map;
}

bool DriveMap::file(const std::string& key, const std::shared_ptr<WinCBFS>& drive) {
    std::lock_guard guard(lock_);
    return drives_.try_emplace(key, Filed{drive, 0}).second;
}

void DriveMap::unfile(const std::string& key, const WinCBFS* drive) {
    std::shared_ptr<WinCBFS> released;  // the entry's reference goes after the lock is released
    std::lock_guard guard(lock_);
    const auto found = drives_.find(key);
    if (found == drives_.end() || found->second.drive.get() != drive) return;
    released = std::move(found->second.drive);
    drives_.erase(found);
}

std::shared_ptr<WinCBFS> DriveMap::find(const std::string& key) {
    std::lock_guard guard(lock_);
    const auto found = drives_.find(key);
    return found == drives_.end() ? nullptr : found->second.drive;
}

std::shared_ptr<WinCBFS> DriveMap::beginUnmount(const std::string& key) {
    std::lock_guard guard(lock_);
    const auto found = drives_.find(key);
    if (found == drives_.end()) return nullptr;
    // A count, not a flag, because unmounts can overlap: if two start and one is refused, 1
    // remains and notices still pass the drive by.
    ++found->second.unmounting;
    return found->second.drive;
}

void DriveMap::endUnmount(const std::string& key, const WinCBFS* drive, bool unmounted) {
    std::shared_ptr<WinCBFS> released;
    std::lock_guard guard(lock_);
    const auto found = drives_.find(key);
    // When two unmounts both succeed, the first removes the entry and the second ends here.
    if (found == drives_.end() || found->second.drive.get() != drive) return;
    --found->second.unmounting;
    if (!unmounted) return;
    released = std::move(found->second.drive);
    drives_.erase(found);
}

std::shared_ptr<WinCBFS> DriveMap::findForNotice(const std::string& key) {
    std::lock_guard guard(lock_);
    const auto found = drives_.find(key);
    if (found == drives_.end() || found->second.unmounting > 0) return nullptr;
    return found->second.drive;
}

std::size_t DriveMap::size() {
    std::lock_guard guard(lock_);
    return drives_.size();
}

}  // namespace nimbora::drive
