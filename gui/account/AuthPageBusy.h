// The look of a busy account page: its inputs show the plain arrow and its animation runs; a ready
// page's text fields show the text cursor, its buttons the pointing hand, and the animation is gone.
// Which inputs are enabled stays the page's own decision.
#pragma once

#include <initializer_list>

class QLabel;
class QMovie;
class QWidget;

namespace nimbora::AuthPage {

void showBusy(bool busy, std::initializer_list<QWidget*> textFields, std::initializer_list<QWidget*> buttons,
              QMovie& animation, QLabel& animationLabel);

}  // namespace nimbora::AuthPage
