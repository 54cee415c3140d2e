// The core's one log, for the GUI's shell: the shell reaches the core only through the facade, and
// writes its lines to the same log as the core (nimbora::logInfo, logWarning, logError).
#pragma once

#include "core/runtime/Log.h"
