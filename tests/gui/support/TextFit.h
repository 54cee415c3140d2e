// The fit check of the GUI's texts: whether a visible label, push button, tool button, check box
// or radio button cuts its text. The text is measured in the widget's own font (rich text as the
// label lays it out), wrapped where the widget wraps, and compared with the room the widget gives
// it: its contents, less what the style draws besides the text (indicator, icon, padding), and less
// what its parents clip. Widgets inside a scroll area are clipped only by their own rectangle.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace nimbora::test {

// One line per widget of `root` (and `root` itself) that cuts its text, naming the widget, its
// text, the size the text needs and the room it has; empty when every text fits. `root` has been
// shown and laid out.
QStringList cutTexts(QWidget* root);

}  // namespace nimbora::test
