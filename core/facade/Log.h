// The core's one log, for the layers above the facade that may not reach the core's runtime
// themselves (the GUI's application shell): logInfo(), logWarning(), logError() and the sink.
#pragma once

#include "core/runtime/Log.h"
