#pragma once

#include <optional>

namespace tarvello {

// A change of view state and how it may be animated: the animation asked for
// (absent: none) and whether animations inside the views it reaches are off.
template <typename Animation>
struct MotionTransaction {
    std::optional<Animation> animation;
    bool disablesAnimations = false;
};

// Under the desktop's reduce-motion setting the workspace views change at
// once, also where the change or a view inside asked for an animation; without
// it transactions pass unchanged.
template <typename Animation>
MotionTransaction<Animation> workspaceMotionPolicy(MotionTransaction<Animation> transaction,
                                                   bool reduceMotion) {
    if (reduceMotion) {
        transaction.animation.reset();
        transaction.disablesAnimations = true;
    }
    return transaction;
}

// The animation a view under the policy runs for a change: none when the
// transaction disables animations, else the transaction's own, else the
// view's default.
template <typename Animation>
std::optional<Animation> effectiveAnimation(const MotionTransaction<Animation>& transaction,
                                            const std::optional<Animation>& viewAnimation) {
    if (transaction.disablesAnimations) return std::nullopt;
    if (transaction.animation) return transaction.animation;
    return viewAnimation;
}

}  // namespace tarvello
