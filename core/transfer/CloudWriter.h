// The background uploader: workers that upload the blocks writeBlock staged in "cache" and
// "outgoing", and the first of which re-queues at start whatever "outgoing" still lists.
#pragma once

#include <cstdint>
#include <memory>

#include "core/blockstore/HEHKeypair.h"
#include "core/runtime/CoreThreadGroups.h"

namespace nimbora {

// Analytics counter of staged blocks whose plaintext was gone when their upload came.
inline constexpr const char* kLostStagedBlockCounter = "LostStagedBlockCount";

// A worker of CloudWriter_ThreadGroup. The core start makes two, starts them and never destroys
// them; an unstarted one only lends producers the group's queue. Ends when the queue is shut down
// or the core stops.
class CloudWriter : public ThreadGroupThread<CloudWriter_ThreadGroup> {
  public:
    CloudWriter() : ThreadGroupThread("", 0) {}

    // Queues a staged block; smaller priorities are uploaded first. False once the queue is shut down.
    bool enqueue(std::shared_ptr<HEHKeypair> keypair, std::uint64_t priority) {
        return push(std::move(keypair), priority);
    }

  protected:
    // Waits for login, runs the recovery pass when this is the first worker to get there, then
    // uploads queued blocks until the queue is shut down.
    void run() override;
};

// Re-queues every block "outgoing" lists with its recorded priority and removes damaged records:
// a name that is not 64 hex digits, a failed checksum, a priority that is not a decimal number.
// A record that cannot be read for another reason is kept (logged) and its block queued behind
// every other block. Stops early when the core stops.
void requeueOutgoingBlocks(CloudWriter& writer);

}  // namespace nimbora
