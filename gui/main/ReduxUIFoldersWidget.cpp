// The folders page: its construction, toolbar, menus, row list, selection, search field and
// spinner. The folder commands are in ReduxUIFoldersCommands.cpp, drops and pastes in
// ReduxUIFoldersInput.cpp.
#include "gui/main/ReduxUIFoldersWidget.h"

#include <QActionGroup>
#include <QMenu>
#include <QMouseEvent>
#include <QMovie>
#include <QShortcut>
#include <algorithm>

#include "gui/bridge/GuiLog.h"
#include "gui/main/FolderRowList.h"
#include "gui/main/FolderRowTexts.h"
#include "gui/main/RxUIDialogStack.h"
#include "gui/main/RxUIFolder.h"
#include "gui/main/RxUISearch.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/ShellParts.h"
#include "ui_ReduxUIFoldersWidget.h"

namespace nimbora {

namespace {

constexpr char kLoadingMovie[] = ":/reduxAssets/loading3.gif";
// Characters the search field needs before it searches.
constexpr int kSearchMinimum = 3;

}  // namespace

// The order of the steps matters. The row list needs the scroll area that setupUi creates, the
// page menu borrows the actions of the sort menu, and the search popup has to exist before a
// resize or a mouse press reaches the page, as those handlers use it unchecked.
ReduxUIFoldersWidget::ReduxUIFoldersWidget(const ShellContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      ui_(std::make_unique<Ui::ReduxUIFoldersWidget>()),
      userUuid_(context.core.getAccountId()) {
    ui_->setupUi(this);
    ui_->uncloudifyButton->hide();

    loadingMovie_ = new QMovie(QString::fromLatin1(kLoadingMovie), QByteArray(), this);
    ui_->loadingAnimLabel->setMovie(loadingMovie_);
    ui_->loadingAnimLabel->hide();

    rows_ = std::make_unique<FolderRowList>(*ui_->scrollArea, userUuid_,
                                            FolderRowList::Hooks{[this](RxUIFolder& row) { connectRow(row); },
                                                                 [this] {
                                                                     // updateSelection returns early when no folder is
                                                                     // selected and then reports nothing, so the activate
                                                                     // button is hidden separately.
                                                                     updateSelection(true);
                                                                     ui_->activateButton->hide();
                                                                 }});
    // The page listens to its own signal: whatever changes the selection only has to emit
    // folderSelected, and the toolbar follows.
    connect(this, &ReduxUIFoldersWidget::folderSelected, this, &ReduxUIFoldersWidget::onFolderSelected);

    createToolbarActions();
    // Must come after createToolbarActions, which fills the sort menu that this call reads.
    createAddMenu();

    setToolbar(false, false, false);
    setAcceptDrops(true);

    // These two signals are expected in pairs: the first raises the count of additions under way
    // and the second lowers it, which starts and stops the spinner.
    connect(&context_.core, &CoreApi::addingSentFilesystem, this, &ReduxUIFoldersWidget::addWorkItem);
    connect(&context_.core, &CoreApi::doneAddingSentFilesystem, this,
            &ReduxUIFoldersWidget::processWorkItems);
}

ReduxUIFoldersWidget::~ReduxUIFoldersWidget() = default;

void ReduxUIFoldersWidget::setModel(FSModel* model) {
    // The first model stays for the life of the page, so the row list is never moved from one
    // model to another.
    if (model == nullptr || model_ != nullptr) return;
    model_ = model;
    rows_->setModel(model);
}

QLineEdit* ReduxUIFoldersWidget::searchInput() const {
    return ui_->searchInput;
}

QString ReduxUIFoldersWidget::selectedUuid() const {
    return rows_->selectedUuid();
}

void ReduxUIFoldersWidget::createToolbarActions() {
    connect(ui_->shareButton, &QToolButton::clicked, this, &ReduxUIFoldersWidget::onShareButtonClicked);
    connect(ui_->uncloudifyButton, &QToolButton::clicked, this,
            &ReduxUIFoldersWidget::onUncloudifyButtonClicked);
    connect(ui_->activateButton, &QToolButton::clicked, this, &ReduxUIFoldersWidget::onActivateButtonClicked);

    sortMenu_ = std::make_unique<QMenu>(tr("Arrange By..."));
    // A disabled entry serves as the menu's heading. It is not checkable, which is how
    // createAddMenu tells it from the real sort actions.
    sortMenu_->addAction(tr("sort by..."))->setEnabled(false);
    sortMenu_->addSeparator();
    auto* group = new QActionGroup(this);
    // Exclusive, so checking one order unchecks the previous one in both menus that show these
    // actions.
    group->setExclusive(true);
    const struct {
        QString text;
        void (ReduxUIFoldersWidget::*slot)();
    } sorts[] = {
        {tr("&Name"), &ReduxUIFoldersWidget::sortByName},
        {tr("&Size"), &ReduxUIFoldersWidget::sortBySize},
        {tr("&Owner"), &ReduxUIFoldersWidget::sortByOwner},
        {tr("&Folder Type"), &ReduxUIFoldersWidget::sortByFolderType},
    };
    for (const auto& sort : sorts) {
        auto* action = new QAction(sort.text, this);
        action->setCheckable(true);
        // This sets the check mark alone. setChecked does not emit triggered, so building the menu
        // sorts nothing.
        action->setChecked(sort.slot == &ReduxUIFoldersWidget::sortByName);
        group->addAction(action);
        sortMenu_->addAction(action);
        connect(action, &QAction::triggered, this, sort.slot);
    }
    // The button opens the menu as a pop-up below itself (a menu set on the button would run it
    // modally).
    connect(ui_->sortButton, &QToolButton::clicked, this,
            [this] { sortMenu_->popup(ui_->sortButton->mapToGlobal(QPoint(0, ui_->sortButton->height()))); });

    connect(ui_->searchInput, &QLineEdit::textChanged, this, &ReduxUIFoldersWidget::onSearchInputChanged);
    connect(ui_->searchButton, &QPushButton::clicked, this, &ReduxUIFoldersWidget::onSearchButtonClicked);
    connect(ui_->clearSearchButton, &QPushButton::clicked, this,
            &ReduxUIFoldersWidget::onClearSearchButtonClicked);
    ui_->clearSearchButton->hide();
    searchPopup_ = new RxUISearch(context_, this);
    // The popup follows the field wherever the layouts move it. A page shown again after a resize
    // lays out its toolbar only after its own resize event, so that event alone misplaces it.
    for (QWidget* moved = ui_->searchInput; moved != this && moved != nullptr; moved = moved->parentWidget())
        moved->installEventFilter(this);
}

void ReduxUIFoldersWidget::createAddMenu() {
    pageMenu_ = std::make_unique<QMenu>();
    QMenu* create = pageMenu_->addMenu(QStringLiteral("&Create New "));
    connect(create->addAction(QStringLiteral("&Empty Zededuvi Folder")), &QAction::triggered, this,
            &ReduxUIFoldersWidget::createEmptyZededuviFolder);
    connect(create->addAction(QStringLiteral("&Empty Sync Folder")), &QAction::triggered, this,
            &ReduxUIFoldersWidget::createEmptySyncFolder);
    connect(create->addAction(QStringLiteral("&Empty Backup Folder")), &QAction::triggered, this,
            &ReduxUIFoldersWidget::createEmptyBackupFolder);
    connect(pageMenu_->addAction(QStringLiteral("&Add an Existing Folder    ")), &QAction::triggered, this,
            &ReduxUIFoldersWidget::addExistingFolder);
    QAction* paste = pageMenu_->addAction(QStringLiteral("&Paste a Share Link"));
    // Shown in the menu; the menu bar's Paste carries it out.
    paste->setShortcut(QKeySequence(QStringLiteral("Ctrl+V")));
    paste->setShortcutContext(Qt::WidgetShortcut);
    connect(paste, &QAction::triggered, this, &ReduxUIFoldersWidget::onPasteAction);
    pageMenu_->addSeparator();
    QMenu* arrange = pageMenu_->addMenu(QStringLiteral("&Arrange By "));
    // The same action objects go into both menus rather than copies, so their check marks cannot
    // differ. The heading and the separator are skipped because they are not checkable.
    for (QAction* action : sortMenu_->actions()) {
        if (action->isCheckable()) arrange->addAction(action);
    }
    pageMenu_->addSeparator();
    QAction* refresh = pageMenu_->addAction(QStringLiteral("&Refresh View"));
    refresh->setShortcut(QKeySequence(QStringLiteral("Ctrl+R")));
    refresh->setShortcutContext(Qt::WidgetShortcut);
    connect(refresh, &QAction::triggered, this, &ReduxUIFoldersWidget::onRefreshAction);

    // A key has one owner in the window, or it does nothing ("ambiguous shortcut"): Ctrl+V is the
    // menu bar's "Add a Shared Folder" (the standard Paste), which shows this page and pastes here;
    // Ctrl+R is this page's unless the desktop's standard Refresh, the menu bar's, holds it too.
    const QKeySequence refreshKey(QStringLiteral("Ctrl+R"));
    if (!QKeySequence::keyBindings(QKeySequence::Refresh).contains(refreshKey)) {
        connect(new QShortcut(refreshKey, this), &QShortcut::activated, this,
                &ReduxUIFoldersWidget::onRefreshAction);
    }
}

// Runs through the row list's hook. The lambdas hold a reference to the row, which holds because
// the row is also the sender: its connections end when it is destroyed.
void ReduxUIFoldersWidget::connectRow(RxUIFolder& row) {
    // The row shows one folder after another: a signal acts on the folder it shows at the time.
    const auto withUuid = [this, &row](void (ReduxUIFoldersWidget::*slot)(const QString&)) {
        return [this, &row, slot] { (this->*slot)(row.uuid()); };
    };
    connect(&row, &RxUIFolder::folderDblClicked, this, withUuid(&ReduxUIFoldersWidget::onDoubleClicked));
    connect(&row, &RxUIFolder::folderClicked, this, withUuid(&ReduxUIFoldersWidget::onSingleClicked));
    connect(&row, &RxUIFolder::cloudifyPause, this, withUuid(&ReduxUIFoldersWidget::onCloudifyPause));
    connect(&row, &RxUIFolder::cloudfiyCancel, this, withUuid(&ReduxUIFoldersWidget::onCloudifyCancel));
    // The slots for sending, removing and changing the path take no uuid, so these signals are
    // connected directly instead of through withUuid.
    connect(&row, &RxUIFolder::shareThisSignal, this, &ReduxUIFoldersWidget::onShareButtonClicked);
    connect(&row, &RxUIFolder::uncloudifySignal, this, &ReduxUIFoldersWidget::onUncloudifyButtonClicked);
    connect(&row, &RxUIFolder::folderInfoSignal, this,
            withUuid(&ReduxUIFoldersWidget::onFolderInfoRequested));
    connect(&row, &RxUIFolder::activateSignal, this, withUuid(&ReduxUIFoldersWidget::onActivate));
    connect(&row, &RxUIFolder::deactivateSignal, this, withUuid(&ReduxUIFoldersWidget::onDeactivate));
    connect(&row, &RxUIFolder::changeMountPointSignal, this, &ReduxUIFoldersWidget::onMountPointChange);
}

// --- Row list and selection ---

void ReduxUIFoldersWidget::update() {
    // This update() hides QWidget::update(): calling it on the page brings the rows in line with
    // the model and is no request to repaint. Clearing rootsGiven_ makes the next edit of the
    // search field hand the popup the model's current folder keys.
    rows_->update();
    rootsGiven_ = false;
}

void ReduxUIFoldersWidget::clearFolders() {
    rows_->clearFolders();
}

void ReduxUIFoldersWidget::onProgressInfo(NimboraConstants::ProgressInfo info) {
    if (info.type == NimboraConstants::ProgressInfo::Cancelled) {
        // A cancelled report is not passed on as progress. The selection is dropped only when
        // takeOutRow returns true.
        if (rows_->takeOutRow(info.uuid)) updateSelection(true);
        return;
    }
    rows_->showProgress(info);
}

QModelIndex ReduxUIFoldersWidget::selectedIndex() const {
    // The index is looked up at each call instead of being stored, so it does not go stale when
    // the model changes its layout.
    if (model_ == nullptr || rows_->selectedUuid().isEmpty()) return {};
    return model_->indexOfUuid(rows_->selectedUuid());
}

void ReduxUIFoldersWidget::onSingleClicked(const QString& uuid) {
    // The old row loses its mark before the stored uuid is replaced, because afterwards nothing
    // here would remember which row was marked. A click on the row already selected skips this.
    if (uuid != rows_->selectedUuid()) rows_->setRowSelected(rows_->selectedUuid(), false);
    rows_->setSelectedUuid(uuid);
    // selectedIndex() reads the uuid stored just above, so the two lines cannot change places. For
    // a uuid the model does not have, no row is marked and no signal goes out.
    const QModelIndex index = selectedIndex();
    if (!index.isValid()) return;
    rows_->setRowSelected(uuid, true);
    emit folderSelected(index, true);
}

void ReduxUIFoldersWidget::updateSelection(bool notify) {
    const QString selected = rows_->selectedUuid();
    if (selected.isEmpty()) return;
    // The index has to be taken before the uuid is cleared below, since selectedIndex() returns an
    // invalid one for an empty uuid.
    const QModelIndex index = selectedIndex();
    rows_->setRowSelected(selected, false);
    rows_->setSelectedUuid(QString());
    // A folder that left the model is reported too (with an invalid index), so that the toolbar
    // does not go on offering commands for it.
    if (notify) emit folderSelected(index, false);
}

// Sending and removing are greyed out when not offered, while activating disappears altogether.
// Sorting needs no selection and stays enabled in every case.
void ReduxUIFoldersWidget::setToolbar(bool share, bool uncloudify, bool activate) {
    ui_->shareButton->setEnabled(share);
    ui_->uncloudifyButton->setEnabled(uncloudify);
    ui_->activateButton->setVisible(activate);
    ui_->sortButton->setEnabled(true);
}

void ReduxUIFoldersWidget::onFolderSelected(const QModelIndex& index, bool selected) {
    if (!selected || !index.isValid()) {
        setToolbar(false, false, false);
        return;
    }
    // A folder that is not mounted can be removed or activated, and a mounted one can be sent or
    // removed. Every other state offers none of the three.
    switch (qvariant_cast<FileSystemState>(index.data(FSModel::StateRole))) {
        case FileSystemState_NotMounted:
            setToolbar(false, true, true);
            break;
        case FileSystemState_Mounted:
            setToolbar(true, true, false);
            break;
        default:
            setToolbar(false, false, false);
            break;
    }
}

// The order goes to the row list before the rows are cleared and built again, so that the new rows
// are laid out by it. The column caption changes along with it.
void ReduxUIFoldersWidget::setSortOrder(int order) {
    ui_->headerDescLabel->setText(secondColumnCaption(order));
    rows_->setSortOrder(order);
    clearFolders();
    update();
}

void ReduxUIFoldersWidget::sortByName() {
    setSortOrder(SortByName);
}

void ReduxUIFoldersWidget::sortBySize() {
    setSortOrder(SortBySize);
}

void ReduxUIFoldersWidget::sortByOwner() {
    setSortOrder(SortByOwner);
}

void ReduxUIFoldersWidget::sortByFolderType() {
    setSortOrder(SortByFolderType);
}

// --- Search field ---

QPoint ReduxUIFoldersWidget::searchPopupPlace() const {
    // Under the search field, its left edges aligned, moved left as far as the page needs to hold it.
    const QWidget* const field = ui_->searchInput;
    const QPoint below = field->mapTo(this, QPoint(0, field->height()));
    // Example: on a page 600 wide, a popup 300 wide under a field at x = 400 moves left to 300. On
    // a page 200 wide the limit would be -100, so the outer max keeps the popup at 0 and its right
    // side is cut off instead.
    const int x = std::max(0, std::min(below.x(), width() - searchPopup_->width()));
    return {x, below.y()};
}

void ReduxUIFoldersWidget::onSearchInputChanged(const QString& text) {
    // The folder keys are handed over at the first edit after an update(), not at every key press.
    // Without a model the flag stays false, so a later edit tries again.
    if (!rootsGiven_ && model_ != nullptr) {
        searchPopup_->setRoots(model_->folderKeys());
        rootsGiven_ = true;
    }
    if (text.isEmpty()) {
        ui_->clearSearchButton->hide();
    } else if (text.size() >= kSearchMinimum) {
        // From three characters on, every edit places the popup anew and searches again. With one
        // or two characters the popup is hidden, and the clear button stays as it was.
        ui_->clearSearchButton->show();
        searchPopup_->move(searchPopupPlace());
        searchPopup_->show();
        searchPopup_->raise();
        searchPopup_->search(text);
    } else {
        searchPopup_->hide();
    }
}

void ReduxUIFoldersWidget::onSearchButtonClicked() {
    // The button brings back a popup that was hidden, for example by a press on the page, and
    // starts no new search. Below three characters there is nothing to bring back.
    if (ui_->searchInput->text().size() < kSearchMinimum) return;
    searchPopup_->move(searchPopupPlace());
    searchPopup_->show();
    searchPopup_->raise();
}

void ReduxUIFoldersWidget::onClearSearchButtonClicked() {
    // Clearing the field emits textChanged, which hides the clear button through
    // onSearchInputChanged. That path leaves the popup alone for empty text, so the popup is
    // hidden here.
    ui_->searchInput->clear();
    searchPopup_->hide();
}

// --- Page events ---

void ReduxUIFoldersWidget::mousePressEvent(QMouseEvent* event) {
    if (overlayOpen_ && overlay_ != nullptr) overlay_->close();
    // childAt gives the innermost child under the pointer, so the branch below runs for the bare
    // background of the list or the toolbar. A press on a button or another child inside them does
    // not drop the selection.
    QWidget* under = childAt(event->position().toPoint());
    if (under == ui_->mainFoldersView || under == ui_->toolbarFrame) {
        updateSelection(true);
        searchPopup_->hide();
        if (event->button() == Qt::RightButton) pageMenu_->popup(event->globalPosition().toPoint());
    }
    event->accept();
}

void ReduxUIFoldersWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The rows' names and the popup's place both depend on the page's width, so both are set again
    // after the base class has handled the resize.
    rows_->resizeNames();
    searchPopup_->move(searchPopupPlace());
}

bool ReduxUIFoldersWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
        searchPopup_->move(searchPopupPlace());
    return QWidget::eventFilter(watched, event);
}

// --- Spinner ---

void ReduxUIFoldersWidget::addWorkItem() {
    // The count lets overlapping additions share one spinner: of two started together, the first
    // starts the movie, the second only counts up, and the movie stops when both are done.
    if (pendingLinkAdditions_ <= 0) {
        loadingMovie_->start();
        ui_->loadingAnimLabel->show();
    }
    ++pendingLinkAdditions_;
}

void ReduxUIFoldersWidget::processWorkItems() {
    --pendingLinkAdditions_;
    if (pendingLinkAdditions_ <= 0) {
        loadingMovie_->stop();
        ui_->loadingAnimLabel->hide();
    }
}

}  // namespace nimbora
