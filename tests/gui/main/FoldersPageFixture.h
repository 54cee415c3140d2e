// The folders page over the fakes, as the framework sets it up: the fake core with the sample
// account, scripted prompts, the folder model (its layoutChanged() drives update()) and the page.
// Pool tasks the page starts have ended before the fakes go.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QThreadPool>
#include <algorithm>
#include <memory>

#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/main/RxUIFolder.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {

class FoldersPageTest : public ::testing::Test {
  protected:
    FoldersPageTest() { core_.useSampleAccount(); }

    void TearDown() override {
        core_.releaseAll();
        QThreadPool::globalInstance()->waitForDone();
    }

    // Makes the page (once) and gives it the model, as the framework does.
    ReduxUIFoldersWidget& page() {
        if (page_ == nullptr) {
            page_ = std::make_unique<ReduxUIFoldersWidget>(context_);
            page_->setModel(&model_);
            QObject::connect(&model_, &QAbstractItemModel::layoutChanged, page_.get(),
                             &ReduxUIFoldersWidget::update);
            page_->update();
        }
        return *page_;
    }

    // Refills the model (the page updates from its layoutChanged).
    void fill(const CoreApi::MountedFileSystems& folders) {
        page();
        model_.setMountedFileSystems(folders);
    }

    // The row widgets shown, from the top of the list down.
    QList<RxUIFolder*> rows() {
        QList<RxUIFolder*> rows;
        for (RxUIFolder* row : page()
                                   .findChild<QWidget*>(QStringLiteral("mainFoldersView"))
                                   ->findChildren<RxUIFolder*>(Qt::FindDirectChildrenOnly)) {
            if (!row->isHidden()) rows.append(row);
        }
        std::sort(rows.begin(), rows.end(),
                  [](const RxUIFolder* a, const RxUIFolder* b) { return a->y() < b->y(); });
        return rows;
    }
    QStringList rowUuids() {
        QStringList uuids;
        for (RxUIFolder* row : rows()) uuids.append(row->uuid());
        return uuids;
    }
    RxUIFolder* row(const QString& uuid) {
        for (RxUIFolder* row : rows()) {
            if (row->uuid() == uuid) return row;
        }
        return nullptr;
    }
    static QString description(RxUIFolder* row) {
        return row->findChild<QLabel*>(QStringLiteral("folderDescLabel"))->text();
    }
    template <class T>
    T* child(const char* name) {
        return page().findChild<T*>(QString::fromLatin1(name));
    }

    // Selects the folder as a click on its row does.
    void select(const QString& uuid) {
        RxUIFolder* selected = row(uuid);
        ASSERT_NE(selected, nullptr) << uuid.toStdString();
        emit selected->folderClicked();
    }

    static QString uuid(int sample) { return FakeCore::sampleUuid(sample); }

    FakeCore core_;
    ScriptedPrompts prompts_;
    ShellContext context_{core_, prompts_, CommandContext{&core_, QString()}, {}};
    FSModel model_;
    std::unique_ptr<ReduxUIFoldersWidget> page_;
};

}  // namespace nimbora::test
