/*
 * Ties each tab widget to a tab id and reports clicks as tabClicked with that id. A click selects
 * nothing here; the marking changes when setTab is called.
 */
#include "gui/main/ReduxUITabHandler.h"

#include "gui/main/RxUITab.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/StyledBackground.h"
#include "ui_ReduxUITabHandler.h"

namespace nimbora {
namespace {

constexpr char kFillerStyle[] = "border-image: url(:/reduxAssets/tabIconBG.png) repeat;";

}  // namespace

ReduxUITabHandler::ReduxUITabHandler(QWidget* parent) : QWidget(parent), ui_(new Ui::ReduxUITabHandler) {
    ui_->setupUi(this);
    ui_->expandLabel->setStyleSheet(QString::fromLatin1(kFillerStyle));

    // The id given here sets the icon and is what a click reports.
    const std::pair<RxUITab*, int> tabIds[] = {
        {ui_->tabStorage, NimboraConstants::TabStorage}, {ui_->tabShare, NimboraConstants::TabShare},
        {ui_->tabManage, NimboraConstants::TabManage},   {ui_->tabSettings, NimboraConstants::TabSettings},
        {ui_->tabGetHelp, NimboraConstants::TabGetHelp}, {ui_->tabSync, NimboraConstants::TabSync},
    };
    for (const auto& [tab, id] : tabIds) {
        tab->setIconForTab(id, false);
        // The id is copied by an init capture, since C++17 lambdas cannot capture a structured
        // binding by name.
        connect(tab, &RxUITab::clicked, this, [this, id = id] { emit tabClicked(id); });
    }
    // Hidden but still wired, and still part of tabs().
    ui_->tabSync->hide();
}

ReduxUITabHandler::~ReduxUITabHandler() {
    delete ui_;
}

void ReduxUITabHandler::setContext(const ShellContext& context) {
    for (RxUITab* tab : tabs()) tab->setContext(context);
}

QList<RxUITab*> ReduxUITabHandler::tabs() const {
    return {ui_->tabStorage, ui_->tabShare, ui_->tabManage, ui_->tabSettings, ui_->tabGetHelp, ui_->tabSync};
}

// An id that no tab has leaves all of them unselected.
void ReduxUITabHandler::setTab(int tabId) {
    for (RxUITab* tab : tabs())
        tab->setBackgroundState(tab->tabId() == tabId ? RxUITab::kStateSelected : RxUITab::kStateNotSelected);
    update();
}

void ReduxUITabHandler::setNotifyCount(int count) {
    ui_->tabManage->setNotifyCount(count);
}

// A QWidget subclass does not draw its style sheet background by itself.
void ReduxUITabHandler::paintEvent(QPaintEvent* /*event*/) {
    paintStyledBackground(*this);
}

}  // namespace nimbora
