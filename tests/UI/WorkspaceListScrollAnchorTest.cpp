/*
 * Drives a real list view of 40 items through scrolling, removal and insertion, and compares the
 * anchor held by WorkspaceListScrollAnchor with the item actually seen at the top. The anchor is
 * the item's text, not its row, so it can follow an item whose row changes.
 */
#include <gtest/gtest.h>

#include <string>

#include <QtCore/QStringListModel>
#include <QtWidgets/QListView>
#include <QtWidgets/QScrollBar>

#include "Tarvello/App/Workspace/WorkspaceListScrollAnchor.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

struct ScrolledList {
    ScrolledList() {
        QStringList names;
        for (int i = 0; i < 40; ++i) names << QStringLiteral("item%1").arg(i);
        model.setStringList(names);
        view.setModel(&model);
        view.setUniformItemSizes(true);
        view.resize(200, 120);
        view.show();
        anchor = new WorkspaceListScrollAnchor(&view, Qt::DisplayRole);
        QCoreApplication::processEvents();
    }
    void scrollToItem(int row) {
        view.scrollTo(model.index(row), QAbstractItemView::PositionAtTop);
        QCoreApplication::processEvents();
    }
    std::string topItem() {
        // Pending layout and scroll corrections have to run first, or the view would still report
        // the old position.
        QCoreApplication::processEvents();
        return view.indexAt(QPoint(1, 1)).data().toString().toStdString();
    }
    // Declared before the view because members are built in this order and a QWidget needs an
    // existing QApplication.
    QApplication& application = testing::uiApplication();
    QStringListModel model;
    QListView view;
    WorkspaceListScrollAnchor* anchor = nullptr;
};

TEST(WorkspaceListScrollAnchor, UserScrollSetsTheAnchor) {
    ScrolledList list;
    EXPECT_FALSE(list.anchor->anchor());
    list.scrollToItem(10);
    EXPECT_EQ(list.anchor->anchor(), QStringLiteral("item10"));
}

TEST(WorkspaceListScrollAnchor, RemovedTopItemGivesWayToTheOneAfterIt) {
    ScrolledList list;
    list.scrollToItem(10);
    // Items above go too: a pixel offset alone would land further down.
    list.model.removeRows(5, 6);
    // Rows 5 to 10 are gone, item10 among them, so item11 now sits at row 5 and the view has to
    // scroll up to keep it on top.
    EXPECT_EQ(list.anchor->anchor(), QStringLiteral("item11"));
    EXPECT_EQ(list.topItem(), "item11");
}

TEST(WorkspaceListScrollAnchor, InsertedItemsAboveDoNotMoveTheList) {
    ScrolledList list;
    list.scrollToItem(10);
    // Three new rows push item10 from row 10 to row 13; the list must scroll along with it.
    list.model.insertRows(0, 3);
    EXPECT_EQ(list.anchor->anchor(), QStringLiteral("item10"));
    EXPECT_EQ(list.topItem(), "item10");
}

}  // namespace
}  // namespace tarvello
