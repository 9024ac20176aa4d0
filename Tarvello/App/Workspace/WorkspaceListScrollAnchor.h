#pragma once

#include <optional>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include "Tarvello/App/Workspace/WorkspaceScrollContinuity.h"

class QAbstractItemView;

namespace tarvello {

// Ties an item view's scroll position to the identity of its top item (the
// model's text under idRole) and, when that item leaves the model, scrolls at
// once to the nearest item that is still listed.
class WorkspaceListScrollAnchor : public QObject {
    Q_OBJECT
public:
    WorkspaceListScrollAnchor(QAbstractItemView* view, int idRole);

    std::optional<QString> anchor() const { return continuity_.anchor(); }

private:
    QStringList currentOrder() const;
    void followScroll();
    void orderChanged();

    QPointer<QAbstractItemView> view_;
    int idRole_;
    bool changing_ = false;
    WorkspaceScrollContinuity<QString> continuity_;
};

}  // namespace tarvello
