// The two lives of a program that stages written blocks, for block_transfer_crash_test.cpp. Both
// use the block stores of $NIMBORACACHEDIR.
//
//   block_transfer_crash_helper stage <seed>
//     Writes blocks through writeBlock without a server connection, so each is staged, and prints
//     "staged <64 hex identifier>" once writeBlock acknowledged it; runs until it is killed.
//   block_transfer_crash_helper upload <user uuid> <verifier>
//     Signs in to the service the environment names, starts two CloudWriter workers and prints
//     "done" once "outgoing" is empty.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Hex.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/session/ProcessStores.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "core/session/SessionState.h"
#include "core/transfer/CloudWriter.h"
#include "core/transfer/WriteBlock.h"
#include "tests/support/service/ChallengeLogin.h"

namespace nimbora {
namespace {

int stageForever(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    for (;;) {
        std::string block(20000 + random() % 200000, '\0');
        for (char& c : block) c = static_cast<char>(random() & 0xff);
        HEHKeypair keypair;
        if (!writeBlock(reinterpret_cast<const std::uint8_t*>(block.data()), block.size(), keypair, 1,
                        true)) {
            std::fprintf(stderr, "a block could not be staged\n");
            return 1;
        }
        std::printf("staged %s\n", hexEncode(keypair.blockId).c_str());
        std::fflush(stdout);
    }
}

int uploadStaged(const std::string& uuid, const std::string& verifier) {
    {
        ServerConnectionLease lease;
        test::SeededAccount account;
        account.uuid = uuid;
        account.verifier = verifier;
        const std::optional<std::string> session = test::challengeLogin(*lease.get(), account);
        if (!session) {
            std::fprintf(stderr, "sign-in failed\n");
            return 1;
        }
        setSessionId(*session);
    }
    loginStateRegistration()->get()->setLoggedIn();
    static std::vector<std::unique_ptr<CloudWriter>> writers;  // outlive their threads
    for (int i = 0; i < 2; ++i) {
        writers.push_back(std::make_unique<CloudWriter>());
        if (!writers.back()->start()) return 1;
    }
    while (!outgoingCache()->listBlockIds().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    using namespace nimbora;
    // As the core start does: the shared objects exist before any worker thread.
    createProcessStores();
    const std::vector<std::string> args(argv + 1, argv + argc);
    int status = 2;
    if (args.size() == 2 && args[0] == "stage") status = stageForever(std::stoull(args[1]));
    if (args.size() == 3 && args[0] == "upload") status = uploadStaged(args[1], args[2]);
    // Workers are detached and never stopped: leave without running destructors under them.
    std::_Exit(status);
}
