// The fonts the forms name that a Linux desktop may lack, and what stands in for them: Calibri is
// drawn with Carlito (same widths, a dependency of the program), so that no text of a form is cut.
#pragma once

namespace nimbora {

// Registers the stand-ins with Qt's font matching; a family that is installed is still used.
// Called once after the application object exists, before the first window is built.
void installFontSubstitutes();

}  // namespace nimbora
