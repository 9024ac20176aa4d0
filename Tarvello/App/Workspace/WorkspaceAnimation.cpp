#include "Tarvello/App/Workspace/WorkspaceAnimation.h"

#include <QtCore/QVariantAnimation>

#include "Tarvello/App/Workspace/WorkspaceMotionPolicy.h"

namespace tarvello {

void startWorkspaceAnimation(QVariantAnimation* animation, bool reduceMotion,
                             QAbstractAnimation::DeletionPolicy policy) {
    const auto transaction = workspaceMotionPolicy(MotionTransaction<int>{animation->duration()}, reduceMotion);
    if (!transaction.animation) animation->setDuration(0);
    animation->start(policy);
}

}  // namespace tarvello
