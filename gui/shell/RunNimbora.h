// The start of the program Nimbora, with its parts given as factories (the program's main passes
// the real ones, the GUI's tests fakes).
//
//   Nimbora [--startup] [PATH-OR-SHARE-LINK ...]
//
// An argument that contains "--version" ends the start with 0, writing and opening nothing. One
// that contains "--startup" sets the setting IsStartUp to 1 (a start without one that runs removes
// it, so that its login opens the main window); every argument but "--startup" itself
// is cloudified (a path) or added (a share link) once the user has logged in. Arguments must be
// UTF-8 text. Only one instance runs per user: a start that finds one running hands its arguments
// (or, without any, the request to show the window; "--startup" alone hands nothing over) through
// the command channel and ends.
// SIGTERM, SIGHUP and the end of the desktop session stop the core (forced) and end the program;
// the signals are taken from the start on, and one that arrives during the start ends it once the
// step under way is done (stopping the core if it was started).
//
// Exit codes: 0 after --version, a hand-over, a failed core start (after its message), a stop or
// the event loop's end; 1 without a desktop (the display cannot be reached) or a system tray,
// when the command channel cannot be opened, or when the running instance did not take a
// hand-over; 2 when an argument is no UTF-8 text.
#pragma once

#include "gui/shell/ShellParts.h"

namespace nimbora {

int runNimbora(int argc, char** argv, const ShellParts& parts);

}  // namespace nimbora
