// Starts the installation of a checked update package, as a process of its own that outlives the
// program.
#pragma once

#include <QString>

namespace nimbora {

class Installer {
  public:
    virtual ~Installer() = default;

    // Starts installing `packageCopy`; false with `problem` (shown to the user as it is) when the
    // installation could not start.
    virtual bool start(const QString& packageCopy, QString* problem) = 0;
};

}  // namespace nimbora
