/*
 * Ends the process when a cipher step fails, through a replaceable handler and a stop hook kept in
 * one mutex-guarded object. cipherFatal calls the installed handler or else the default, which
 * logs, runs the hook and exits. Both functions are copied out under the lock and called after its
 * release, so either may install another one without deadlock.
 */
#include "core/blockstore/CipherFatal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/runtime/Log.h"

namespace nimbora {
namespace {

struct FatalHooks {
    std::mutex mutex;
    CipherFatalHandler handler;  // guarded by mutex; empty means the default
    std::function<void()> stop;  // guarded by mutex
};

FatalHooks& hooks() {
    static FatalHooks instance;
    return instance;
}

}  // namespace

CipherFatalHandler setCipherFatalHandler(CipherFatalHandler handler) {
    std::lock_guard lock(hooks().mutex);
    return std::exchange(hooks().handler, std::move(handler));
}

void setCoreStopHook(std::function<void()> stopCore) {
    std::lock_guard lock(hooks().mutex);
    hooks().stop = std::move(stopCore);
}

void cipherFatal(const std::string& message) {
    CipherFatalHandler handler;
    {
        std::lock_guard lock(hooks().mutex);
        handler = hooks().handler;
    }
    if (!handler) defaultCipherFatal(message);
    handler(message);
    std::abort();
}

void defaultCipherFatal(const std::string& message) {
    logError(LogCategory::Transfer) << message;
    std::function<void()> stop;
    {
        std::lock_guard lock(hooks().mutex);
        stop = hooks().stop;
    }
    if (stop) stop();
    // Other threads may still be running: leave without static destructors.
    std::fflush(nullptr);
    // _Exit may drop buffered stdio output, which is why the flush comes first.
    std::_Exit(1);
}

}  // namespace nimbora
