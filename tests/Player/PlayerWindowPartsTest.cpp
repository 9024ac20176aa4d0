#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <QtCore/QLocale>
#include <QtGui/QAccessible>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "App/AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Player/PostInsertsPlayerController.h"
#include "Tarvello/App/Player/PostInsertsPlayerWindow.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Inserts/PostInsertsSpectrumAnalyzer.h"
#include "UI/UiFixture.h"

namespace tarvello {
// Named: this file shares one unity batch with the other player tests.
namespace player_parts_test {

const QString minusSign(QChar(0x2212));
const QString minusInfinity = minusSign + QChar(0x221E);

// A controller with no audition whose observed state the tests set as the
// preparation would; its loop operations work on that state alone.
class PlayerParts : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        state_ = testing::makeState();
        controller_ = std::make_unique<PostInsertsPlayerController>(state_.get());
    }
    void TearDown() override {
        controller_->closePlayer();
        EXPECT_TRUE(testing::spinUntil([&] { return controller_->isIdle() && controller_->retirementsDone(); },
                                       std::chrono::seconds(30)));
    }
    void readyWith(double waveformDuration, double duration) {
        controller_->peaks.set(std::vector<float>(600, 0.5f));
        controller_->waveformDuration.set(waveformDuration);
        controller_->duration.set(duration);
        controller_->isReady.set(true);
    }

    std::unique_ptr<AppState> state_;
    std::unique_ptr<PostInsertsPlayerController> controller_;
};

void mouse(QWidget& widget, QEvent::Type type, double x, double y = 40) {
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(x, y), widget.mapToGlobal(QPointF(x, y)), Qt::LeftButton, buttons, {});
    QCoreApplication::sendEvent(&widget, &event);
}

void drag(QWidget& widget, double from, double to, double y = 40) {
    mouse(widget, QEvent::MouseButtonPress, from, y);
    mouse(widget, QEvent::MouseMove, (from + to) / 2, y);
    mouse(widget, QEvent::MouseMove, to, y);
    mouse(widget, QEvent::MouseButtonRelease, to, y);
}

TEST(PlayerWaveformBars, OneBarPerThreePointsHoldsTheLargestOfItsPeaks) {
    std::vector<float> thousand(1000);
    for (std::size_t i = 0; i < thousand.size(); ++i) thousand[i] = static_cast<float>(i % 10) / 10.0f;
    const auto hundred = PostInsertsPlayerWaveform::barRects(thousand, 300, 60);
    ASSERT_EQ(hundred.size(), 100u);
    for (const QRectF& bar : hundred) {
        EXPECT_DOUBLE_EQ(bar.width(), 2);
        EXPECT_NEAR(bar.height(), 60 * 0.9, 1e-4);  // the largest of its ten peaks
    }
    const auto fifty = PostInsertsPlayerWaveform::barRects(std::vector<float>(50, 1.0f), 300, 60);
    ASSERT_EQ(fifty.size(), 50u);
    EXPECT_DOUBLE_EQ(fifty[1].x(), 6);
    EXPECT_DOUBLE_EQ(fifty[1].width(), 5);

    const auto narrow = PostInsertsPlayerWaveform::barRects({0.1f, 0.7f, 0.3f}, 2, 60);
    ASSERT_EQ(narrow.size(), 1u);
    EXPECT_DOUBLE_EQ(narrow[0].width(), 1);
    EXPECT_NEAR(narrow[0].height(), 42, 1e-4);

    // Silence, negative and undefined peaks keep a 2-point bar in the middle; above full scale fills the band.
    const auto odd = PostInsertsPlayerWaveform::barRects(
        {0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 3.0f}, 12, 60);
    ASSERT_EQ(odd.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(odd[i], QRectF(3.0 * i, 29, 2, 2)) << i;
    EXPECT_EQ(odd[3], QRectF(9, 0, 2, 60));
    EXPECT_TRUE(PostInsertsPlayerWaveform::barRects({}, 300, 60).empty());
    EXPECT_TRUE(PostInsertsPlayerWaveform::barRects({0.5f}, 0, 60).empty());
}

TEST(PlayerWaveformGeometry, EdgeDragsKeepTheMinimumLengthInsideTheSpan) {
    struct Case {
        bool startEdge;
        double dx, span;
        double start, end;
    };
    // A region 10–20 s on a 60 s span, 600 points wide: 10 points are one second.
    const Case cases[] = {
        {true, 200, 60, 19.98, 20},    // the start dragged past the end
        {false, -200, 60, 10, 10.02},  // the end dragged past the start
        {false, 900, 60, 10, 60},      // the end beyond the right edge
        {true, -300, 60, 0, 20},       // the start beyond the left edge
        {true, 25, 60, 12.5, 20},
    };
    for (const auto& c : cases) {
        const auto [start, end] = PostInsertsPlayerWaveform::resizedRegion({10, 20}, c.startEdge, c.dx, 600, c.span);
        EXPECT_NEAR(start, c.start, 1e-9) << c.dx;
        EXPECT_NEAR(end, c.end, 1e-9) << c.dx;
    }
    // A span shorter than the minimum length asks for the whole span.
    const auto [start, end] = PostInsertsPlayerWaveform::resizedRegion({0, 0.015}, false, -600, 600, 0.015);
    EXPECT_DOUBLE_EQ(start, 0);
    EXPECT_DOUBLE_EQ(end, 0.015);

    // The playhead's line stays inside the strip and its cap at the edge.
    EXPECT_DOUBLE_EQ(PostInsertsPlayerWaveform::playheadLineX(0, 300), 0.75);
    EXPECT_EQ(PostInsertsPlayerWaveform::playheadCap(0.75, 300, 16), QRectF(0, 9, 6, 5));
    EXPECT_DOUBLE_EQ(PostInsertsPlayerWaveform::playheadLineX(300, 300), 299.25);
    EXPECT_EQ(PostInsertsPlayerWaveform::playheadCap(299.25, 300, 16).x(), 294);
    // The strip stands for 60 s of a 64 s duration: its right edge seeks to 60 s.
    EXPECT_DOUBLE_EQ(PostInsertsPlayerWaveform::durationFraction(1, 60, 64), 60.0 / 64.0);
    EXPECT_DOUBLE_EQ(PostInsertsPlayerWaveform::durationFraction(1.4, 60, 64), 60.0 / 64.0);
    EXPECT_DOUBLE_EQ(PostInsertsPlayerWaveform::durationFraction(0.5, 60, 0), 0);
}

TEST_F(PlayerParts, WaveformPositionsHandlesAndTheirOverlap) {
    readyWith(60, 64);
    PostInsertsPlayerWaveform strip(*controller_);
    strip.resize(300, 76);
    EXPECT_EQ(strip.height(), 76);
    controller_->position.set(62);  // playback tail beyond the waveform
    EXPECT_DOUBLE_EQ(strip.xOf(controller_->position()), 300);
    EXPECT_DOUBLE_EQ(strip.timeAt(150), 30);

    // No handles while looping is off, even with a region.
    controller_->loopRegion.set(PostInsertsPlayerLoopRegion{10, 20});
    controller_->isLoopEnabled.set(false);
    EXPECT_TRUE(strip.handleRects().first.isEmpty());
    controller_->isLoopEnabled.set(true);
    auto [start, end] = strip.handleRects();
    EXPECT_EQ(start, QRectF(39, 0, 22, 76));
    EXPECT_EQ(end, QRectF(89, 0, 22, 76));
    // Closer than a grip: the start takes the upper half, the end the lower half.
    controller_->loopRegion.set(PostInsertsPlayerLoopRegion{10, 12});
    std::tie(start, end) = strip.handleRects();
    EXPECT_EQ(start, QRectF(39, 0, 22, 38));
    EXPECT_EQ(end, QRectF(49, 38, 22, 38));
    // Wholly beyond the span: both at the right edge.
    controller_->loopRegion.set(PostInsertsPlayerLoopRegion{61, 63});
    std::tie(start, end) = strip.handleRects();
    EXPECT_DOUBLE_EQ(start.x(), 278);
    EXPECT_DOUBLE_EQ(end.x(), 278);
}

TEST_F(PlayerParts, WaveformDragsSelectClicksDoNotAndGripsMoveOneEdge) {
    readyWith(60, 60);
    PostInsertsPlayerWaveform strip(*controller_);
    strip.resize(600, 76);

    // Under 3 points a drag is a click: no region.
    drag(strip, 300, 302);
    EXPECT_FALSE(controller_->loopRegion());
    // From 3 points on it selects, whichever way it runs.
    drag(strip, 300, 303);
    ASSERT_TRUE(controller_->loopRegion());
    EXPECT_NEAR(controller_->loopRegion()->start, 30, 1e-9);
    EXPECT_NEAR(controller_->loopRegion()->end, 30.3, 1e-9);
    drag(strip, 400, 100);
    const auto backwards = *controller_->loopRegion();
    controller_->removeLoopRegion();
    drag(strip, 100, 400);
    const auto forwards = *controller_->loopRegion();
    EXPECT_EQ(forwards, backwards);
    EXPECT_NEAR(forwards.start, 10, 1e-9);
    EXPECT_NEAR(forwards.end, 40, 1e-9);
    EXPECT_TRUE(controller_->isLoopEnabled());

    // A grip pressed and released in place changes nothing, and does not seek either.
    mouse(strip, QEvent::MouseButtonPress, 100);
    mouse(strip, QEvent::MouseMove, 100, 50);  // vertical only
    mouse(strip, QEvent::MouseButtonRelease, 100, 50);
    EXPECT_EQ(*controller_->loopRegion(), forwards);
    // The end's grip moves the end alone, from where the drag began.
    drag(strip, 400, 450);
    EXPECT_NEAR(controller_->loopRegion()->start, 10, 1e-9);
    EXPECT_NEAR(controller_->loopRegion()->end, 45, 1e-9);
    // In the ruler band beside the grips nothing starts.
    drag(strip, 200, 300, 5);
    EXPECT_NEAR(controller_->loopRegion()->end, 45, 1e-9);

    // Not ready: pointer input does nothing at all.
    controller_->removeLoopRegion();
    controller_->isReady.set(false);
    drag(strip, 100, 400);
    EXPECT_FALSE(controller_->loopRegion());
    EXPECT_FALSE(strip.hasFocus());
}

TEST_F(PlayerParts, WaveformTellsAssistiveTechnologyItsPositionAndEdges) {
    readyWith(60, 60);
    PostInsertsPlayerWaveform strip(*controller_);
    strip.resize(600, 76);
    controller_->position.set(65);
    auto* band = strip.findChild<QWidget*>("postInsertsPlayer.waveformBand");
    ASSERT_TRUE(band);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(band);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->text(QAccessible::Name).toStdString(), localized("postInsertsPlayer.waveformBeforeInserts"));
    EXPECT_EQ(element->text(QAccessible::Value), spokenPlayerPosition(65, 60));
    EXPECT_EQ(element->text(QAccessible::Value).toStdString(),
              localizedFormat("postInsertsPlayer.positionSpoken", {std::string("1:05"), std::string("1:00")}));

    controller_->loopRegion.set(PostInsertsPlayerLoopRegion{10, 20});
    controller_->isLoopEnabled.set(true);
    auto* start = strip.findChild<QWidget*>("postInsertsPlayer.loopStart");
    ASSERT_TRUE(start);
    QAccessibleInterface* edge = QAccessible::queryAccessibleInterface(start);
    EXPECT_EQ(edge->text(QAccessible::Value), "0:10");
    ASSERT_TRUE(edge->actionInterface());
    edge->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_NEAR(controller_->loopRegion()->start, 10.01, 1e-9);
    auto* end = strip.findChild<QWidget*>("postInsertsPlayer.loopEnd");
    QAccessible::queryAccessibleInterface(end)->actionInterface()->doAction(
        QAccessibleActionInterface::decreaseAction());
    EXPECT_NEAR(controller_->loopRegion()->end, 19.99, 1e-9);
}

TEST(PlayerMeterMemory, HeldPeaksTakeOnlyFiniteMeasuredValuesAndGoWithTheirOutput) {
    PostInsertsPlayerMeterPeakMemory memory;
    PostInsertsPlayerMeterSnapshot snapshot;
    snapshot.peakL = 0.4f;
    snapshot.peakAll = 0.6f;
    memory.absorb(snapshot);  // no frames: not measured
    EXPECT_EQ(memory.maximum, 0);
    snapshot.hasFrames = true;
    memory.absorb(snapshot);
    EXPECT_FLOAT_EQ(memory.maximum, 0.6f);
    snapshot.peakL = std::numeric_limits<float>::infinity();
    snapshot.peakR = std::numeric_limits<float>::quiet_NaN();
    snapshot.peakAll = 0.2f;
    memory.absorb(snapshot);
    EXPECT_FLOAT_EQ(memory.maximum, 0.6f);
    memory.adopt(std::nullopt);  // the same output
    EXPECT_FLOAT_EQ(memory.maximum, 0.6f);
    memory.adopt(PostInsertsPlayerOutputIdentity{"/a.wav", {}});
    EXPECT_EQ(memory.maximum, 0);

    PostInsertsPlayerMeterGRVisibility visibility;
    visibility.isVisible = true;
    visibility.idlePlaybackSeconds = 5;
    EXPECT_FALSE(visibility.adopt(std::nullopt));
    EXPECT_TRUE(visibility.isVisible);
    EXPECT_TRUE(visibility.adopt(PostInsertsPlayerOutputIdentity{"/a.wav", {}}));
    EXPECT_FALSE(visibility.isVisible);
    EXPECT_EQ(visibility.idlePlaybackSeconds, 0);

    EXPECT_EQ(playerDecibelText(-72), minusInfinity);
    EXPECT_EQ(playerDecibelText(-6.04), minusSign + "6.0");
    EXPECT_EQ(playerDecibelText(0), "0.0");
}

PostInsertsPlayerMeterSnapshot reducing(float db) {
    PostInsertsPlayerMeterSnapshot snapshot;
    snapshot.hasReductions = true;
    snapshot.reduction = db;
    return snapshot;
}

TEST_F(PlayerParts, GainReductionShowsOnReductionAndHidesAfterLongPlaybackWithout) {
    PostInsertsPlayerMetersView meters(*controller_);
    meters.resize(300, 42);
    // The limiter never reduces: no meter.
    controller_->limiterInChain.set(true);
    meters.applySnapshot(reducing(0), 1);
    EXPECT_FALSE(meters.showsGainReduction());
    meters.applySnapshot(reducing(0.1f), 1);
    ASSERT_TRUE(meters.showsGainReduction());
    EXPECT_DOUBLE_EQ(meters.gainReductionWidth(), 130);  // 0.32 × 300 is below the minimum
    EXPECT_DOUBLE_EQ(meters.outputMeterRect().width(), 154);

    // Paused time does not count; playing time does, and a reduction starts the count again.
    meters.applySnapshot(reducing(0), 300);
    EXPECT_TRUE(meters.showsGainReduction());
    controller_->isPlaying.set(true);
    meters.applySnapshot(reducing(0), 200);
    meters.applySnapshot(reducing(2), 0.03);
    meters.applySnapshot(reducing(0), 200);
    EXPECT_TRUE(meters.showsGainReduction());
    meters.applySnapshot(reducing(0), 10);
    EXPECT_FALSE(meters.showsGainReduction());
    EXPECT_DOUBLE_EQ(meters.outputMeterRect().width(), 300);

    // Removing the limiter hides it at once.
    meters.applySnapshot(reducing(1), 0.03);
    ASSERT_TRUE(meters.showsGainReduction());
    controller_->limiterInChain.set(false);
    EXPECT_FALSE(meters.showsGainReduction());
    controller_->isPlaying.set(false);
}

TEST_F(PlayerParts, HeldPeakReadoutHoldsUntilClickedOrTheOutputChanges) {
    PostInsertsPlayerMetersView meters(*controller_);
    meters.resize(400, 42);
    meters.show();
    EXPECT_EQ(meters.heldPeakText(), minusInfinity);
    const QString floorValue = "Peak L " + minusInfinity + " dBFS, R " + minusInfinity + " dBFS; " +
                               QString::fromStdString(localized("postInsertsPlayer.meterBlockRMS")) + " L " +
                               minusInfinity + " dBFS, R " + minusInfinity + " dBFS";
    EXPECT_EQ(meters.outputAccessibilityValue(), floorValue);
    EXPECT_EQ(meters.gainReductionAccessibilityValue(), "0.0 dB");

    PostInsertsPlayerMeterSnapshot snapshot;
    snapshot.hasFrames = true;
    snapshot.peakAll = 0.5f;
    meters.applySnapshot(snapshot, 0.03);
    EXPECT_EQ(meters.heldPeakText(), minusSign + "6.0");
    snapshot.peakAll = 1.0f;
    meters.applySnapshot(snapshot, 0.03);
    EXPECT_EQ(meters.heldPeakText(), QLocale().toString(0.0, 'f', 1));
    QAccessibleInterface* readout = QAccessible::queryAccessibleInterface(meters.heldPeakReadout());
    ASSERT_TRUE(readout);
    EXPECT_EQ(readout->text(QAccessible::Value), "0.0 dBFS");

    // A click forgets the peak and the engine's clip flags.
    controller_->metering()->clippedL = true;
    meters.heldPeakReadout()->click();
    EXPECT_EQ(meters.heldPeakText(), minusInfinity);
    EXPECT_FALSE(controller_->metering()->clippedL.load());

    // Another output: the held peak and every level start from nothing.
    meters.applySnapshot(snapshot, 0.03);
    controller_->limiterInChain.set(true);
    meters.applySnapshot(reducing(3), 0.03);
    ASSERT_TRUE(meters.showsGainReduction());
    controller_->outputIdentity.set(PostInsertsPlayerOutputIdentity{"/other.wav", {}});
    EXPECT_EQ(meters.heldPeakText(), minusInfinity);
    EXPECT_FALSE(meters.showsGainReduction());
    EXPECT_EQ(meters.levels().leftHoldDB, PostInsertsPlayerMeterBallistics::floorDB);
}

TEST_F(PlayerParts, SamplingRunsWhilePlayingAndUntilTheMetersHaveFallen) {
    PostInsertsPlayerMetersView meters(*controller_);
    meters.resize(400, 42);
    meters.show();
    EXPECT_FALSE(meters.isSampling());  // stopped and settled
    controller_->isPlaying.set(true);
    EXPECT_TRUE(meters.isSampling());
    std::vector<float> quiet(4800, 0.002f);  // about −54 dBFS
    controller_->metering()->publish(quiet.data(), nullptr, static_cast<std::int64_t>(quiet.size()), 1);
    ASSERT_TRUE(testing::spinUntil([&] { return meters.levels().leftPeakDB > -60; }, std::chrono::seconds(5)));
    controller_->isPlaying.set(false);
    EXPECT_TRUE(meters.isSampling());  // still falling
    EXPECT_TRUE(testing::spinUntil([&] { return !meters.isSampling(); }, std::chrono::seconds(10)));
    EXPECT_EQ(meters.levels().leftPeakDB, PostInsertsPlayerMeterBallistics::floorDB);
}

QRgb pixel(const QImage& image, double x, double y) { return image.pixel(static_cast<int>(x), static_cast<int>(y)); }

// A colour at an alpha over another, per channel.
QColor over(const QColor& base, const QColor& colour, double alpha) {
    auto mix = [&](int b, int c) { return static_cast<int>(std::lround(b + alpha * (c - b))); };
    return QColor(mix(base.red(), colour.red()), mix(base.green(), colour.green()), mix(base.blue(), colour.blue()));
}

void expectNear(QRgb actual, const QColor& expected, const char* what) {
    EXPECT_NEAR(qRed(actual), expected.red(), 3) << what;
    EXPECT_NEAR(qGreen(actual), expected.green(), 3) << what;
    EXPECT_NEAR(qBlue(actual), expected.blue(), 3) << what;
}

TEST_F(PlayerParts, OutputMeterLightsRMSBrightPeakDimAndOneRowForMono) {
    PostInsertsPlayerMetersView meters(*controller_);
    setAppearance(&meters, Appearance::light);
    meters.resize(400, 42);
    controller_->isPlaying.set(true);
    PostInsertsPlayerMeterSnapshot snapshot;
    snapshot.hasFrames = true;
    snapshot.channels = 1;
    snapshot.peakL = snapshot.peakR = static_cast<float>(std::pow(10.0, -6.0 / 20));
    snapshot.rmsL = snapshot.rmsR = static_cast<float>(std::pow(10.0, -18.0 / 20));
    meters.applySnapshot(snapshot, 0.03);
    controller_->isPlaying.set(false);
    QImage image(400, 42, QImage::Format_ARGB32);
    image.fill(Qt::white);
    meters.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);  // on white, not the window colour
    const QColor green(58, 132, 98), amber(184, 104, 48), slate(98, 102, 119);
    // 100 segments of 3 points, one every 4; the left row's middle is at y = 18 + 2 + 4.
    auto segment = [&](int i, double y) { return pixel(image, 4 * i + 1.5, y); };
    // Every segment lies on its unlit fill first.
    const QColor unlit = over(Qt::white, slate, 0.09);
    expectNear(segment(74, 24), over(unlit, green, 0.9), "RMS part bright");
    expectNear(segment(75, 24), over(unlit, green, 0.35), "above the RMS dim");
    expectNear(segment(84, 24), over(unlit, amber, 0.35), "amber from −12 dBFS");
    expectNear(segment(92, 24), unlit, "above the peak unlit");
    expectNear(segment(50, 36), unlit, "mono: the lower row stays unlit");
}

TEST(PlayerSpectrumScale, LabelsSitOnTheLogAxisUpToNyquist) {
    struct Case {
        double nyquist;
        std::vector<double> percent;
    };
    const Case cases[] = {{24000, {22.7, 55.2, 87.7}}, {22050, {23.0, 55.8, 88.7}}, {4000, {30.4, 73.8}}};
    for (const auto& c : cases) {
        const auto labels = PostInsertsSpectrumView::scaleLabels(c.nyquist, 1000);
        ASSERT_EQ(labels.size(), c.percent.size()) << c.nyquist;
        for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_NEAR(labels[i].second / 10, c.percent[i], 0.05);
        EXPECT_EQ(labels[0].first, "100");
    }
    // Levels beyond the axis stay on the plot's edges.
    EXPECT_DOUBLE_EQ(PostInsertsSpectrumView::levelY(-120, 0, -90, 100), 100);
    EXPECT_DOUBLE_EQ(PostInsertsSpectrumView::levelY(12, 0, -90, 100), 0);
    EXPECT_DOUBLE_EQ(PostInsertsSpectrumView::levelY(-42, 0, -90, 100), 50);
    EXPECT_DOUBLE_EQ(PostInsertsSpectrumView::levelY(-30, 12, -90, 100), 50);
}

PostInsertsSpectrumFrame flatFrame(float db, double end) {
    PostInsertsSpectrumFrame frame;
    frame.contourDB.assign(64, db);
    frame.sampleRate = 48000;
    frame.fftSize = 4096;
    frame.presentationEnd = end;
    return frame;
}

QImage plotImage(const PostInsertsSpectrumFrame* frame, const PostInsertsSpectrumTrail* trail, double now) {
    QImage image(200, 96, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    PostInsertsSpectrumView::drawPlot(painter, QRectF(0, 0, 200, 96), frame, trail, -90, now, nullptr);
    return image;
}

TEST(PlayerSpectrumPlot, TheHistoryShowsOnlyAboveTheCurrentSpectrumAndFadesWithAge) {
    // The current spectrum at −42 dB: its line halfway down.
    const auto current = flatFrame(-42, 10);
    const QImage bare = plotImage(&current, nullptr, 10);
    EXPECT_EQ(bare.pixel(100, 20), qRgb(255, 255, 255));
    EXPECT_NE(bare.pixel(100, 70), qRgb(255, 255, 255));  // the area under the curve is filled
    const QImage empty = plotImage(nullptr, nullptr, 10);
    EXPECT_NE(empty.pixel(100, 95), qRgb(255, 255, 255));  // the baseline only
    EXPECT_EQ(empty.pixel(100, 70), qRgb(255, 255, 255));

    // A louder earlier spectrum in the trail: drawn above the curve, never under it.
    PostInsertsSpectrumTrail trail;
    trail.update(flatFrame(-6, 9.9), 9.9, -90);
    trail.update(current, 10, -90);
    const QImage withTrail = plotImage(&current, &trail, 10);
    EXPECT_NE(withTrail.pixel(100, 20), qRgb(255, 255, 255));
    for (int y : {60, 70, 90}) EXPECT_EQ(withTrail.pixel(100, y), bare.pixel(100, y)) << y;
    // Entries as old as the history window are drawn with no opacity; the falling peaks still show.
    PostInsertsSpectrumTrail old;
    old.update(flatFrame(-6, 0), 0, -90);
    EXPECT_EQ(old.entries().size(), 1u);
    const QImage faded = plotImage(&current, &old, PostInsertsSpectrumTrail::historyWindow);
    // At −6 dB the held peak's line lies at y = 12 on a 96-point plot; the entry itself adds nothing.
    EXPECT_NE(faded.pixel(100, 12), qRgb(255, 255, 255));
    EXPECT_EQ(faded.pixel(100, 20), qRgb(255, 255, 255));
}

TEST_F(PlayerParts, SpectrumTicksOnlyWhileVisibleAndPlayingAndSlowerUnderReducedMotion) {
    PostInsertsSpectrumView spectrum(*controller_);
    spectrum.resize(300, 120);
    spectrum.show();
    spectrum.setReduceMotion(false);
    EXPECT_FALSE(spectrum.isTicking());
    controller_->isPlaying.set(true);
    EXPECT_TRUE(spectrum.isTicking());
    EXPECT_EQ(spectrum.tickInterval(), 33);
    spectrum.setWindowVisible(false);
    EXPECT_FALSE(spectrum.isTicking());
    spectrum.setWindowVisible(true);
    spectrum.setReduceMotion(true);
    EXPECT_EQ(spectrum.tickInterval(), 66);
    EXPECT_TRUE(spectrum.isTicking());
    EXPECT_FALSE(spectrum.showsUnsupported());  // no audition, no caption
    controller_->isPlaying.set(false);
    EXPECT_FALSE(spectrum.isTicking());
}

// The content on a state with nothing selected: the tests then set what a prepared audition would show.
class PlayerContentParts : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        state_ = testing::makeState();
        store_ = std::make_shared<InsertsStore>();
        store_->applyWorkspace(store_->workspace, false);
        state_->insertsStore.set(store_);
        content_ = std::make_unique<PostInsertsPlayerContent>(*state_);
        content_->resize(560, 500);
        content_->show();
        ASSERT_TRUE(testing::spinUntil([&] { return controller().isIdle() && !controller().status().empty(); },
                                       std::chrono::seconds(10)));
    }
    void TearDown() override {
        controller().closePlayer();
        EXPECT_TRUE(testing::spinUntil([&] { return controller().isIdle() && controller().retirementsDone(); },
                                       std::chrono::seconds(30)));
        content_.reset();
    }
    PostInsertsPlayerController& controller() { return content_->controller(); }

    std::unique_ptr<AppState> state_;
    std::shared_ptr<InsertsStore> store_;
    std::unique_ptr<PostInsertsPlayerContent> content_;
};

TEST_F(PlayerContentParts, StatusTextTakesItsPrecedenceAndJoinsWhatIsLeft) {
    auto& c = controller();
    const std::string status = c.status();
    c.comparisonError.set(std::string("broken"));
    EXPECT_EQ(content_->statusText().toStdString(), "broken");  // also while not ready
    c.comparisonError.set(std::nullopt);
    EXPECT_EQ(content_->statusText().toStdString(), status);

    c.isReady.set(true);
    EXPECT_TRUE(content_->statusText().isEmpty());
    store_->comparisonStatus = "A plays";
    c.isInsertsBypassed.set(true);
    c.loudnessMatchStale.set(true);  // before matching is on, so that no remeasurement is pending
    c.loudnessMatchEnabled.set(true);
    EXPECT_EQ(content_->statusText().toStdString(), "A plays · " + localized("postInsertsPlayer.bypassActive") +
                                                        " · " + localized("inserts.compare.staleShort"));
    // A stale match with no measurement running has no link without a ready comparison.
    EXPECT_TRUE(content_->showsStaleNotice());
    c.isMatching.set(true);
    EXPECT_EQ(content_->statusText().toStdString(), localized("inserts.compare.updating"));
    c.loudnessMatchStale.set(false);
    EXPECT_EQ(content_->statusText().toStdString(), localized("inserts.compare.measuring"));
    store_->isApplyingAnyPreset = [] { return true; };
    EXPECT_EQ(content_->statusText().toStdString(), localized("inserts.compare.stateBusy"));
    store_->isApplyingAnyPreset = nullptr;
    c.isMatching.set(false);
    c.isInsertsBypassed.set(false);
    c.loudnessMatchEnabled.set(false);
    store_->comparisonStatus.clear();

    // The status stands in the empty waveform until peaks exist, then in the transport row.
    EXPECT_FALSE(content_->waveformStatus()->isHidden());
    EXPECT_TRUE(content_->statusLine()->isHidden());
    c.peaks.set(std::vector<float>(100, 0.5f));
    EXPECT_TRUE(content_->waveformStatus()->isHidden());
    EXPECT_FALSE(content_->statusLine()->isHidden());
    EXPECT_EQ(content_->statusLine()->text(), " ");  // a blank line keeps its height
    c.comparisonError.set(std::string("chain B failed"));
    EXPECT_FALSE(content_->statusAction()->isHidden());
    EXPECT_EQ(content_->statusAction()->text().toStdString(), localized("inserts.compare.retry"));
    c.comparisonError.set(std::nullopt);
    EXPECT_TRUE(content_->statusAction()->isHidden());
}

TEST_F(PlayerContentParts, ControlsFollowReadinessBlindModeAndTheMonitorMode) {
    auto& c = controller();
    auto* transport = content_->transportButton();
    auto* loop = content_->loopToggle();
    EXPECT_FALSE(transport->isEnabled());
    EXPECT_FALSE(loop->isEnabled());
    c.isReady.set(true);
    EXPECT_TRUE(transport->isEnabled());
    c.isLoopPreparing.set(true);  // the loop is being prepared: no play, the loop stays usable
    EXPECT_FALSE(transport->isEnabled());
    EXPECT_TRUE(loop->isEnabled());
    c.isLoopPreparing.set(false);
    QAccessibleInterface* loopElement = QAccessible::queryAccessibleInterface(loop);
    EXPECT_EQ(loopElement->text(QAccessible::Value).toStdString(), localized("postInsertsPlayer.loopState.off"));
    EXPECT_EQ(transport->accessibleName().toStdString(), localized("postInsertsPlayer.play"));

    // Without advanced mode the monitor picker shows only for a mode other than stereo, disabled without stereo input.
    EXPECT_TRUE(content_->monitorPicker()->isHidden());
    c.monitorMode.set(2);
    EXPECT_FALSE(content_->monitorPicker()->isHidden());
    EXPECT_FALSE(content_->monitorPicker()->isEnabled());
    EXPECT_EQ(content_->monitorPicker()->currentText(), "Mid");
    c.monitorMode.set(0);

    // Blind: no bypass, the placeholder instead of meters and spectrum.
    store_->isBlind = true;
    store_->notifyChanged();
    EXPECT_TRUE(content_->bypassBox()->isHidden());
    EXPECT_TRUE(content_->metersAndSpectrum()->isHidden());
    ASSERT_TRUE(content_->blindPlaceholder());
    EXPECT_FALSE(content_->blindPlaceholder()->isHidden());
    store_->isBlind = false;
    store_->notifyChanged();
    EXPECT_FALSE(content_->bypassBox()->isHidden());
    EXPECT_FALSE(content_->metersAndSpectrum()->isHidden());

    // The readout dims while there is no duration.
    EXPECT_EQ(content_->timeReadout()->text(), "0:00 / 0:00");
    c.duration.set(3600);
    c.position.set(3599);
    EXPECT_EQ(content_->timeReadout()->text(), "0:59:59 / 1:00:00");
    c.isReady.set(false);
}

TEST_F(PlayerContentParts, ClosingStopsTheSpectrumAndReopeningPreparesAgain) {
    auto* spectrum = content_->spectrumView();
    controller().isPlaying.set(true);
    EXPECT_TRUE(spectrum->isTicking());
    content_->windowVisibilityChanged(false);  // minimised: the spectrum rests, playback goes on
    EXPECT_FALSE(spectrum->isTicking());
    EXPECT_FALSE(controller().spectrumVisible);
    EXPECT_TRUE(controller().isPlaying());
    content_->windowVisibilityChanged(true);
    EXPECT_TRUE(controller().spectrumVisible);
    content_->windowClosed();
    EXPECT_FALSE(controller().spectrumVisible);
    EXPECT_FALSE(controller().isPlaying());
    content_->windowReopened();
    EXPECT_TRUE(controller().spectrumVisible);
    EXPECT_TRUE(testing::spinUntil([&] { return controller().isIdle(); }, std::chrono::seconds(10)));
    EXPECT_EQ(controller().status(), localized("postInsertsPlayer.select"));
}

}  // namespace player_parts_test
}  // namespace tarvello
