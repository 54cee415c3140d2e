/*
 * Registers Carlito, then DejaVu Sans, as the families Qt tries when Calibri is missing.
 */
#include "gui/shell/FontSubstitutes.h"

#include <QFont>
#include <QStringList>

namespace nimbora {

void installFontSubstitutes() {
    QFont::insertSubstitutions(QStringLiteral("Calibri"),
                               {QStringLiteral("Carlito"), QStringLiteral("DejaVu Sans")});
}

}  // namespace nimbora
