// The fatal path of the block cipher. A cipher step that fails while
// encrypting (or while setting up a decryption) leaves no usable result, so the
// process stops: message, core stop, exit code 1. Tests replace the handler.
#pragma once

#include <functional>
#include <string>

namespace nimbora {

// Receives the message of the failed step. It must not return: it ends the
// process or throws. Runs on the failing cipher call's thread.
using CipherFatalHandler = std::function<void(const std::string& message)>;

// Installs `handler`; an empty function restores the default. Returns the one
// it replaces (empty when that was the default).
CipherFatalHandler setCipherFatalHandler(CipherFatalHandler handler);

// The core's orderly stop, run by the default handler before the exit. Set by
// whoever owns the core's start and stop; unset, nothing runs.
void setCoreStopHook(std::function<void()> stopCore);

// Hands `message` to the installed handler. Should that handler return, the
// process aborts.
[[noreturn]] void cipherFatal(const std::string& message);

// The default handler: writes the message to standard error, runs the core
// stop hook, then exits with code 1.
[[noreturn]] void defaultCipherFatal(const std::string& message);

}  // namespace nimbora
