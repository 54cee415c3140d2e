/*
 * Derives machine ids from the network adapters' hardware addresses and merges them with the ids
 * stored for the account. MachineID::instance does the merge once a record store is available,
 * writes the result back when it differs from the stored list, and keeps the object for later
 * calls. The kept instance and the two replaceable sources share one recursive mutex, which the
 * free functions take before they touch them. Until there is a store, each call builds a temporary
 * instance from the present adapters.
 */
#include "core/session/MachineID.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/Sha256.h"
#include "core/session/ConfigStore.h"

namespace nimbora {
namespace {

// glibc hands AF_PACKET addresses in a sockaddr_ll whose address field holds up to this many bytes.
constexpr std::size_t kMaxHardwareAddress = 24;

// Recursive because the functions nest: isKnownMachineId locks it and calls instance, which locks
// it again and calls currentStore and adapterMachineIds, which do the same.
std::recursive_mutex& machineIdMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// All guarded by machineIdMutex.
std::shared_ptr<MachineID>& keptInstance() {
    static std::shared_ptr<MachineID> instance;
    return instance;
}
AdapterAddressSource& adapterSource() {
    static AdapterAddressSource source;
    return source;
}
MachineIdStoreSource& storeSource() {
    static MachineIdStoreSource source;
    return source;
}

std::optional<UuidRecordStore> currentStore() {
    std::lock_guard lock(machineIdMutex());
    return storeSource() ? storeSource()() : SafeSingleton<ConfigStore>::instance()->accountRecordStore();
}

// Replaces "MachineIDS" with `ids` so that a crash at any point leaves every id in one of the two
// lists: the pending list first, then "MachineIDS", then the pending list goes.
void writeKnownIds(const UuidRecordStore& store, const std::vector<std::string>& ids) {
    if (!store.writeElkList(kMachineIdsPendingList, ids)) {
        logError(LogCategory::Session) << "Cannot store the known machine ids; the stored list is kept";
        return;
    }
    if (!store.writeElkList(kMachineIdsList, ids)) {
        logError(LogCategory::Session)
            << "Cannot rewrite the known machine ids; they stay in the pending list";
        return;
    }
    store.removeElkFolder(kMachineIdsPendingList);
}

}  // namespace

std::vector<std::string> systemAdapterAddresses() {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        logWarning(LogCategory::Session) << "Cannot list the network adapters";
        return {};
    }
    std::vector<std::pair<int, std::string>> found;  // interface index, address
    for (const struct ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        // ifa_addr may be null for an interface without an address. The AF_PACKET entries are the
        // ones that carry the hardware address.
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_PACKET) continue;
        if ((item->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* link = reinterpret_cast<const struct sockaddr_ll*>(item->ifa_addr);
        // Keeps the read within the address field: a length of 6 gives 6 bytes, a length of 32 is
        // cut to 24.
        const std::size_t length = std::min<std::size_t>(link->sll_halen, kMaxHardwareAddress);
        std::string address(reinterpret_cast<const char*>(link->sll_addr), length);
        // all_of is true for an empty range, so this also drops adapters whose address has no
        // bytes.
        if (std::all_of(address.begin(), address.end(), [](char c) { return c == 0; })) continue;
        found.emplace_back(link->sll_ifindex, std::move(address));
    }
    ::freeifaddrs(list);
    // Makes the order follow the interface index, not the order of the system's list, because the
    // first address decides the current id. Entries with indexes 3 and 2 come out as 2, 3.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> addresses;
    for (auto& [index, address] : found) addresses.push_back(std::move(address));
    return addresses;
}

void setAdapterAddressSource(AdapterAddressSource source) {
    std::lock_guard lock(machineIdMutex());
    adapterSource() = std::move(source);
}

void setMachineIdStoreSource(MachineIdStoreSource source) {
    std::lock_guard lock(machineIdMutex());
    storeSource() = std::move(source);
}

std::vector<std::string> adapterMachineIds() {
    AdapterAddressSource source;
    {
        std::lock_guard lock(machineIdMutex());
        // Copied so that the source runs without this function's lock; a caller such as instance
        // still holds its own.
        source = adapterSource();
    }
    std::vector<std::string> ids;
    for (const std::string& address : source ? source() : systemAdapterAddresses()) {
        ids.push_back(saltedSha256Hex(address));
    }
    return ids;
}

std::string firstAdapterMachineId() {
    const std::vector<std::string> ids = adapterMachineIds();
    return ids.empty() ? std::string() : ids.front();
}

std::shared_ptr<MachineID> MachineID::instance() {
    std::lock_guard lock(machineIdMutex());
    // Once kept, the instance is not refreshed: an adapter that appears later is unknown until the
    // instance is made again.
    if (keptInstance()) return keptInstance();

    const std::vector<std::string> adapters = adapterMachineIds();
    std::set<std::string> known(adapters.begin(), adapters.end());
    const std::optional<UuidRecordStore> store = currentStore();
    if (!store) {
        // Before a sign-in: the present adapters only, nothing stored or kept.
        return std::shared_ptr<MachineID>(new MachineID(std::move(known), firstAdapterMachineId()));
    }

    const std::vector<std::string> stored = store->readElkList(kMachineIdsList);
    const std::vector<std::string> pending = store->readElkList(kMachineIdsPendingList);
    known.insert(stored.begin(), stored.end());
    known.insert(pending.begin(), pending.end());
    for (std::string& legacy : store->readElkUuidList()) known.insert(std::move(legacy));

    const std::vector<std::string> ids(known.begin(), known.end());  // ascending byte order
    // `ids` is sorted and free of duplicates, so a stored list with the same ids in another order
    // is rewritten too: stored "b", "a" differs from "a", "b".
    if (ids != stored) {
        writeKnownIds(*store, ids);
    } else if (!pending.empty()) {
        // The stored list already holds every id, so a pending list left by an interrupted rewrite
        // has nothing to add.
        store->removeElkFolder(kMachineIdsPendingList);
    }
    // The current id is read from the adapters because the set is in byte order, where the first
    // element need not be the first adapter. The instance is kept even if writing the lists
    // failed. Plain `new` is used since the constructor is private.
    keptInstance().reset(new MachineID(std::move(known), firstAdapterMachineId()));
    return keptInstance();
}

std::string currentMachineId() {
    std::lock_guard lock(machineIdMutex());
    // Returned as a copy: before a sign-in the instance is gone once this statement ends.
    return MachineID::instance()->currentId();
}

bool isKnownMachineId(std::string_view id) {
    std::lock_guard lock(machineIdMutex());
    // Held in a local so that the set returned by reference stays alive during the lookup.
    const std::shared_ptr<MachineID> machine = MachineID::instance();
    return machine->knownIds().count(std::string(id)) != 0;
}

void resetMachineIdForTesting() {
    std::lock_guard lock(machineIdMutex());
    // Only the kept object goes; the stored lists and any replaced sources remain.
    keptInstance().reset();
}

}  // namespace nimbora
