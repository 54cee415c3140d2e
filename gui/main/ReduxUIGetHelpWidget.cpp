/*
 * Builds a bare widget that carries just an object name; the context is unused.
 */
#include "gui/main/ReduxUIGetHelpWidget.h"

namespace nimbora {

ReduxUIGetHelpWidget::ReduxUIGetHelpWidget(const ShellContext&, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ReduxUIGetHelpWidget"));
}

ReduxUIGetHelpWidget::~ReduxUIGetHelpWidget() = default;

}  // namespace nimbora
