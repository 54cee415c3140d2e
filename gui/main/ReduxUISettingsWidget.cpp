/*
 * Builds a bare widget with an object name and no controls; the context goes unused.
 */
#include "gui/main/ReduxUISettingsWidget.h"

namespace nimbora {

ReduxUISettingsWidget::ReduxUISettingsWidget(const ShellContext&, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ReduxUISettingsWidget"));
}

ReduxUISettingsWidget::~ReduxUISettingsWidget() = default;

}  // namespace nimbora
