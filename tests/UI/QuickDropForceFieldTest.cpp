// The quick-drop force field: its reveal curve, its frame pacing and the
// record each frame is drawn from.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>

#include "Tarvello/App/QuickDrop/ForceFieldRenderer.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropForceField.h"
#include "Tarvello/App/State/AppStateRecords.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

// A renderer over a hand-driven clock, screen, link and main loop.
struct FakeField {
    double now = 100;
    bool lowPower = false;
    float screenRate = 60;
    bool visible = true;
    bool hasSize = true;
    // Holds the running link's rate in frames per second; empty means that no link runs.
    std::optional<float> link;
    int linkStarts = 0;
    int draws = 0;
    std::uint64_t nextRandom = 0x12345678'9abcdef0;
    std::deque<std::function<void()>> later;
    // Declared last and so destroyed first, while the values its host functions read still exist.
    // Those functions capture this object's address, so a FakeField must stay where it was made.
    std::unique_ptr<ForceFieldRenderer> renderer;

    FakeField() {
        ForceFieldRenderer::Host host;
        host.now = [this] { return now; };
        host.lowPowerMode = [this] { return lowPower; };
        host.screenMaximumFramesPerSecond = [this] { return screenRate; };
        host.canDraw = [this] { return visible && hasSize; };
        // Does what a paint does: it asks for the frame's record, then reports the frame as
        // finished.
        host.draw = [this] {
            ++draws;
            renderer->frameUniforms(344, 164, 2);
            renderer->finishFrame();
        };
        host.startLink = [this](float rate) {
            link = rate;
            ++linkStarts;
        };
        host.stopLink = [this] { link.reset(); };
        host.hasLink = [this] { return link.has_value(); };
        host.later = [this](std::function<void()> step) { later.push_back(std::move(step)); };
        host.random = [this] { return nextRandom; };
        renderer = std::make_unique<ForceFieldRenderer>(std::move(host));
    }
    // Runs the deferred steps in order until none is left, including those a step adds itself. A
    // step is moved out and removed before it is called, so it can append to the queue without
    // disturbing the entry being run.
    void runLater() {
        while (!later.empty()) {
            auto step = std::move(later.front());
            later.pop_front();
            step();
        }
    }
    // Ticks of the link until `seconds` have passed.
    void run(double seconds) {
        const double end = now + seconds;
        // The small tolerance absorbs rounding in the summed steps: 0.6 s at 60 Hz is 36 ticks,
        // and a sum a hair too short would otherwise add a 37th.
        while (now < end - 1e-9) {
            // The rate is read anew on each turn, since a tick may change or stop the link.
            // Without a link the clock still advances, in steps of 0.01 s, so the loop ends.
            now += link ? 1.0 / *link : 0.01;
            if (link) renderer->displayLinkDidFire();
        }
    }
};

TEST(ForceFieldRenderer, RevealCurveEasesOutInAndSmoothstepsOut) {
    FakeField field;
    auto& r = *field.renderer;
    EXPECT_EQ(r.currentReveal(field.now), 0);
    // The arguments are whether the field is wanted, whether motion is reduced, and the radius.
    r.update(true, false, 24);
    const double start = field.now;
    struct Row {
        double at;
        double reveal;
    };
    // 1 - (1 - p)^3 over 0.52 s.
    for (Row row : {Row{0, 0}, Row{0.13, 1 - 0.75 * 0.75 * 0.75}, Row{0.26, 0.875}, Row{0.52, 1}, Row{0.9, 1}}) {
        SCOPED_TRACE(row.at);
        EXPECT_NEAR(r.currentReveal(start + row.at), row.reveal, 1e-9);
    }
    field.now = start + 1;
    // Once the time is up, completing the transition sets its duration to 0, which means that none
    // is running, and leaves the end value as the settled reveal.
    r.completeTransitionIfDue(field.now);
    EXPECT_EQ(r.transitionDuration(), 0);
    EXPECT_EQ(r.settledReveal(), 1);

    r.update(false, false, 24);
    const double out = field.now;
    EXPECT_EQ(r.transitionDirection(), -1);
    // 1 - p^2 (3 - 2p) over 0.6 s.
    for (Row row : {Row{0, 1}, Row{0.15, 1 - 0.15625}, Row{0.3, 0.5}, Row{0.6, 0}}) {
        SCOPED_TRACE(row.at);
        EXPECT_NEAR(r.currentReveal(out + row.at), row.reveal, 1e-9);
    }
}

TEST(ForceFieldRenderer, QuickToggleFadesOutFromWhereTheFadeInGotForTheFullTime) {
    FakeField field;
    auto& r = *field.renderer;
    r.update(true, false, 24);
    const double on = field.now;
    field.now = on + 0.2;
    // 0.2 s into the fade-in p is about 0.385, which gives a reveal of about 0.767. The two bounds
    // make sure that the toggle really comes in the middle of the fade.
    const double reached = r.currentReveal(field.now);
    ASSERT_GT(reached, 0.5);
    ASSERT_LT(reached, 1);
    r.update(false, false, 24);
    EXPECT_NEAR(r.currentReveal(field.now), reached, 1e-6);
    // Half of the 0.6 s takes away half of what was reached, from about 0.767 to 0.383. The
    // jump-free start and the unshortened time together rule out a fade that begins at 1 or runs
    // for a part of its length.
    EXPECT_NEAR(r.currentReveal(field.now + 0.3), reached * 0.5, 1e-6);
    EXPECT_GT(r.currentReveal(field.now + 0.59), 0);
    EXPECT_EQ(r.currentReveal(field.now + 0.6), 0);
    // The seed and the epoch stay: elapsed keeps counting during the fade-out.
    EXPECT_EQ(r.sessionEpoch(), on);
    field.now += 0.1;
    // 0.2 s of fade-in and 0.1 s of fade-out give 0.3, counted from the first activation.
    EXPECT_NEAR(r.frameUniforms(344, 164, 2).elapsed, 0.3f, 1e-5);
}

TEST(ForceFieldRenderer, EachActivationDrawsASeedAndZeroOrOneGiveOne) {
    FakeField field;
    auto& r = *field.renderer;
    // The seed is the low 32 bits of the random number, with 0 raised to 1: 0xffffffff00000000 has
    // a low half of 0 and gives 1, while 0x7000000a5 gives 0xa5.
    for (auto [random, seed] : {std::pair<std::uint64_t, std::uint32_t>{0xffff'ffff'0000'0000, 1},
                                {0x1'0000'0001, 1},
                                {0x7'0000'00a5, 0xa5},
                                {0x2, 2}}) {
        field.nextRandom = random;
        // The number has to be in place before this call, which draws it. Switching off below
        // keeps the seed, so the fade-out shows the same pattern, and makes the next row a new
        // activation.
        r.update(true, false, 24);
        EXPECT_EQ(r.sessionSeed(), seed);
        r.update(false, false, 24);
        EXPECT_EQ(r.sessionSeed(), seed);
    }
}

TEST(ForceFieldRenderer, PacingFollowsScreenPowerAndTransitions) {
    FakeField field;
    field.screenRate = 120;
    // The renderer was made while the screen still reported 60, so it is told of the change before
    // the rates are checked.
    field.renderer->windowChanged();
    auto& r = *field.renderer;
    EXPECT_FALSE(field.link) << "off costs nothing";

    field.lowPower = true;
    r.update(true, false, 24);
    ASSERT_TRUE(field.link);
    EXPECT_EQ(*field.link, 120) << "a transition runs at the display's rate, also in low power";
    // 0.6 s covers the 0.52 s fade-in, after which the low-power rate takes over.
    field.run(0.6);
    EXPECT_EQ(r.transitionDuration(), 0);
    ASSERT_TRUE(field.link);
    EXPECT_EQ(*field.link, 30) << "settled in low power";

    field.lowPower = false;
    r.powerStateChanged();
    // Steps queued by the power report run before the rate is read; the screen change further down
    // is checked without this.
    field.runLater();
    EXPECT_EQ(*field.link, 120);

    // A 60 Hz screen rebuilds the link at 60.
    field.screenRate = 60;
    // The rate alone could not show a link restarted at the same speed, so the starts are counted
    // too.
    const int starts = field.linkStarts;
    r.screenChanged();
    ASSERT_TRUE(field.link);
    EXPECT_EQ(*field.link, 60);
    EXPECT_EQ(field.linkStarts, starts + 1);
    // The same rate leaves a running link alone.
    r.update(true, false, 24);
    EXPECT_EQ(field.linkStarts, starts + 1);

    r.update(false, false, 24);
    // 0.7 s is longer than the fade-out of 0.6 s, so the link has had its last tick by then.
    field.run(0.7);
    EXPECT_FALSE(field.link) << "the link ends with the fade-out";
    EXPECT_EQ(r.settledReveal(), 0);
}

TEST(ForceFieldRenderer, ReduceMotionSettlesAtOnceAndNeverRunsTheLink) {
    FakeField field;
    auto& r = *field.renderer;
    r.update(true, false, 24);
    // Part of the way into the fade-in, so the jump to 1 below cuts a running transition short.
    field.now += 0.1;
    ASSERT_TRUE(field.link);
    r.update(true, true, 24);
    EXPECT_EQ(r.currentReveal(field.now), 1);
    EXPECT_FALSE(field.link);
    const auto frame = r.frameUniforms(344, 164, 2);
    // With reduced motion the elapsed time stays 0 although the clock has moved on, so the picture
    // stands still.
    EXPECT_EQ(frame.elapsed, 0);
    EXPECT_EQ(frame.reduceMotion, 1);
    // Switching it off again starts no transition; the link returns since the field is wanted.
    r.update(true, false, 24);
    // The reveal is already 1, so there is nothing to fade; the link is back just to move the
    // picture.
    EXPECT_EQ(r.transitionDuration(), 0);
    EXPECT_TRUE(field.link);
    // Under reduce motion a toggle jumps.
    r.update(false, true, 24);
    EXPECT_EQ(r.currentReveal(field.now), 0);
    EXPECT_FALSE(field.link);
}

TEST(ForceFieldRenderer, HiddenWindowSkipsFramesButTheFadeOutStillEnds) {
    FakeField field;
    auto& r = *field.renderer;
    r.update(true, false, 24);
    field.run(0.6);
    r.update(false, false, 24);
    // canDraw now says no, yet the ticks go on and still have to end the transition and the link.
    field.visible = false;
    const int drawn = field.draws;
    field.run(0.7);
    EXPECT_EQ(field.draws, drawn);
    EXPECT_FALSE(field.link);
    // Several visibility reports before the frame runs give one frame.
    field.visible = true;
    r.scheduleSingleFrame();
    r.scheduleSingleFrame();
    r.scheduleSingleFrame();
    // Nothing is drawn until the queued steps run, so the three requests fall together into one
    // frame.
    field.runLater();
    EXPECT_EQ(field.draws, drawn + 1);
}

TEST(ForceFieldRenderer, FrameRecordClampsDeltaAndRadiusAndKeepsItsLayout) {
    FakeField field;
    auto& r = *field.renderer;
    r.update(true, false, -5);
    // 30 s since the last moment would make a huge step; the record caps it at 0.1 s. The negative
    // radius passed above becomes 0.
    field.now += 30;
    const ForceFieldUniforms frame = r.frameUniforms(344, 164, 2);
    EXPECT_FLOAT_EQ(frame.deltaTime, 0.1f);
    EXPECT_EQ(frame.shape[0], 0);
    EXPECT_EQ(frame.shape[1], 4);
    EXPECT_EQ(frame.shaderParameter, 512u);
    EXPECT_EQ(frame.transitionDirection, 1);
    EXPECT_EQ(frame.backingScale, 2);
    EXPECT_EQ(r.frameUniforms(344, 164, 0).backingScale, 1) << "a scale of 0 counts as 1";

    const auto bytes = frame.bytes();
    // Puts the number together from its highest byte down, so the bytes are read as little-endian
    // on any machine: 00 00 80 40 becomes 0x40800000, which is 4. The copy by memcpy avoids
    // reading an integer through a float pointer.
    auto floatAt = [&bytes](std::size_t offset) {
        std::uint32_t bits = 0;
        for (int i = 3; i >= 0; --i) bits = (bits << 8) | std::to_integer<std::uint32_t>(bytes[offset + i]);
        float value;
        std::memcpy(&value, &bits, 4);
        return value;
    };
    // The offsets are part of the record's format: a field added, removed or moved in front of one
    // of them shifts the values read here.
    EXPECT_EQ(floatAt(0), 344);
    EXPECT_EQ(floatAt(4), 164);
    EXPECT_FLOAT_EQ(floatAt(12), 0.1f);
    EXPECT_EQ(std::to_integer<int>(bytes[28]), 0x00);
    EXPECT_EQ(std::to_integer<int>(bytes[29]), 0x02) << "512, little-endian";
    EXPECT_EQ(floatAt(36), 4);
    EXPECT_EQ(floatAt(40), 2);
}

TEST(ForceFieldRenderer, RetainedKindRawValues) {
    EXPECT_EQ(miniForceFieldRetainedKind("video"), MiniForceFieldRetainedKind::video);
    EXPECT_EQ(miniForceFieldRetainedKind("audio"), MiniForceFieldRetainedKind::audio);
    // The text has to match exactly, including its case; other text gives no value and not a
    // default.
    EXPECT_EQ(miniForceFieldRetainedKind("Video"), std::nullopt);
    EXPECT_EQ(miniForceFieldRetainedKind(""), std::nullopt);
    EXPECT_EQ(rawValue(MiniForceFieldRetainedKind::video), "video");
}

// The widget: timer-paced, draws at the window's pixel ratio, takes no clicks.
TEST(ForceFieldWidget, PacesByATimerAndDrawsTheRibbonsOnlyWhileRevealed) {
    testing::uiApplication();
    double now = 5;
    // The functions refer to locals of this test, so those are declared before the window and
    // outlive the widget inside it.
    MiniQuickDropForceField::Environment environment;
    environment.now = [&now] { return now; };
    bool lowPower = false;
    environment.lowPowerMode = [&lowPower] { return lowPower; };
    environment.random = [] { return std::uint64_t{77}; };
    QWidget window;
    window.resize(344, 164);
    // The window owns the widget as its child and deletes it, so the test does not.
    auto* field = new MiniQuickDropForceField(&window, environment);
    field->setGeometry(0, 0, 344, 164);
    window.show();
    // windowHandle is null until the native window exists, so it is tested before the exposure is
    // asked for.
    ASSERT_TRUE(testing::spinUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); },
                                   std::chrono::seconds(5)));
    EXPECT_TRUE(field->testAttribute(Qt::WA_TransparentForMouseEvents));
    field->configure(false, 24, false);
    EXPECT_FALSE(field->linkRunning());
    // The radius is the second argument here, while the renderer's update takes it last.
    field->configure(true, 24, false);
    ASSERT_TRUE(field->linkRunning());
    // The timer counts whole milliseconds: 1000 / 60 is 16.7 and becomes 17, and the 30 frames of
    // low power give 33.
    EXPECT_EQ(field->linkInterval(), 17);
    EXPECT_GT(field->framesDrawn(), 0);

    now += 1;
    // The clock is a second on, past the 0.52 s of the fade-in, and firing by hand spares waiting
    // for the real timer.
    field->renderer().displayLinkDidFire();
    EXPECT_EQ(field->lastUniforms().reveal, 1);
    EXPECT_EQ(field->lastUniforms().backingScale, 2) << "the screen's pixel ratio";
    lowPower = true;
    field->checkPowerState();
    ASSERT_TRUE(testing::spinUntil([&] { return field->linkInterval() == 33; }, std::chrono::seconds(5)));

    QImage lit(344, 164, QImage::Format_ARGB32_Premultiplied);
    // The image starts out fully transparent, so any alpha found later comes from the painting.
    lit.fill(Qt::transparent);
    {
        QPainter painter(&lit);
        paintForceField(painter, field->lastUniforms());
    }
    // Row 82 is half of the height of 164. Column 1 lies at the left edge and column 172 in the
    // middle of the 344.
    EXPECT_GT(qAlpha(lit.pixel(1, 82)), 0) << "the edge glows";
    EXPECT_EQ(qAlpha(lit.pixel(172, 82)), 0) << "the middle stays clear";
    // A copy that differs in the reveal alone, so the missing glow can be put down to it.
    ForceFieldUniforms dark = field->lastUniforms();
    dark.reveal = 0;
    QImage off(344, 164, QImage::Format_ARGB32_Premultiplied);
    off.fill(Qt::transparent);
    {
        QPainter painter(&off);
        paintForceField(painter, dark);
    }
    EXPECT_EQ(qAlpha(off.pixel(1, 82)), 0);

    field->configure(false, 24, false);
    now += 1;
    // One tick after the 0.6 s of the fade-out is enough to end it and stop the timer.
    field->renderer().displayLinkDidFire();
    EXPECT_FALSE(field->linkRunning());
}

}  // namespace
}  // namespace tarvello
