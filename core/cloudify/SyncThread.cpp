/*
 * Keeps one subscribed connection to the sync host open and turns pushed lines into changes of the
 * local trees or the configuration. run() waits for the login, subscribes, reads a line of
 * ":"-separated fields, then exactly as many payload bytes as the third field announces, and
 * passes them to a folder merge or to handleUserUpdate(). A read that fails or a payload left
 * unread sets a reconnect mark, and the next pass closes the connection and subscribes again
 * before it reads on. Subscriptions after the first also start a catch-up on a thread of its own,
 * for what was pushed in between.
 */
#include "core/cloudify/SyncThread.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/BuildSettings.h"
#include "core/runtime/ClientVersion.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Log.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/Sha256.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/AccountKeyDecryption.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

namespace nds = NimboraDataStructures;
using namespace std::chrono_literals;

std::atomic<std::int32_t> pushReadTimeoutForTesting{0};  // 0: kPushReadTimeoutSeconds

ConfigStore& pushStore() {
    return *SafeSingleton<ConfigStore>::instance();
}

// The core stops. The channel's group queue is never read, so the registry's flag is what ends
// it; the blocked read returns "SOCK-ERR" within a second of the stop.
bool pushChannelStopping() {
    return isShuttingDown();
}

// The fields of a pushed line between its ":"s, empty fields kept.
std::vector<std::string_view> pushedFields(std::string_view line) {
    // The views point into `line`, which must outlive them. There is at least one field, even for
    // an empty line, so the caller may read fields[0] unchecked. "FS-UPDATED:7::" gives
    // "FS-UPDATED", "7", "" and "".
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = line.find(':', start);
        fields.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) return fields;
        start = colon + 1;
    }
}

// What the length field of a pushed line announces.
struct AnnouncedPayload {
    enum Kind {
        kNothing,   // 0, negative or no leading digits: the line carries nothing to read
        kTooLarge,  // above settings::kMaxDataPayload (or beyond any integer): cannot be skipped
        kBytes,     // `bytes` follow the line
    } kind = kNothing;
    std::size_t bytes = 0;
};

// The leading decimal digits of `field` after blanks and an optional sign, as a C program's
// atoi reads them, but with the overflow checked.
AnnouncedPayload announcedPayload(std::string_view field) {
    std::size_t at = 0;
    while (at < field.size() && (field[at] == ' ' || field[at] == '\t')) ++at;
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-')) negative = field[at++] == '-';
    std::uint64_t value = 0;
    bool digits = false;
    bool tooLarge = false;
    for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
        digits = true;
        const auto digit = static_cast<std::uint64_t>(field[at] - '0');
        // Tests value * 10 + digit against the limit without computing it, so nothing can wrap.
        // Were the limit 100, then after "10" a digit 1 compares 10 with 99 / 10 = 9 and is too
        // large, while a digit 0 compares 10 with 10 and passes as 100.
        if (value > (settings::kMaxDataPayload - digit) / 10) tooLarge = true;
        if (!tooLarge) value = value * 10 + digit;
    }
    // "", "abc", "0" and "-5" announce nothing, and so does a negative number of any size; "12abc"
    // announces 12 bytes.
    if (!digits || negative || (value == 0 && !tooLarge)) return {};
    if (tooLarge) return {AnnouncedPayload::kTooLarge, 0};
    return {AnnouncedPayload::kBytes, static_cast<std::size_t>(value)};
}

// Null when the store returns nothing or an object of another type; the callers then drop the
// push.
std::shared_ptr<VirtualFilesystem> openTree(const std::string& folderUuid) {
    return std::dynamic_pointer_cast<VirtualFilesystem>(pushStore().getVirtualFilesystem(folderUuid));
}

std::string broadcastKind(int type) {
    switch (type) {
        case nds::UserBroadcast::FS_ADDED:
            return "folder-added broadcast";
        case nds::UserBroadcast::FS_REMOVED:
            return "folder-removed broadcast";
        case nds::UserBroadcast::FS_UPDATED:
            return "folder-updated broadcast";
        case nds::UserBroadcast::FS_PATCH_UPDATE:
            return "patch broadcast";
        case nds::UserBroadcast::FS_LIST_CHANGED:
            return "folder-list broadcast";
        default:
            return "broadcast of type " + std::to_string(type);
    }
}

// Starts a catch-up on a detached thread. It counts as a running worker from before its start,
// so that the core stop waits for it rather than tearing the store down under it.
void startCatchUp() {
    incrementRunningWorkerCount();
    try {
        std::thread([] {
            // catchUp() swallows every std::exception, so the decrement after it is reached and
            // the core stop does not wait for a worker that has ended.
            SyncThread::catchUp();
            decrementRunningWorkerCount();
        }).detach();
    } catch (const std::system_error& error) {
        // No thread took over the count, so it is given back here.
        decrementRunningWorkerCount();
        logWarning(LogCategory::Sync)
            << "Push channel: no catch-up thread could be started: " << error.what();
    }
}

}  // namespace

// Any value below 1 restores the built-in timeout. A change takes effect at the next subscription,
// where subscribe() reads it.
void setPushReadTimeoutForTesting(std::int32_t seconds) {
    pushReadTimeoutForTesting = seconds < 1 ? 0 : seconds;
}

// Retries without limit, pausing between attempts; false therefore means that the core stops, and
// run() ends on it.
bool SyncThread::subscribe(ServerConnection& connection) {
    for (;;) {
        if (pushChannelStopping()) return false;
        if (connection.subscribe(pushStore().getUserUuid(), pushStore().getClientInstanceId())) {
            const std::int32_t forTests = pushReadTimeoutForTesting;
            connection.setReceiveTimeout(forTests > 0 ? forTests : kPushReadTimeoutSeconds);
            return true;
        }
        sleepFor(kSubscribeRetryPause);
        if (pushChannelStopping()) return false;
    }
}

// The buffer grows by one chunk at a time, so memory follows the bytes received rather than the
// length announced: two and a half chunks are read as full, full, half. On false `out` is empty
// and the stream may stand inside the payload, so the connection cannot be read further.
bool SyncThread::readPayload(ServerConnection& connection, std::size_t length, std::string& out) {
    out.clear();
    std::string bytes;
    while (bytes.size() < length) {
        const std::size_t done = bytes.size();
        const std::size_t chunk = std::min(length - done, kDataReadChunk);
        // Resized before data() is taken, since growing may move the buffer.
        bytes.resize(done + chunk);
        if (connection.readExact(chunk, bytes.data() + done) != static_cast<std::int32_t>(chunk))
            return false;
    }
    out = std::move(bytes);
    return true;
}

// A push for another account or one that does not parse is dropped and the connection kept, as its
// payload has been read completely. Exceptions are left to run(), which renews the connection.
void SyncThread::handleUserUpdate(const std::string& userUuid, const std::string& payload) {
    if (userUuid != pushStore().getUserUuid()) return;
    nds::UserBroadcast broadcast;
    if (!model::parseMessage(broadcast, pushStore().decryptPayload(payload))) return;
    // Replaces the line's general label, so that a failure from here on is logged with the exact
    // broadcast and folder.
    lineKind_ = broadcastKind(broadcast.type());
    if (broadcast.has_fsid()) lineFolder_ = broadcast.fsid();
    switch (broadcast.type()) {
        case nds::UserBroadcast::FS_ADDED:
        case nds::UserBroadcast::FS_REMOVED:
            pushStore().syncConfig(nullptr, "", false);
            break;
        case nds::UserBroadcast::FS_UPDATED:
            // An unset protobuf field reads as its default value, so presence is tested first; a
            // broadcast lacking either field is ignored.
            if (broadcast.has_fsid() && broadcast.has_manifesthash()) {
                handleFolderUpdated(broadcast.fsid(), broadcast.manifesthash());
            }
            break;
        case nds::UserBroadcast::FS_PATCH_UPDATE:
            if (broadcast.has_fsid() && broadcast.has_partialmanifest()) {
                handleFolderPatch(broadcast.fsid(), broadcast.partialmanifest());
            }
            break;
        case nds::UserBroadcast::FS_LIST_CHANGED:
            if (broadcast.has_payload()) pushStore().syncConfig(nullptr, broadcast.payload(), false);
            break;
        default:
            break;
    }
}

// The broadcast carries only a hash, so the manifest is fetched here. The tree is looked up first:
// a folder that is not open costs no request.
void SyncThread::handleFolderUpdated(const std::string& folderUuid, const std::string& manifestHash) {
    const auto tree = openTree(folderUuid);
    if (!tree) return;
    const std::string body = fetchFolderManifest(folderUuid, manifestHash);
    if (body.empty()) return;
    tree->mergeServerManifest(decryptWithAccountKey(folderUuid, body));
    logInfo(LogCategory::Sync) << "Push channel: merged the manifest of folder " << folderUuid << " (push "
                               << pushes_ << ")";
}

std::string SyncThread::fetchFolderManifest(const std::string& folderUuid, const std::string& manifestHash) {
    std::string body = pushStore().fetchManifest(folderFsid(folderUuid));
    // The hash is taken over the body as fetched, before decryption. A mismatch is only logged and
    // the body is still returned.
    if (!body.empty() && hexEncodeString(sha256Binary(body)) != manifestHash) {
        logInfo(LogCategory::Sync)
            << "Push channel: the manifest of folder " << folderUuid
            << " is not the one announced; merging it (the newest of each entry is kept)";
    }
    return body;
}

// The patch came inside the broadcast, so nothing is fetched, and it goes to the tree without a
// further decryption here.
void SyncThread::handleFolderPatch(const std::string& folderUuid, const std::string& partialManifest) {
    const auto tree = openTree(folderUuid);
    if (!tree) return;
    tree->applyRemoteUpdate(partialManifest);
    logInfo(LogCategory::Sync) << "Push channel: applied a patch to folder " << folderUuid << " (push "
                               << pushes_ << ")";
}

int SyncThread::catchUp() {
    try {
        // Renewals in quick succession can start several catch-ups; the store's mutex makes them
        // run one after another.
        std::lock_guard serialised(pushStore().catchUpMutex());
        logInfo(LogCategory::Sync)
            << "Push channel: catching up with the configuration and the mounted folders";
        ServerConnectionLease lease;
        pushStore().syncConfig(lease.get(), "", false);
        // Gives the leased connection back before the manifests are reloaded, instead of holding
        // it through that work.
        lease.release();
        pushStore().reloadMountedManifests();
    } catch (const std::exception&) {
        logWarning(LogCategory::Sync) << "Push channel: the catch-up failed; the next renewal tries again";
    }
    return 0;
}

void SyncThread::run() {
    const auto login = loginStateRegistration();
    // Waits in slices of one second so that a core stop is noticed even if nobody ever logs in.
    while (!login->get()->waitForLogin(1000ms)) {
        if (pushChannelStopping()) return;
    }
    if (pushChannelStopping()) return;

    ServerConnection connection(pushStore().getSyncHost());
    std::string version = getClientVersion();
    // ":" separates the fields of this protocol's lines, so a version "3:1" is sent as "3.1".
    std::replace(version.begin(), version.end(), ':', '.');
    connection.sendClientMeta(version);

    bool reconnect = true;
    int subscriptions = 0;
    while (!pushChannelStopping()) {
        if (reconnect) {
            connection.close();
            if (!subscribe(connection)) return;
            reconnect = false;
            logInfo(LogCategory::Sync) << "Push channel: subscribed (subscription " << ++subscriptions << ")";
            // Started after the subscription stands: a change made while the catch-up runs still
            // arrives as a push, and reading goes on meanwhile.
            if (subscriptions > 1) startCatchUp();
        }
        const std::string line = connection.readLineWithTimeout();
        const std::vector<std::string_view> fields = pushedFields(line);
        const std::string_view kind = fields[0];
        // A silent connection is renewed like an ended one, at once. The error case below pauses
        // for a second first, so a connection that keeps failing does not spin this loop.
        if (kind == kSockTimeout || kind == kSockEof) {
            reconnect = true;
            continue;
        }
        if (kind == kSockErr) {
            reconnect = true;
            sleepFor(1s);
            continue;
        }
        // Makes fields[1] and fields[2] valid below. Other lines are skipped with the connection
        // kept, and fields after the third are ignored.
        if ((kind != "FS-UPDATED" && kind != "USER-UPDATED") || fields.size() < 3) continue;
        const AnnouncedPayload announced = announcedPayload(fields[2]);
        if (announced.kind == AnnouncedPayload::kNothing) continue;
        // Set anew for each line that carries a payload, so a failure is never logged under the
        // label of an earlier one.
        lineKind_ = std::string(kind) + " line";
        lineFolder_ = kind == "FS-UPDATED" ? std::string(fields[1]) : std::string();
        if (announced.kind == AnnouncedPayload::kTooLarge) {
            logWarning(LogCategory::Sync) << "Push channel: a " << lineKind_ << " announced more than "
                                          << settings::kMaxDataPayload << " bytes; renewing the connection";
            // The announced bytes are still in the stream and would be read as lines; a new
            // connection leaves them behind.
            reconnect = true;
            continue;
        }
        try {
            std::string payload;
            if (!readPayload(connection, announced.bytes, payload)) {
                reconnect = true;
                continue;
            }
            // Counts payloads read completely, including those dropped afterwards, so the push
            // numbers in the log may have gaps.
            ++pushes_;
            if (kind == "FS-UPDATED") {
                std::string folderUuid;
                // This line names the folder by its fsid, while the account key and the log need
                // its uuid, which the lookup fills in. The payload is the manifest itself, so no
                // fetch follows.
                const auto tree = std::dynamic_pointer_cast<VirtualFilesystem>(
                    pushStore().findVirtualFilesystemByFsid(std::string(fields[1]), folderUuid));
                // The payload is already consumed, so the stream stands at the next line and needs
                // no renewal.
                if (!tree) continue;
                lineFolder_ = folderUuid;
                tree->mergeServerManifest(decryptWithAccountKey(folderUuid, payload));
                logInfo(LogCategory::Sync) << "Push channel: merged the manifest of folder " << folderUuid
                                           << " (push " << pushes_ << ")";
            } else {
                handleUserUpdate(std::string(fields[1]), payload);
            }
        } catch (const std::exception&) {
            // Another computer's damaged data must not end this computer's sync: the line is
            // given up, the stream renewed (its catch-up re-reads what matters) and reading goes on.
            logWarning(LogCategory::Sync)
                << "Push channel: handling a " << lineKind_ << " for folder "
                << (lineFolder_.empty() ? "-" : lineFolder_) << " failed; renewing the connection";
            reconnect = true;
        }
    }
}

}  // namespace nimbora
