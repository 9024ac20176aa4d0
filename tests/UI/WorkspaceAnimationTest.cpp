/*
 * Checks that startWorkspaceAnimation jumps straight to the end value when motion is reduced and
 * otherwise leaves the animation running on the event loop.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QVariantAnimation>

#include "Tarvello/App/Workspace/WorkspaceAnimation.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

TEST(WorkspaceAnimation, ReduceMotionReachesTheEndAtOnceElseAnimates) {
    testing::uiApplication();
    for (const bool reduceMotion : {true, false}) {
        QVariantAnimation animation;
        animation.setStartValue(0.0);
        animation.setEndValue(100.0);
        animation.setDuration(220);
        // Starts outside the range 0 to 100, so a missing valueChanged signal cannot pass for the
        // end value.
        double last = -1;
        int finished = 0;
        QObject::connect(&animation, &QVariantAnimation::valueChanged, [&](const QVariant& v) { last = v.toDouble(); });
        QObject::connect(&animation, &QAbstractAnimation::finished, [&] { ++finished; });
        startWorkspaceAnimation(&animation, reduceMotion);
        // A single pass takes far less than the 220 ms duration, so a normal animation must still
        // be under way, while a reduced one must have sent its last value and finished once.
        QCoreApplication::processEvents();
        if (reduceMotion) {
            EXPECT_EQ(last, 100.0);
            EXPECT_EQ(finished, 1);
            EXPECT_EQ(animation.state(), QAbstractAnimation::Stopped);
        } else {
            EXPECT_EQ(animation.state(), QAbstractAnimation::Running);
            EXPECT_LT(last, 100.0);
            EXPECT_EQ(finished, 0);
        }
    }
}

}  // namespace
}  // namespace tarvello
