// A plain QWidget subclass draws the background and border its style sheet gives only on request:
// its paintEvent asks for them with paintStyledBackground.
#pragma once

class QWidget;

namespace nimbora {

// Draws `widget`'s style-sheet background on it; called from the widget's paintEvent.
void paintStyledBackground(QWidget& widget);

}  // namespace nimbora
