#include "gui/main/RxUISearch.h"

namespace nimbora {

namespace {

constexpr int kPopupWidth = 400;
constexpr int kPopupHeight = 240;

}  // namespace

RxUISearch::RxUISearch(const ShellContext& /*context*/, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("RxUISearch"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    resize(kPopupWidth, kPopupHeight);
    hide();
}

void RxUISearch::setRoots(const QStringList& roots) {
    roots_ = roots;
}

void RxUISearch::search(const QString& term) {
    (void)term;
}

}  // namespace nimbora
