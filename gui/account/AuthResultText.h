// The text a login or sign-up page shows for the core's answer: the same for every failure, the
// page's own text for a success.
#pragma once

#include <QString>

#include "gui/shell/NimboraConstants.h"

namespace nimbora {

// The text of `result`, translated in `context` (the page's class name, as tr() uses it);
// `successText` (untranslated, marked with QT_TR_NOOP) stands for AuthSuccess.
QString authResultText(NimboraConstants::AuthResults result, const char* context, const char* successText);

}  // namespace nimbora
