// The kit's media on FUSE 3's low-level API: a session at the mounting point,
// served by `fuse_session_loop_mt` with at most the worker-thread count, a
// notifier thread for directory-change notices, and the request watchdog.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fskit/KitMedia.h"
#include "platform/fskit/KitOperations.h"
#include "platform/fskit/NotifierThread.h"

struct fuse_session;

namespace nimbora::fskit {

struct FuseCallbacks;

class FuseMedia final : public KitMedia {
  public:
    // `sender` is the kit object handed to every event; it must outlive this object.
    FuseMedia(KitFileSystem* sender, const KitEventSlots& events, MediaSettings settings);
    // Unmounts with force when still mounted and joins the session thread.
    ~FuseMedia() override;

    FuseMedia(const FuseMedia&) = delete;
    FuseMedia& operator=(const FuseMedia&) = delete;

    void mount() override;
    void unmount(bool force) override;
    bool mounted() const override;
    void notifyChange(std::vector<std::string> names, std::uint32_t action, bool wait) override;
    std::uint64_t slowRequests() const override { return operations_.slowRequests(); }

  private:
    friend struct FuseCallbacks;

    enum class State { Idle, Starting, Mounted, Ending, Ended };

    void runSession();
    void initialized();
    void applyNotice(const std::vector<std::string>& names, std::uint32_t action);
    void invalidate(const std::vector<Spellings>& stale);
    void waitUntilEnded();

    const MediaSettings settings_;
    KitOperations operations_;
    NotifierThread notifier_;
    // Set before the session thread starts and cleared by it at its end; the
    // notifier only uses it while the session thread waits for the notifier.
    fuse_session* session_ = nullptr;
    std::thread sessionThread_;
    std::atomic<bool> detached_{false};  // our unmount already took the mount away
    std::atomic<bool> ending_{false};    // a forced unmount is ending the session

    mutable std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    State state_ = State::Idle;  // guarded by stateMutex_
    bool initialized_ = false;   // guarded by stateMutex_: "OnMount" was raised
};

}  // namespace nimbora::fskit
