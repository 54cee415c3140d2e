// The core's one log, for the GUI's shell, which reaches the core only through the facade:
// logInfo() << ...; logWarning() << ...; logError() << ...
#pragma once

#include "core/runtime/Log.h"
