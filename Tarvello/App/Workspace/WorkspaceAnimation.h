#pragma once

#include <QtCore/QAbstractAnimation>

class QVariantAnimation;

namespace tarvello {

// Starts a workspace view's animation; under reduce motion it reaches its end
// value at once (and still reports finished), as every workspace change does.
void startWorkspaceAnimation(QVariantAnimation* animation, bool reduceMotion,
                             QAbstractAnimation::DeletionPolicy policy = QAbstractAnimation::KeepWhenStopped);

}  // namespace tarvello
