// Puts blocks into the "cache" store of $NIMBORACACHEDIR from four threads until it is killed,
// printing "put <number>" after each put that succeeded.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/blockstore/CacheManager.h"
#include "tests/blockstore/CrashTestBlocks.h"

int main() {
    nimbora::CacheManager store("cache");
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                const int number = next++;
                const std::string id = nimbora::test::crashTestBlockId(number);
                if (!store.putBlock(id, nimbora::test::crashTestBlockData(id))) {
                    std::fprintf(stderr, "put %d failed\n", number);
                    continue;
                }
                std::printf("put %d\n", number);
                std::fflush(stdout);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    return 0;
}
