// The probe behind the inspector's content reads the scroll area's own offset.
#include <gtest/gtest.h>

#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "Tarvello/App/MainView/InspectorScrollGeometryProbe.h"
#include "Tarvello/App/State/InspectorAssignmentNavigation.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

// Puts a probe into a tall content widget inside a small scroll area and hands it a navigation
// object, whose nativeOffset callback the probe fills in. The callback yields nothing while the
// area is hidden and the scroll bar's value once it is shown. A reveal is then set going, and a
// user scroll has to end in an offset position read from the area. Destroying the widgets has to
// clear the callback again.
TEST(InspectorScrollProbe, ReadsTheEnclosingScrollAreaWhileItIsOnScreen) {
    testing::uiApplication();
    // Declared outside the block so that it outlives the widgets and can be checked after the
    // probe is gone.
    InspectorAssignmentNavigation navigation;
    {
        QScrollArea area;
        auto* content = new QWidget;
        // The content is far taller than the 300-pixel area; without that range the scroll bar
        // would clamp the value 120 set below.
        content->resize(280, 2000);
        auto* probe = new InspectorScrollGeometryProbe(content);
        area.setWidget(content);
        area.resize(300, 300);
        probe->setNavigation(&navigation);
        EXPECT_EQ(probe->scrollArea(), &area);
        EXPECT_TRUE(probe->testAttribute(Qt::WA_TransparentForMouseEvents));
        ASSERT_TRUE(navigation.nativeOffset);
        EXPECT_EQ(navigation.nativeOffset(), std::nullopt);  // not on screen
        area.show();
        area.verticalScrollBar()->setValue(120);
        EXPECT_EQ(navigation.nativeOffset(), 120);
        // A reveal under way: the user's scroll stops it where the area stands.
        const MatchPair pair{"/audio/a.wav", "/video/v.mov"};
        MatchResult result;
        result.pairs = {pair};
        result.pairEvidence[pair] = {};
        const AssignmentEvidenceIndex index = AssignmentEvidenceIndex::build(result);
        InspectorAssignmentNavigation::Inputs inputs;
        inputs.showInspector = true;
        inputs.sessionID = QUuid::createUuid();
        inputs.assignmentEvidenceIndex = &index;
        inputs.activeAudioSelection = AudioSelectionContext{pair.audioURL, pair.videoURL};
        inputs.audioSelectionIntent = AudioSelectionIntent{1, inputs.sessionID, *inputs.activeAudioSelection};
        std::uint64_t token = 0;
        // The pass is not run by a timer here: the token is kept, and the test runs the pass
        // itself.
        navigation.schedulePass = [&token](std::uint64_t t) { token = t; };
        std::vector<InspectorAssignmentNavigation::ScrollPosition> scrolls;
        navigation.onScroll = [&scrolls](const auto& p, bool) { scrolls.push_back(p); };
        navigation.followSelectionIntent(inputs, false, true);
        navigation.recordViewport({0, 300, 2000}, true);
        navigation.recordLayout(navigation.measurementGeneration(), 900, true);
        navigation.runRevealPass(token, inputs, true);
        ASSERT_EQ(scrolls.size(), 1u);
        // The caller passes 40 while the scroll bar stands at 120, so the 120 expected below can
        // only come from the native offset.
        navigation.userDidScroll(inputs, 40);
        ASSERT_EQ(scrolls.size(), 2u);
        EXPECT_EQ(scrolls[1].kind, InspectorAssignmentNavigation::ScrollPosition::Kind::offset);
        EXPECT_EQ(scrolls[1].y, 120);
    }
    EXPECT_FALSE(navigation.nativeOffset);  // the probe went with its view
    testing::flushDeletes();
}

}  // namespace
}  // namespace tarvello
