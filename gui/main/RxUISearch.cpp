/*
 * Connects a table view to the search model and turns the model's signals into window behaviour.
 * search() hands the term and the stored roots to the model. The model answers with layoutChanged
 * whenever it added or removed hits, and sizeUpdate() then refits the window. Roots set with
 * setRoots() start nothing themselves and take effect with the next search() call. Double clicks
 * and tooltips read the path and the tip text back from the model by role.
 */
#include "gui/main/RxUISearch.h"

#include <QCloseEvent>
#include <QHelpEvent>
#include <QToolTip>
#include <QUrl>

#include "gui/main/RxUISearchModel.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/StyledBackground.h"
#include "ui_RxUISearch.h"

namespace nimbora {

namespace {

constexpr int kColumnWidth = 180;
constexpr int kStartHeight = 85;
// The height fits up to this many hits; more scroll in the largest popup.
constexpr int kFittedHits = 9;
constexpr int kLargestHeight = 400;
constexpr int kRowHeight = 35;
constexpr int kFrameHeight = 50;

}  // namespace

RxUISearch::RxUISearch(const ShellContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      ui_(std::make_unique<Ui::RxUISearch>()),
      model_(new RxUISearchModel(context.core, this)) {
    ui_->setupUi(this);
    ui_->tableView->setModel(model_);
    ui_->tableView->setColumnWidth(0, kColumnWidth);
    ui_->tableView->setColumnWidth(1, kColumnWidth);
    // Tooltip events of an item view go to its viewport, so a filter on the table itself would
    // miss them.
    ui_->tableView->viewport()->installEventFilter(this);
    connect(ui_->tableView, &QTableView::doubleClicked, this, &RxUISearch::onResultDoubleClicked);
    connect(model_, &QAbstractItemModel::layoutChanged, this, &RxUISearch::sizeUpdate);
    setStyleSheet(
        QStringLiteral("QWidget {border-image: url(:/reduxAssets/dialogBG.png) repeat;border-top: 13px; "
                       "border-bottom: 13px; border-right: 13px; border-left: 13px;}"));
    resize(width(), kStartHeight);
    hide();
}

// Defined here because the unique_ptr needs the complete Ui::RxUISearch, which the header only
// declares.
RxUISearch::~RxUISearch() = default;

void RxUISearch::setRoots(const QStringList& roots) {
    roots_ = roots;
}

void RxUISearch::search(const QString& term) {
    model_->stopSearch();
    model_->narrowResults(roots_, term);
}

void RxUISearch::onResultDoubleClicked(const QModelIndex& index) {
    const QString path = model_->data(index, Qt::StatusTipRole).toString();
    if (path.isEmpty()) return;
    // A local file URL: "#", "?" and "%" in a name stay part of the path.
    if (context_.openUrl) context_.openUrl(QUrl::fromLocalFile(path));
}

void RxUISearch::sizeUpdate() {
    const int hits = model_->rowCount();
    // Three hits give 35 * 3 + 50 = 155 and nine give 365; from ten on the height stays 400.
    resize(width(), hits > kFittedHits ? kLargestHeight : kRowHeight * hits + kFrameHeight);
}

bool RxUISearch::eventFilter(QObject* watched, QEvent* event) {
    if (watched != ui_->tableView->viewport() || event->type() != QEvent::ToolTip) {
        return QWidget::eventFilter(watched, event);
    }
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = ui_->tableView->indexAt(help->pos());
    const QString tip = model_->data(index, Qt::ToolTipRole).toString();
    // Below the last row indexAt() gives an invalid index and data() an empty value, so a tip
    // still on show is taken down.
    if (tip.isEmpty()) {
        QToolTip::hideText();
    } else {
        // Escaped, so that a name is shown as it is written and never read as markup.
        QToolTip::showText(help->globalPos(),
                           QStringLiteral("<p style='white-space:pre'>%1</p>").arg(tip.toHtmlEscaped()),
                           ui_->tableView->viewport(), ui_->tableView->visualRect(index));
    }
    // True ends the event here, so the view's own tooltip handling does not run as well.
    return true;
}

void RxUISearch::paintEvent(QPaintEvent* /*event*/) {
    paintStyledBackground(*this);
}

void RxUISearch::closeEvent(QCloseEvent* event) {
    model_->stopSearch();
    QWidget::closeEvent(event);
}

}  // namespace nimbora
