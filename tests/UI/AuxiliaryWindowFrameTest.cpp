/*
 * Checks how an auxiliary window gets its frame, first as plain geometry and then on live widgets.
 * The geometry tests follow a frame's path: its text is parsed, a target is chosen from the saved
 * frame, a partner window or a standard size, and that target is fitted into a screen's visible
 * area. The widget tests run the path through AuxiliaryWindowFrame, which turns a window
 * transparent on attaching, places it after it is shown, reveals it and saves the result. Their
 * fixture keeps the saved frame in a string, while the tests of remember() pass a defaults key
 * instead.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include <QtGui/QScreen>
#include <QtWidgets/QWidget>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/Geometry/AuxiliaryWindowFrame.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using namespace AuxiliaryWindowPlacement;

// Stands for "no upper limit" in the maximum sizes passed to fittedFrame, while still being a
// finite number.
constexpr double huge = std::numeric_limits<double>::max();

TEST(AuxiliaryWindowPlacement, SavedFramesOnlyWhenPlausible) {
    struct Case {
        std::string text;
        std::optional<QRectF> expected;
    };
    // Each side must be at least 100: a 100 by 100 frame parses, a 99 on either side does not. The
    // origin may be negative, as on a screen left of the main one. 1e400 is beyond the range of a
    // double, so it is refused like inf, and text after the closing brace spoils an otherwise good
    // frame.
    const std::vector<Case> cases{
        {"{{10, 20}, {300, 400}}", QRectF(10, 20, 300, 400)},
        {"{{-1500.5, 20}, {100, 100}}", QRectF(-1500.5, 20, 100, 100)},
        {"{{10, 20}, {99, 500}}", std::nullopt},
        {"{{10, 20}, {500, 99}}", std::nullopt},
        {"", std::nullopt},
        {"garbage", std::nullopt},
        {"{{nan, 20}, {300, 400}}", std::nullopt},
        {"{{0, 0}, {inf, 400}}", std::nullopt},
        {"{{0, 0}, {1e400, 400}}", std::nullopt},
        {"{{10, 20}, {300, 400}} and more", std::nullopt},
        {"{{10, 20}, {300}}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseSavedFrame(c.text), c.expected) << c.text;
    // A fractional and negative origin has to survive writing and reading back unchanged, since a
    // saved frame is compared exactly.
    const QRectF frame(12.5, -40, 640, 480);
    EXPECT_EQ(parseSavedFrame(savedFrameString(frame)), frame);
}

TEST(AuxiliaryWindowPlacement, TargetsFromSavedFrameDefaultAndPartner) {
    // Only the origin of base shows up in the results: it is where the window goes when neither a
    // saved frame nor a partner decides. Its 10 by 10 size is never used.
    const QRectF base(100, 100, 10, 10);
    // Standard sizes are content sizes while targets are whole frames, so the chrome is added: 500
    // + 28 gives the 528 in the expected heights.
    const QSizeF chrome(0, 28);
    const QSizeF standard(560, 500);
    const QRectF visible(0, 0, 1920, 1200);
    struct Case {
        const char* name;
        std::string saved;
        std::optional<Partner> partner;
        std::optional<double> minimumHeight;
        QRectF expected;
    };
    // The gap to a partner is 8. On the right, 200 + 448 + 8 = 656, and 656 + 560 = 1216 stays
    // within 1920. From 1300 the right side would end at 2316, so the window goes left to 732. A
    // partner 900 wide at 500 leaves no room: the right would end at 1968 and the left would start
    // at -68. The minimum height is one of content too, so 500 raises a saved height of 300 to
    // 528.
    const std::vector<Case> cases{
        {"tiny saved frame gives the standard size", "{{5, 5}, {99, 500}}", std::nullopt, std::nullopt,
         QRectF(100, 100, 560, 528)},
        {"valid saved frame wins over the partner", "{{5, 5}, {700, 600}}",
         Partner{QRectF(0, 0, 448, 528), visible}, std::nullopt, QRectF(5, 5, 700, 600)},
        {"right of the partner, tops aligned", "", Partner{QRectF(200, 300, 448, 528), visible}, std::nullopt,
         QRectF(656, 300, 560, 528)},
        {"left when the right would cross the screen", "", Partner{QRectF(1300, 50, 448, 528), visible},
         std::nullopt, QRectF(1300 - 8 - 560, 50, 560, 528)},
        {"neither side fits", "", Partner{QRectF(500, 50, 900, 528), visible}, std::nullopt,
         QRectF(100, 100, 560, 528)},
        {"partner on no screen", "", Partner{QRectF(200, 300, 448, 528), std::nullopt}, std::nullopt,
         QRectF(100, 100, 560, 528)},
        {"minimum content height keeps the top", "{{5, 5}, {700, 300}}", std::nullopt, 500.0,
         QRectF(5, 5, 700, 528)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(placementTarget(base, chrome, c.saved, standard, c.partner, c.minimumHeight), c.expected) << c.name;
}

TEST(AuxiliaryWindowPlacement, FittingOntoScreens) {
    // Two screens side by side; the second has a panel at its top.
    const std::vector<ScreenArea> screens{{QRectF(0, 0, 1920, 1200), QRectF(0, 0, 1920, 1200)},
                                          {QRectF(1920, 0, 1280, 800), QRectF(1920, 30, 1280, 770)}};
    // A zero minimum lets the other limits alone decide the size.
    const QSizeF noMinimum(0, 0);
    const QSizeF unbounded(huge, huge);
    struct Case {
        const char* name;
        QRectF target;
        QSizeF minimum;
        QSizeF maximum;
        std::optional<double> cap;
        QRectF expected;
    };
    // Frames keep 16 clear of each visible edge, so the first screen offers 1888 by 1168 and the
    // second, below its panel, 1248 by 738 from (1936, 46). The target at 1800 has 120 of its
    // width on the first screen and 480 on the second; there its left moves to 1936 and its top to
    // 800 - 16 - 400 = 384. A height cap includes both margins: 600 leaves 568, which fits only
    // with the top at 16.
    const std::vector<Case> cases{
        {"well inside stays exactly", QRectF(300, 200, 560, 528), QSizeF(448, 500), unbounded, std::nullopt,
         QRectF(300, 200, 560, 528)},
        {"larger than the screen shrinks to the inset area", QRectF(-50, -50, 5000, 5000), QSizeF(448, 500),
         unbounded, std::nullopt, QRectF(16, 16, 1888, 1168)},
        {"implausibly large", QRectF(0, 0, 1e12, 1e12), noMinimum, unbounded, std::nullopt,
         QRectF(16, 16, 1888, 1168)},
        {"screen limit beats the minimum size", QRectF(2000, 100, 400, 400), QSizeF(1300, 900), unbounded,
         std::nullopt, QRectF(1936, 46, 1248, 738)},
        {"mostly on the second screen goes there", QRectF(1800, 500, 600, 400), noMinimum, unbounded, std::nullopt,
         QRectF(1936, 384, 600, 400)},
        {"off every screen falls to the preferred one", QRectF(9000, 9000, 500, 500), noMinimum, unbounded,
         std::nullopt, QRectF(3200 - 16 - 500, 800 - 16 - 500, 500, 500)},
        {"maximum size limits", QRectF(100, 100, 900, 900), noMinimum, QSizeF(448, 528), std::nullopt,
         QRectF(100, 100, 448, 528)},
        {"visible-height cap", QRectF(100, 100, 500, 900), noMinimum, unbounded, 600.0,
         QRectF(100, 16, 500, 568)},
    };
    for (const auto& c : cases) {
        // The 1 is the index of the preferred screen and the 0 that of the main one; they matter
        // only for a target that touches no screen.
        const auto fitted = fittedFrame(c.target, c.minimum, c.maximum, screens, 1, 0, c.cap);
        ASSERT_TRUE(fitted) << c.name;
        EXPECT_EQ(fitted->frame, c.expected) << c.name;
    }
    // Off every screen without a preferred screen: the main one.
    EXPECT_EQ(fittedFrame(QRectF(-9000, 0, 500, 500), noMinimum, unbounded, screens, std::nullopt, 0, std::nullopt)
                  ->frame,
              QRectF(16, 16, 500, 500));
    // With no screens there is nothing to fit into, so the result is empty and callers must test
    // it before use.
    EXPECT_FALSE(fittedFrame(QRectF(0, 0, 500, 500), noMinimum, unbounded, {}, 0, 0, std::nullopt));
}

TEST(AuxiliaryWindowPlacement, DefaultPlacementForTheScenes) {
    const std::vector<ScreenArea> screens{{QRectF(0, 0, 1920, 1200), QRectF(0, 0, 1920, 1200)}};
    // No chrome is involved here: the sizes go straight into the frame. With neither saved frame
    // nor partner the window is centred, (1920 - 560) / 2 = 680 and (1200 - 500) / 2 = 350.
    DefaultPlacementRequest player{{560, 500}, "", {448, 500}, false, std::nullopt, std::nullopt, {}};
    EXPECT_EQ(defaultPlacement(player, screens), QRectF(680, 350, 560, 500));
    // The partner now replaces centring: 100 + 448 + 8 = 556, with the tops level.
    player.partner = Partner{QRectF(100, 100, 448, 500), screens[0].visible};
    EXPECT_EQ(defaultPlacement(player, screens), QRectF(556, 100, 560, 500));
    // With the flag set, the saved 900 by 900 does not survive: the size comes back as the
    // standard 448 by 500, and only the origin is moved in to the margin.
    DefaultPlacementRequest inserts{{448, 500}, "{{0, 0}, {900, 900}}", {448, 500}, true, std::nullopt,
                                    std::nullopt, {}};
    EXPECT_EQ(defaultPlacement(inserts, screens), QRectF(16, 16, 448, 500));
    // The 627.0 holds the height, so a saved 1200 by 1000 keeps its width and loses height.
    DefaultPlacementRequest renaming{{1120, 627}, "{{10, 10}, {1200, 1000}}", {960, 627}, false, 627.0,
                                     std::nullopt, {}};
    EXPECT_EQ(defaultPlacement(renaming, screens), QRectF(16, 16, 1200, 627));
    // Without screens the saved size passes through unfitted, even its height of 1000.
    EXPECT_EQ(defaultPlacement(renaming, {}).size(), QSizeF(1200, 1000));
}

struct AuxiliaryWindowFrameProbe : ::testing::Test {
    void SetUp() override { testing::uiApplication(); }
    void TearDown() override { testing::flushDeletes(); }

    // The window is returned unshown, so a test can attach a frame first. The position (40, 40)
    // reappears in the expected frames of windows that have nothing saved.
    std::unique_ptr<QWidget> makeWindow(const QString& name, QSize size) {
        auto window = std::make_unique<QWidget>();
        window->setObjectName(name);
        window->resize(size);
        window->move(40, 40);
        return window;
    }

    // The callbacks capture the fixture and read or write its fields when called, so a test sets
    // `stored` before attaching, and no frame may outlive the fixture.
    AuxiliaryWindowFrame::Configuration configuration(QSizeF standard) {
        AuxiliaryWindowFrame::Configuration result;
        result.savedFrame = [this] { return stored; };
        result.save = [this](const std::string& frame) {
            stored = frame;
            ++saves;
        };
        result.standardContentSize = standard;
        result.minimumContentHeight = standard.height();
        result.reportAvailableContentSize = [this](QSizeF size) { reported = size; };
        return result;
    }

    // Empty means that nothing has been saved yet.
    std::string stored;
    int saves = 0;
    std::optional<QSizeF> reported;
};

TEST_F(AuxiliaryWindowFrameProbe, HiddenUntilStableThenPlacedAndSaved) {
    struct Case {
        const char* name;
        std::string saved;
        QRectF expected;  // the frame; an empty size: the standard content size plus chrome
    };
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // QRect::right() is left + width - 1, hence the + 1 to reach the true edge. A frame far off to
    // the upper right is pulled back to the nearest corner, 16 in from both edges.
    const std::vector<Case> cases{
        {"no saved frame", "", QRectF(40, 40, 0, 0)},
        {"garbage", "{{x, y}, {w, h}}", QRectF(40, 40, 0, 0)},
        {"off every screen", "{{9000, -9000}, {600, 520}}",
         QRectF(area.right() + 1 - 16 - 600, area.top() + 16, 600, 520)},
        {"larger than the screen", "{{0, 0}, {90000, 90000}}",
         QRectF(area.left() + 16, area.top() + 16, area.width() - 32, area.height() - 32)},
    };
    for (const auto& c : cases) {
        stored = c.saved;
        // Reset for each case, or the wait for a save below would be met by the previous one.
        saves = 0;
        auto window = makeWindow("postInsertsPlayer", QSize(200, 200));
        window->setMinimumSize(448, 500);
        AuxiliaryWindowFrame probe(configuration({560, 500}));
        probe.attach(window.get());
        EXPECT_TRUE(probe.isPreparing()) << c.name;
        EXPECT_EQ(window->windowOpacity(), 0) << c.name;
        window->show();
        ASSERT_TRUE(testing::spinUntil([&] { return !probe.isPreparing(); }, std::chrono::seconds(5))) << c.name;
        EXPECT_EQ(window->windowOpacity(), 1) << c.name;
        QRectF expected = c.expected;
        // The chrome is known only once the window is on screen, so the expected size is completed
        // here from the real decoration.
        if (expected.isEmpty()) {
            const QSize chrome = window->frameGeometry().size() - window->geometry().size();
            expected.setSize(QSizeF(560 + chrome.width(), 500 + chrome.height()));
        }
        EXPECT_EQ(windowFrame(window.get()), expected) << c.name;
        EXPECT_TRUE(AuxiliaryWindowFrame::carriesPlacedMarker(window.get()));
        // The save may come after the window is revealed, so it is awaited separately.
        ASSERT_TRUE(testing::spinUntil([&] { return saves > 0; }, std::chrono::seconds(5))) << c.name;
        EXPECT_EQ(parseSavedFrame(stored), windowFrame(window.get())) << c.name;
        ASSERT_TRUE(reported);
        EXPECT_GT(reported->height(), 500);
    }
}

TEST_F(AuxiliaryWindowFrameProbe, UserMovesAreSavedAndPlacedWindowsOnlyRefit) {
    auto window = makeWindow("nameShift", QSize(1120, 627));
    AuxiliaryWindowFrame probe(configuration({1120, 627}));
    probe.attach(window.get());
    window->show();
    // The first placement must be over and saved before the move, so that it cannot override the
    // new position.
    ASSERT_TRUE(testing::spinUntil([&] { return !probe.isPreparing() && saves > 0; }, std::chrono::seconds(5)));

    window->move(300, 200);
    ASSERT_TRUE(testing::spinUntil([&] { return parseSavedFrame(stored) == windowFrame(window.get()); },
                                   std::chrono::seconds(5)));
    EXPECT_EQ(window->pos(), QPoint(300, 200));

    // A second attachment to a placed window never hides it again.
    AuxiliaryWindowFrame again(configuration({1120, 627}));
    again.attach(window.get());
    EXPECT_FALSE(again.isPreparing());
    EXPECT_EQ(window->windowOpacity(), 1);
    // Both frames watch the same window, so both are detached while it still exists.
    probe.attach(nullptr);
    again.attach(nullptr);
}

TEST_F(AuxiliaryWindowFrameProbe, PlayerOpensBesideAnInsertsWindow) {
    auto partner = makeWindow("insert-2", QSize(448, 500));
    partner->move(100, 120);
    partner->show();
    ASSERT_TRUE(testing::spinUntil([&] { return partner->isVisible(); }, std::chrono::seconds(5)));
    const QRectF partnerFrame = windowFrame(partner.get());

    auto window = makeWindow("postInsertsPlayer", QSize(300, 300));
    auto config = configuration({560, 500});
    // The partner is found although its object name is "insert-2", so the scene's name need not
    // match in full.
    config.partnerSceneID = QStringLiteral("insert");
    AuxiliaryWindowFrame probe(std::move(config));
    probe.attach(window.get());
    window->show();
    ASSERT_TRUE(testing::spinUntil([&] { return !probe.isPreparing(); }, std::chrono::seconds(5)));
    const QRectF frame = windowFrame(window.get());
    // This needs a screen with room on the right: 100 + 448 + 8 + 560 = 1116 plus decoration.
    // QRectF::right() is the true edge, so no + 1 here.
    EXPECT_EQ(frame.left(), partnerFrame.right() + 8);
    EXPECT_EQ(frame.top(), partnerFrame.top());

    // Leaving the window while it is still hidden restores its opacity.
    auto hidden = makeWindow("postInsertsPlayer-x", QSize(10, 10));
    AuxiliaryWindowFrame leaving(configuration({560, 500}));
    leaving.attach(hidden.get());
    EXPECT_EQ(hidden->windowOpacity(), 0);
    leaving.attach(nullptr);
    EXPECT_EQ(hidden->windowOpacity(), 1);

    // Without a standard size nothing would reveal the window: it is never hidden.
    AuxiliaryWindowFrame sizeless(configuration({0, 0}));
    sizeless.attach(hidden.get());
    EXPECT_FALSE(sizeless.isPreparing());
    EXPECT_EQ(hidden->windowOpacity(), 1);
    sizeless.attach(nullptr);
}

// Without a saved frame or a partner, the inserts and renaming windows open
// centred on the main screen (before their frame takes over), not in a corner.
TEST_F(AuxiliaryWindowFrameProbe, WindowsWithoutASavedFrameOpenCentred) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (const QSize size : {QSize(448, 500), QSize(1120, 627)}) {
        SCOPED_TRACE(size.width());
        // The first pass may save its frame under this key, which would then place the second
        // window instead of the centring.
        Defaults::standard()->remove("tests.auxiliary.centredFrame");
        auto* window = new QWidget;
        window->setObjectName(QStringLiteral("insert"));
        window->resize(size);
        window->setMinimumSize(size);
        // The test does not own the frame, which goes with its window; the QPointer turns null
        // then, and the wait below checks for that.
        QPointer<AuxiliaryWindowFrame> frame =
            AuxiliaryWindowFrame::remember(window, "tests.auxiliary.centredFrame", QSizeF(size));
        window->show();
        ASSERT_TRUE(testing::spinUntil([&] { return frame && !frame->isPreparing(); }, std::chrono::seconds(5)));
        const QRectF shown = windowFrame(window);
        // Centred within the decoration's few points.
        EXPECT_NEAR(shown.center().x(), QRectF(area).center().x(), 4);
        // A title bar adds height at one edge only, so the centres of content and frame differ by
        // half of it, 14 for a bar of 28.
        EXPECT_NEAR(shown.center().y(), QRectF(area).center().y(), 16);
        delete window;
    }
    Defaults::standard()->remove("tests.auxiliary.centredFrame");
}

TEST_F(AuxiliaryWindowFrameProbe, AWindowClosedWhileItsFrameIsSettlingTakesTheFrameAlong) {
    QPointer<QWidget> window = new QWidget;
    window->setObjectName(QStringLiteral("insert"));
    QPointer<AuxiliaryWindowFrame> frame =
        AuxiliaryWindowFrame::remember(window, "tests.auxiliary.windowFrame", QSizeF(448, 500));
    // The window is never shown, so the frame is still preparing when the window is deleted.
    EXPECT_TRUE(frame->isPreparing());
    delete window;
    EXPECT_FALSE(frame);
    // The condition is never met on purpose: the event loop runs for 30 ms so that work still
    // pending for the deleted pair would surface here.
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace tarvello
