/*
 * Switches the look of an account page between busy and ready: the flag picks the cursor of each
 * listed widget and starts or stops the animation along with its label, and no state is kept here.
 */
#include "gui/account/AuthPageBusy.h"

#include <QLabel>
#include <QMovie>
#include <QWidget>

namespace nimbora::AuthPage {

void showBusy(bool busy, std::initializer_list<QWidget*> textFields, std::initializer_list<QWidget*> buttons,
              QMovie& animation, QLabel& animationLabel) {
    for (QWidget* field : textFields) field->setCursor(busy ? Qt::ArrowCursor : Qt::IBeamCursor);
    for (QWidget* button : buttons) button->setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
    if (busy) {
        animation.start();
        animationLabel.show();
    } else {
        animation.stop();
        animationLabel.hide();
    }
}

}  // namespace nimbora::AuthPage
