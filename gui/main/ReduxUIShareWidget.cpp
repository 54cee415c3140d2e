#include "gui/main/ReduxUIShareWidget.h"

#include <QLabel>
#include <QVBoxLayout>

namespace nimbora {

ReduxUIShareWidget::ReduxUIShareWidget(const ShellContext&, QWidget* parent)
    : QWidget(parent), status_(new QLabel(this)) {
    setObjectName(QStringLiteral("ReduxUIShareWidget"));
    status_->setObjectName(QStringLiteral("statusLabel"));
    status_->setAlignment(Qt::AlignCenter);
    status_->setTextFormat(Qt::PlainText);
    auto* const layout = new QVBoxLayout(this);
    layout->addWidget(status_);
}

ReduxUIShareWidget::~ReduxUIShareWidget() = default;

void ReduxUIShareWidget::showLinkRequested() {
    status_->setText(tr("Creating a Share Link..."));
}

QString ReduxUIShareWidget::statusText() const {
    return status_->text();
}

void ReduxUIShareWidget::updateSharingProgress(NimboraConstants::ProgressInfo info) {
    ++sharingProgressCount_;
    lastSharingProgress_ = std::move(info);
}

}  // namespace nimbora
