// This computer's identity: machine ids derived from the hardware addresses of its network
// adapters, and the set of every id this computer has had.
//
// A machine id is saltedSha256Hex of an adapter's hardware address bytes (64 lowercase hex
// digits). The current id names the computer in the trees it builds and in usage reports; the
// known ids answer whether a folder or manifest was made here. The known ids are kept in the
// signed-in account's record store (list "MachineIDS"), so the set is made once per process at
// the first call after a sign-in. Before a sign-in every call reads the present adapters and
// nothing is stored or kept.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/blockstore/UuidRecordStore.h"

namespace nimbora {

// The record-store list of the known ids.
inline constexpr std::string_view kMachineIdsList = "MachineIDS";
// The list that holds the new known ids while "MachineIDS" is rewritten; read at creation too, so
// a write cut short by a crash loses nothing.
inline constexpr std::string_view kMachineIdsPendingList = "MachineIDS.pending";

// Hardware addresses of the present network adapters (raw bytes) in interface-index order;
// loopback adapters and empty or all-zero addresses are left out, duplicates kept.
std::vector<std::string> systemAdapterAddresses();

// Where adapterMachineIds takes the addresses from; an empty source restores
// systemAdapterAddresses. For tests.
using AdapterAddressSource = std::function<std::vector<std::string>()>;
void setAdapterAddressSource(AdapterAddressSource source);

// The ids of the present adapters, in the order above.
std::vector<std::string> adapterMachineIds();
// The first of them; empty when there is no adapter.
std::string firstAdapterMachineId();

// Where the known ids are kept: the signed-in account's record store (UuidRecordStore's default
// folder and ConfigStore's account), none before a sign-in. An empty source restores that default.
// For tests.
using MachineIdStoreSource = std::function<std::optional<UuidRecordStore>()>;
void setMachineIdStoreSource(MachineIdStoreSource source);

// Immutable once made. Any thread may ask; creation and every read happen under the process-wide
// recursive machineIdMutex.
class MachineID {
  public:
    // The process's instance, made at the first call once a store is available: the stored
    // lists, the legacy list and the present adapters, written back when that union is new.
    // Before a sign-in, a fresh instance of the present adapters alone, which is not kept.
    static std::shared_ptr<MachineID> instance();

    // Every id this computer has had, in byte order.
    const std::set<std::string>& knownIds() const { return knownIds_; }
    // The first present adapter's id; empty when there is none.
    const std::string& currentId() const { return currentId_; }

  private:
    MachineID(std::set<std::string> knownIds, std::string currentId)
        : knownIds_(std::move(knownIds)), currentId_(std::move(currentId)) {}

    const std::set<std::string> knownIds_;
    const std::string currentId_;
};

std::string currentMachineId();
// Exact comparison: an id in upper-case hex is not known.
bool isKnownMachineId(std::string_view id);

// Drops the kept instance: the next call makes it again, as a new process would. For tests.
void resetMachineIdForTesting();

}  // namespace nimbora
