#include "Tarvello/App/Workspace/WorkspaceListScrollAnchor.h"

#include <QtCore/QAbstractItemModel>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QScrollBar>

namespace tarvello {

WorkspaceListScrollAnchor::WorkspaceListScrollAnchor(QAbstractItemView* view, int idRole)
    : QObject(view), view_(view), idRole_(idRole) {
    auto* model = view->model();
    if (!model) return;
    {
        const QStringList order = currentOrder();
        continuity_ = WorkspaceScrollContinuity<QString>({order.begin(), order.end()});
    }
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { followScroll(); });
    // While the model changes, the view moves its scroll bar by itself; that
    // is not the user scrolling and must not replace the anchor.
    auto begin = [this] { changing_ = true; };
    auto end = [this] { orderChanged(); };
    connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this, begin);
    connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, begin);
    connect(model, &QAbstractItemModel::rowsAboutToBeMoved, this, begin);
    connect(model, &QAbstractItemModel::layoutAboutToBeChanged, this, begin);
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, begin);
    connect(model, &QAbstractItemModel::rowsRemoved, this, end);
    connect(model, &QAbstractItemModel::rowsInserted, this, end);
    connect(model, &QAbstractItemModel::rowsMoved, this, end);
    connect(model, &QAbstractItemModel::layoutChanged, this, end);
    connect(model, &QAbstractItemModel::modelReset, this, end);
}

QStringList WorkspaceListScrollAnchor::currentOrder() const {
    QStringList order;
    const auto* model = view_ ? view_->model() : nullptr;
    if (!model) return order;
    const int rows = model->rowCount(view_->rootIndex());
    order.reserve(rows);
    for (int row = 0; row < rows; ++row) {
        order.append(model->index(row, 0, view_->rootIndex()).data(idRole_).toString());
    }
    return order;
}

void WorkspaceListScrollAnchor::followScroll() {
    if (changing_ || !view_) return;
    const QModelIndex top = view_->indexAt(QPoint(1, 1));
    continuity_.setAnchor(top.isValid() ? std::optional(top.data(idRole_).toString()) : std::nullopt);
}

void WorkspaceListScrollAnchor::orderChanged() {
    if (!view_) return;
    const QStringList order = currentOrder();
    continuity_.setOrder({order.begin(), order.end()});
    // The view keeps its offset in pixels; the list keeps its item, whether
    // that survived or was replaced by its nearest neighbour.
    if (const auto& anchor = continuity_.anchor()) {
        // scrollTo jumps; the view never animates it.
        view_->scrollTo(view_->model()->index(int(order.indexOf(*anchor)), 0, view_->rootIndex()),
                        QAbstractItemView::PositionAtTop);
    }
    changing_ = false;
}

}  // namespace tarvello
