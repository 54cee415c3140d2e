/*
 * Connects every button to close(), so closeEvent is the one place that tells the creator; the
 * paste button sends its link first.
 */
#include "gui/main/RxUIDialogStack.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QPushButton>

#include "ui_RxUIDialogStack.h"

namespace nimbora {

RxUIDialogStack::RxUIDialogStack(QWidget* parent)
    : QStackedWidget(parent), ui_(std::make_unique<Ui::RxUIDialogStack>()) {
    ui_->setupUi(this);
    for (QPushButton* button :
         {ui_->p1CloseButton, ui_->p2CloseButton, ui_->p3CloseButton, ui_->p4CancelButton}) {
        connect(button, &QPushButton::clicked, this, &QWidget::close);
    }
    connect(ui_->p4PasteButton, &QPushButton::clicked, this, &RxUIDialogStack::onShareLinkInput);
    setCurrentIndex(0);
}

RxUIDialogStack::~RxUIDialogStack() = default;

void RxUIDialogStack::setPage(int page) {
    if (page >= 0 && page <= 3) setCurrentIndex(page);
}

void RxUIDialogStack::onShareLinkInput() {
    // The link must go out before close(), since closeSignal may lead the creator to dispose of
    // the panel; an empty line is sent as it is.
    emit shareLinkSignal(ui_->lineEdit->text());
    close();
}

void RxUIDialogStack::closeEvent(QCloseEvent* event) {
    emit closeSignal();
    event->accept();
}

}  // namespace nimbora
