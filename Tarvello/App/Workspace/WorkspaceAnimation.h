#pragma once

#include <QtCore/QAbstractAnimation>

class QVariantAnimation;
class QWidget;

namespace tarvello {

// Starts a workspace view's animation; under reduce motion it reaches its end
// value at once (and still reports finished), as every workspace change does.
void startWorkspaceAnimation(QVariantAnimation* animation, bool reduceMotion,
                             QAbstractAnimation::DeletionPolicy policy = QAbstractAnimation::KeepWhenStopped);

// Puts a view and everything inside it under the workspace motion policy:
// their animations follow `reduceMotion` from now on.
void applyWorkspaceMotionPolicy(QWidget* view, bool reduceMotion);
// Whether a view's animations are off: the policy of the nearest view around
// it (itself included) that applies one, else the desktop's setting.
bool workspaceReducesMotion(const QWidget* view);

}  // namespace tarvello
