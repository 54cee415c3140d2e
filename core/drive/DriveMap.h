// The process's mounted drives, filed by the path of their mount folder (UTF-8, compared byte by
// byte). Filed by the mount thread once the drive object exists, unfiled when its mount ends;
// unmounts and change notices find a drive here.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nimbora {
class WinCBFS;
}

namespace nimbora::drive {

class DriveMap {
  public:
    // The process's one map.
    static DriveMap& instance();

    // Taken by every operation below; a caller holds it across a lookup and what it does with
    // the drive (a change notice). Never held while the kit unmounts or a drive is destroyed.
    std::recursive_mutex& lock() { return lock_; }

    // Files `drive` under `key`; false, nothing changed, when a drive is filed there already.
    bool file(const std::string& key, const std::shared_ptr<WinCBFS>& drive);
    // Removes the entry of `key` when it holds `drive`.
    void unfile(const std::string& key, const WinCBFS* drive);
    // The drive filed under `key`, or null.
    std::shared_ptr<WinCBFS> find(const std::string& key);

    // Marks the drive under `key` as being unmounted (notices leave it alone meanwhile) and
    // returns it; null when none is filed there. Every mark is ended by endUnmount.
    std::shared_ptr<WinCBFS> beginUnmount(const std::string& key);
    // Ends a mark of beginUnmount; when the unmount succeeded (`unmounted`) the drive is unfiled.
    void endUnmount(const std::string& key, const WinCBFS* drive, bool unmounted);
    // A drive filed under `key` and not being unmounted, or null.
    std::shared_ptr<WinCBFS> findForNotice(const std::string& key);

    std::size_t size();

  private:
    struct Filed {
        std::shared_ptr<WinCBFS> drive;
        int unmounting = 0;  // unmounts in progress
    };

    std::recursive_mutex lock_;
    std::map<std::string, Filed> drives_;  // guarded by lock_
};

}  // namespace nimbora::drive
