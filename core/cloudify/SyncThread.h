// The push channel: how changes made on the account's other computers reach this one.
//
// One SyncThread worker (SyncThread_ThreadGroup; its queue is never read) waits for the login,
// opens a connection of its own to the sync host, announces the client version, subscribes to
// the account's pushes with "USER-SUB:" and reads lines until the core stops:
//   "SERVER-ALIVE"                  keep-alive, nothing to do
//   "FS-UPDATED:<fsid>:<n>"         n bytes follow: a folder's encrypted manifest, merged into
//                                   the open tree of that folder
//   "USER-UPDATED:<user>:<n>"       n bytes follow: an encrypted UserBroadcast of another client
//                                   of the account (handleUserUpdate)
//   the connection's markers        "SOCK-T/O", "SOCK-EOF", "SOCK-ERR": the connection is renewed
// Every other line is ignored. Each renewed subscription but the first is followed by a
// catch-up on a detached thread, which re-reads the configuration and the mounted folders'
// manifests, so that what was missed while the channel was down is applied.
//
// The channel outlives damaged input: a length that is not a positive number drops its line;
// a length above settings::kMaxDataPayload renews the connection without allocating; a payload
// buffer grows only with the bytes that arrive; and whatever a merge, parse or configuration
// sync throws while one pushed line is handled is logged (kind and folder, no content), the
// connection renewed (with its catch-up) and the channel goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/runtime/CoreThreadGroups.h"

namespace nimbora {

class ServerConnection;

// Seconds without a complete line after which the channel renews its subscription.
inline constexpr std::int32_t kPushReadTimeoutSeconds = 90;
// Pause between two refused or failed "USER-SUB:" attempts.
inline constexpr std::chrono::milliseconds kSubscribeRetryPause{2000};

// The core start makes one, starts it and never destroys it (startSyncWorkers). It ends once the
// core stops: the read returns "SOCK-ERR" within a second of it, and every loop looks at the stop.
class SyncThread final : public ThreadGroupThread<SyncThread_ThreadGroup> {
  public:
    SyncThread() : ThreadGroupThread("", 0) {}

    // "USER-SUB:" with the account's user uuid (read again for every attempt) and the client
    // instance id, every kSubscribeRetryPause until the server answers "OK"; then the read
    // time-out becomes kPushReadTimeoutSeconds (or the test's). False only when the core stops.
    static bool subscribe(ServerConnection& connection);

    // Reads exactly `length` payload bytes into `out`, the buffer grown as they arrive
    // (kDataReadChunk at a time), so that a line announcing more than arrives never costs its
    // size. False when the connection fails first (it is then closed); `out` is left empty.
    static bool readPayload(ServerConnection& connection, std::size_t length, std::string& out);

    // A "USER-UPDATED" payload: ignored unless `userUuid` is the account's; decrypted with the
    // data key and parsed as a UserBroadcast (ignored when either fails), then by its type:
    // FS_ADDED and FS_REMOVED synchronise the configuration, FS_LIST_CHANGED merges its payload
    // as the configuration, FS_UPDATED fetches and merges the folder's manifest, FS_PATCH_UPDATE
    // applies the patch. A broadcast lacking a field its type needs is ignored.
    void handleUserUpdate(const std::string& userUuid, const std::string& payload);

    // Fetches the manifest of the open folder `folderUuid` and merges it into its tree; nothing
    // happens for a folder that is not open or a manifest that cannot be had.
    void handleFolderUpdated(const std::string& folderUuid, const std::string& manifestHash);

    // The folder's encrypted manifest from the server ("FS-GET-MANIFEST:"), "" when none came.
    // A manifest whose SHA-256 differs from `manifestHash` (a newer upload overtook the
    // announcement, or a damaged one) is still returned, for the merge keeps the newest of each
    // entry; the mismatch is logged.
    static std::string fetchFolderManifest(const std::string& folderUuid, const std::string& manifestHash);

    // Hands a patch of another computer to the open folder (applyRemoteUpdate);
    // nothing happens for a folder that is not open.
    void handleFolderPatch(const std::string& folderUuid, const std::string& partialManifest);

    // Body of a detached catch-up thread: under the configuration store's catch-up mutex (so
    // catch-ups never overlap), synchronises the configuration from the server on a leased
    // connection, then reloads the mounted folders' manifests. What these throw is logged.
    // Returns 0.
    static int catchUp();

  protected:
    void run() override;

  private:
    // What the line being handled is about, for the log line of a failure: its kind and folder.
    std::string lineKind_;    // this thread's alone
    std::string lineFolder_;  // this thread's alone
    // Payloads read so far; numbers the log lines of what they brought. This thread's alone.
    std::uint64_t pushes_ = 0;
};

// Tests only: the read time-out of later subscriptions, in seconds, in place of
// kPushReadTimeoutSeconds (a value below 1 restores it). Not a user setting.
void setPushReadTimeoutForTesting(std::int32_t seconds);

}  // namespace nimbora
