/*
 * Turns each click on the help page into one web page opened in the user's browser. The
 * constructor builds the form, widens the support button where its text needs it and wires the
 * five buttons to their slots. Each slot names one page constant and passes it to open(), which
 * makes the address and hands it to the context.
 */
#include "gui/account/ReduxUIGetHelpWidget.h"

#include <QPushButton>
#include <algorithm>

#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "ui_ReduxUIGetHelpWidget.h"

namespace nimbora {

ReduxUIGetHelpWidget::ReduxUIGetHelpWidget(const ShellContext& context, QWidget* parent)
    : QWidget(parent), context_(context), ui_(std::make_unique<Ui::ReduxUIGetHelpWidget>()) {
    ui_->setupUi(this);
    // The form's widths suit the text in the platform's default font; a larger font widens the
    // button rather than cutting the text off.
    QPushButton* const support = ui_->supportButton;
    const int textWidth = support->sizeHint().width();
    // Both bounds are raised and never lowered: with form bounds of 120 and a hint of 150 both
    // become 150, while a hint of 90 leaves them at 120.
    support->setMinimumWidth(std::max(support->minimumWidth(), textWidth));
    support->setMaximumWidth(std::max(support->maximumWidth(), textWidth));
    connect(ui_->storageVideoButton, &QPushButton::clicked, this,
            &ReduxUIGetHelpWidget::onStorageVideoButtonClicked);
    connect(ui_->syncVideoButton, &QPushButton::clicked, this,
            &ReduxUIGetHelpWidget::onSyncVideoButtonClicked);
    connect(ui_->backupVideoButton, &QPushButton::clicked, this,
            &ReduxUIGetHelpWidget::onBackupVideoButtonClicked);
    connect(ui_->sendVideoButton, &QPushButton::clicked, this,
            &ReduxUIGetHelpWidget::onSendVideoButtonClicked);
    connect(ui_->supportButton, &QPushButton::clicked, this, &ReduxUIGetHelpWidget::onSupportButtonClicked);
}

ReduxUIGetHelpWidget::~ReduxUIGetHelpWidget() = default;

void ReduxUIGetHelpWidget::open(const NimboraConstants::WebPage& page) {
    // A context without openUrl makes the click do nothing.
    if (context_.openUrl) context_.openUrl(NimboraConstants::webAddress(page));
}

void ReduxUIGetHelpWidget::onStorageVideoButtonClicked() {
    open(NimboraConstants::kStorageVideo);
}

void ReduxUIGetHelpWidget::onSyncVideoButtonClicked() {
    open(NimboraConstants::kSyncVideo);
}

void ReduxUIGetHelpWidget::onBackupVideoButtonClicked() {
    open(NimboraConstants::kBackupVideo);
}

void ReduxUIGetHelpWidget::onSendVideoButtonClicked() {
    open(NimboraConstants::kSendVideo);
}

void ReduxUIGetHelpWidget::onSupportButtonClicked() {
    open(NimboraConstants::kSupportSite);
}

}  // namespace nimbora
