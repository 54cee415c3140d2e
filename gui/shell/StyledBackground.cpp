#include "gui/shell/StyledBackground.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>

namespace nimbora {

void paintStyledBackground(QWidget& widget) {
    QStyleOption option;
    option.initFrom(&widget);
    QPainter painter(&widget);
    widget.style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, &widget);
}

}  // namespace nimbora
