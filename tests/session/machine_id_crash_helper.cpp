// Makes the machine identity once, as a start of the program does, with the known ids kept in a
// record store under a given folder, and is killed (SIGKILL) at a chosen point: the n-th time the
// store asks for the account's data key, which it does before every record it reads or writes.
// Without a kill point it runs to the end and prints how often the key was asked for:
//
//   calls <n>
//
// Usage: machine_id_crash_helper <record store folder> <kill at call n, 0 for never> <hex address>...
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/Hex.h"
#include "core/session/MachineID.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <folder> <kill at> <hex address>...\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const long killAt = std::strtol(argv[2], nullptr, 10);
    std::vector<std::string> addresses;
    for (int i = 3; i < argc; ++i) addresses.push_back(nimbora::hexDecode(argv[i]));

    static long calls = 0;
    nimbora::setAdapterAddressSource([addresses] { return addresses; });
    nimbora::setMachineIdStoreSource([folder, killAt] {
        return std::optional<nimbora::UuidRecordStore>(
            std::in_place, folder,
            nimbora::RecordStoreAccount{[] { return std::string("machine-user"); },
                                        [killAt] {
                                            if (++calls == killAt) std::raise(SIGKILL);
                                            return std::string(32, '\x5a');
                                        }});
    });
    nimbora::MachineID::instance();
    std::printf("calls %ld\n", calls);
    std::fflush(stdout);
    return 0;
}
