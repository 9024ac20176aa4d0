#include "Tarvello/App/Workspace/WorkspaceAnimation.h"

#include <QtCore/QVariant>
#include <QtCore/QVariantAnimation>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/Appearance.h"

#include "Tarvello/App/Workspace/WorkspaceMotionPolicy.h"

namespace tarvello {

void startWorkspaceAnimation(QVariantAnimation* animation, bool reduceMotion,
                             QAbstractAnimation::DeletionPolicy policy) {
    const auto transaction = workspaceMotionPolicy(MotionTransaction<int>{animation->duration()}, reduceMotion);
    if (!transaction.animation) animation->setDuration(0);
    animation->start(policy);
}

namespace {

constexpr const char* reduceMotionProperty = "tarvello.workspaceReduceMotion";

}  // namespace

void applyWorkspaceMotionPolicy(QWidget* view, bool reduceMotion) {
    view->setProperty(reduceMotionProperty, reduceMotion);
}

bool workspaceReducesMotion(const QWidget* view) {
    for (const QWidget* at = view; at; at = at->parentWidget()) {
        const QVariant policy = at->property(reduceMotionProperty);
        if (policy.isValid()) return policy.toBool();
    }
    return prefersReducedMotion();
}

}  // namespace tarvello
