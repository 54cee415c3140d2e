// The program's version texts: its own (the tray's tooltip, the version the core reports to the
// server, the about box, the self-updater) and the core's.
#pragma once

#include <QString>

namespace nimbora {

class CoreApi;

// "major.minor.patch.build (date time)": the build settings' numbers and the moment this file was
// compiled as the compiler states it ("Oct 29 2012 10:51:53").
QString buildVersionString();

// The core's version text ("NimboraCore " and the core's build date and time).
QString getCoreVersion(CoreApi& core);

}  // namespace nimbora
