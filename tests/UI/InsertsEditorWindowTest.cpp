#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QSlider>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/App/Inserts/AudioUnitEditorWindow.h"
#include "Tarvello/App/Inserts/InsertsEditorWindowHost.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "Inserts/InsertsHostFixtures.h"
#include "UI/UiFixture.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

AudioEffectSlotConfig delaySlot(double timeMs) {
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = AudioUnitID{fourCharCode("aufx"), fourCharCode("dely"), fourCharCode("appl")};
    slot.name = "AUDelay";
    slot.manufacturerName = "Apple";
    slot.stateData = serializeAudioUnitState(nlohmann::json{{"ports", {{"time", timeMs}, {"feedback", 0.5}, {"mix", 0.5}}}});
    return slot;
}

float storedPort(const InsertsStore& store, const std::string& slotID, const std::string& symbol) {
    for (const auto& slot : store.workspace.a.slots)
        if (slot.id == slotID && slot.stateData)
            if (const auto state = decodeAudioUnitState(*slot.stateData)) return (*state)["ports"][symbol].get<float>();
    return NAN;
}

// The first echo of an impulse through the chain: the delay's wet share at 120 ms.
float firstEcho(const InsertsConfig& chain) {
    const std::int64_t frames = 12000;
    InsertsAudioBuffer input;
    input.channels.assign(2, std::vector<float>(frames, 0.0f));
    input.channels[0][0] = input.channels[1][0] = 1.0f;
    input.frameLength = frames;
    std::vector<float> left;
    renderBufferThroughInserts(chain.enabled, chain.slots, 48000, 2, frames, false, false, input,
                               [&](const InsertsAudioBuffer& block) {
                                   left.insert(left.end(), block.channels[0].begin(),
                                               block.channels[0].begin() + block.frameLength);
                               });
    return left.size() > 5760 ? left[5760] : NAN;
}

struct EditorFixture {
    EditorFixture() {
        testing::uiApplication();
        const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
        environment.set("LV2_PATH", std::string(build ? build : ".") + "/test-lv2:/usr/lib/lv2");
        InsertsConfig chain;
        chain.enabled = true;
        chain.slots = InsertsConfig::defaultSlots();
        chain.slots[0] = delaySlot(120);
        store.restoreWorkspace(chain.enabled, chain.slots, false);
        slot = store.config().slots[0];
    }
    ~EditorFixture() { Defaults::removeSuite(suiteName); }

    // Puts `other` into the chain's second slot: editors open only for slots the store holds.
    AudioEffectSlotConfig place(const AudioEffectSlotConfig& other) {
        auto slots = store.config().slots;
        slots[1] = other;
        store.restoreWorkspace(true, slots, false);
        return store.config().slots[1];
    }

    // Opens the slot's editor and waits for its window, or for the failure's text.
    bool open(const AudioEffectSlotConfig& opened, std::string* failure = nullptr) {
        std::optional<std::string> failed;
        const auto connection = QObject::connect(&host, &InsertsEditorWindowHost::openFailed,
                                                 [&](const QString&, const QString& text) { failed = text.toStdString(); });
        const bool started = host.openEditor(opened);
        testing::spinUntil([&] { return !started || host.isOpen(opened.id) || failed; }, 30s);
        QObject::disconnect(connection);
        if (failure && failed) *failure = *failed;
        return host.isOpen(opened.id);
    }

    testing::ScopedEnvironment environment;
    std::string suiteName = "de.morvane.Tarvello.tests.editor." + makeUUIDString();
    InsertsPluginWindowHost registry;
    InsertsStore store{Defaults::suite(suiteName), &registry};
    InsertsEditorWindowHost host{registry, store};
    AudioEffectSlotConfig slot;
};

// On the offscreen platform every editor is the generic view; an edit there
// reaches the stored chain after the save delay, and renders read it at once.
TEST(InsertsEditorWindow, EditsReachRendersAtOnceAndTheStoreAfterTheSaveDelay) {
    EditorFixture f;
    ASSERT_TRUE(f.open(f.slot));
    AudioUnitEditorWindow* window = f.host.window(f.slot.id);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->showsGenericView());
    EXPECT_EQ(f.host.viewKind(f.slot.id), "generic");
    EXPECT_TRUE(f.registry.hasOpenEditor());
    EXPECT_TRUE(testing::spinUntil([&] { return window->isVisible(); }, 5s));
    // A view whose size is known at once is shown at once.
    EXPECT_TRUE(testing::spinUntil([&] { return f.host.isRevealed(f.slot.id); }, 5s));
    EXPECT_DOUBLE_EQ(window->windowOpacity(), 1.0);

    auto* feedback = window->findChild<QSlider*>("feedback");
    ASSERT_NE(feedback, nullptr);
    QSignalSpy saved(&f.host, &InsertsEditorWindowHost::stateSaved);
    const auto edited = std::chrono::steady_clock::now();
    feedback->setValue(feedback->maximum() / 2);  // 0.475 of 0..0.95

    const InsertsConfig snapshot = f.registry.renderSnapshot(f.store.config());
    const auto live = decodeAudioUnitState(*snapshot.slots[0].stateData);
    ASSERT_TRUE(live);
    EXPECT_NEAR((*live)["ports"]["feedback"].get<float>(), 0.475f, 1e-3f);
    EXPECT_FLOAT_EQ((*live)["ports"]["time"].get<float>(), 120.0f) << "the stored state was applied at open";
    EXPECT_FLOAT_EQ(storedPort(f.store, f.slot.id, "feedback"), 0.5f) << "not saved before the delay";

    ASSERT_TRUE(testing::spinUntil([&] { return saved.count() > 0; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - edited, 1400ms);
    EXPECT_NEAR(storedPort(f.store, f.slot.id, "feedback"), 0.475f, 1e-3f);
    const InsertsStore reread(Defaults::suite(f.suiteName));
    EXPECT_NEAR(storedPort(reread, f.slot.id, "feedback"), 0.475f, 1e-3f) << "the saved chain reads back";

    // The next render hears what the editor shows, before the store does.
    auto* mix = window->findChild<QSlider*>("mix");
    ASSERT_NE(mix, nullptr);
    mix->setValue(0);
    EXPECT_FLOAT_EQ(firstEcho(f.store.config()), 0.5f);
    EXPECT_FLOAT_EQ(firstEcho(f.registry.renderSnapshot(f.store.config())), 0.0f);

    // Closing reads the state a last time; the registry forgets the editor.
    feedback->setValue(0);
    f.host.closeEditor(f.slot.id, true);
    EXPECT_FALSE(f.host.isOpen(f.slot.id));
    EXPECT_FALSE(f.registry.hasOpenEditor());
    EXPECT_FLOAT_EQ(storedPort(f.store, f.slot.id, "feedback"), 0.0f);
}

// Every slider of the generic view shows its value with the port's unit, and
// takes a typed one: held within the port's range, refused when no number.
TEST(InsertsEditorWindow, TheGenericViewShowsEachValueWithItsUnitAndTakesATypedOne) {
    EditorFixture f;
    ASSERT_TRUE(f.open(f.slot));
    AudioUnitEditorWindow* window = f.host.window(f.slot.id);
    ASSERT_NE(window, nullptr);
    auto* time = window->findChild<QLineEdit*>("time.value");
    auto* feedback = window->findChild<QLineEdit*>("feedback.value");
    auto* timeSlider = window->findChild<QSlider*>("time");
    ASSERT_TRUE(time && feedback && timeSlider);
    EXPECT_EQ(time->text().toStdString(), "120.0 ms");
    EXPECT_EQ(feedback->text().toStdString(), "0.500") << "a port without a unit shows its number alone";

    const auto type = [&](QLineEdit* field, const QString& text) {
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    };
    const auto heard = [&](const std::string& symbol) {
        const auto live = decodeAudioUnitState(*f.registry.renderSnapshot(f.store.config()).slots[0].stateData);
        return live ? (*live)["ports"][symbol].get<float>() : -1.0f;
    };
    const struct {
        QString typed;
        float value;
        const char* shown;
    } cases[] = {
        {"500 ms", 500.0f, "500.0 ms"},  // the unit may be typed
        {"750", 750.0f, "750.0 ms"},
        {"  42.5ms ", 42.5f, "42.5 ms"},
        {"5000", 2000.0f, "2000.0 ms"},  // held to the port's range
        {"-3", 0.0f, "0.0 ms"},
        {"loud", 0.0f, "0.0 ms"},  // no number: the value stays and is shown again
    };
    for (const auto& c : cases) {
        type(time, c.typed);
        EXPECT_FLOAT_EQ(heard("time"), c.value) << c.typed.toStdString();
        EXPECT_EQ(time->text().toStdString(), c.shown) << c.typed.toStdString();
    }
    EXPECT_EQ(timeSlider->value(), 0) << "the slider follows a typed value";
    timeSlider->setValue(timeSlider->maximum() / 4);
    EXPECT_EQ(time->text().toStdString(), "500.0 ms") << "the field follows the slider";
    EXPECT_FLOAT_EQ(heard("time"), 500.0f);
}

// An integer port whose slider moves in steps of several values: text that
// is no number, or a number in another unit, keeps the value exactly as it
// was; a number with the port's own unit is taken.
TEST(InsertsEditorWindow, TypedTextThatIsNoNumberKeepsAnIntegerPortsValue) {
    EditorFixture f;
    const auto micro = f.place(testing::pluginSlot("http://gareus.org/oss/lv2/nodelay#micro", "Micro Delay Line"));
    ASSERT_TRUE(f.open(micro));
    AudioUnitEditorWindow* window = f.host.window(micro.id);
    ASSERT_NE(window, nullptr);
    auto* delay = window->findChild<QLineEdit*>("delay.value");
    ASSERT_NE(delay, nullptr);
    const auto type = [&](const QString& text) {
        delay->setFocus();
        delay->selectAll();
        QTest::keyClicks(delay, text);
        QTest::keyClick(delay, Qt::Key_Return);
        window->findChild<QSlider*>("delay")->setFocus();  // leaving the field ends its editing again
    };
    const auto heard = [&] {
        const auto live = decodeAudioUnitState(*f.registry.renderSnapshot(f.store.config()).slots[1].stateData);
        return live ? (*live)["ports"]["delay"].get<float>() : NAN;
    };
    // 240 and 300 lie between two of the slider's steps.
    for (const float set : {240.0f, 300.0f}) {
        type(QString::number(set));
        ASSERT_FLOAT_EQ(heard(), set);
        const std::string shown = QString::number(set).toStdString() + " frames";
        ASSERT_EQ(delay->text().toStdString(), shown);
        for (const char* typed : {"abc", "q", "12 ms", ""}) {
            type(typed);
            EXPECT_EQ(delay->text().toStdString(), shown) << typed;
            EXPECT_FLOAT_EQ(heard(), set) << typed;
        }
    }
    type("12 frames");
    EXPECT_FLOAT_EQ(heard(), 12.0f);
    EXPECT_EQ(delay->text().toStdString(), "12 frames");
    type("-20000");
    EXPECT_FLOAT_EQ(heard(), -9600.0f) << "held to the port's range";
    EXPECT_EQ(delay->text().toStdString(), "-9600 frames");
    f.host.closeEditor(micro.id, true);
    const auto stored = decodeAudioUnitState(*f.store.config().slots[1].stateData);
    ASSERT_TRUE(stored);
    EXPECT_FLOAT_EQ((*stored)["ports"]["delay"].get<float>(), -9600.0f) << "the chain stores what was shown";
}

TEST(InsertsEditorWindow, ADeadHelperLeavesThePlaceholderAndTheStoredState) {
    EditorFixture f;
    ASSERT_TRUE(f.open(f.slot));
    AudioUnitEditorWindow* window = f.host.window(f.slot.id);
    ::kill(f.host.helperPID(f.slot.id), SIGKILL);
    ASSERT_TRUE(testing::spinUntil([&] { return f.host.isRemoteInvalidated(f.slot.id); }, 5s));
    EXPECT_TRUE(window->showsPlaceholder());
    EXPECT_TRUE(f.host.isOpen(f.slot.id)) << "the window stays";
    const auto before = f.store.config().slots[0].stateData;
    EXPECT_EQ(f.registry.renderSnapshot(f.store.config()).slots[0].stateData, before);
    f.host.closeEditor(f.slot.id, true);
    EXPECT_EQ(f.store.config().slots[0].stateData, before);
}

// An export render holds the open editors read-only until it ends.
TEST(InsertsEditorWindow, AnExportRenderMakesOpenEditorsReadOnlyUntilItEnds) {
    EditorFixture f;
    ASSERT_TRUE(f.open(f.slot));
    AudioUnitEditorWindow* window = f.host.window(f.slot.id);
    // A render of other slots leaves the editor alone.
    const auto other = f.registry.beginLiveRenderSession({});
    ASSERT_TRUE(other);
    testing::spinUntil([] { return false; }, 100ms);
    EXPECT_FALSE(window->isRenderReadOnly());
    f.registry.finishLiveRenderSession(*other);
    const auto session = f.registry.beginLiveRenderSession({{f.slot.id, *f.slot.component, nullptr, "AUDelay"}});
    ASSERT_TRUE(session);
    EXPECT_TRUE(testing::spinUntil([&] { return window->isRenderReadOnly(); }, 5s));
    f.registry.finishLiveRenderSession(*session);
    EXPECT_TRUE(testing::spinUntil([&] { return !window->isRenderReadOnly(); }, 5s));
}

// While the player auditions the chain the editor shows the unit the user
// hears and edits go there; the audition's end locks the editor until its
// retirement has carried the state into the store and the editor's own unit.
TEST(InsertsEditorWindow, AnAuditionTakesTheEditsAndHandsTheStateBackWhenItRetires) {
    EditorFixture f;
    ASSERT_TRUE(f.open(f.slot));
    AudioUnitEditorWindow* window = f.host.window(f.slot.id);
    InsertsRenderHelper helper(48000, 2, 512);
    InsertsHostedUnit unit = instantiate(helper, *f.slot.component, "AUDelay", insertsHelperLimits().instantiation);
    restoreAudioUnitState(f.slot.stateData, unit, "AUDelay");
    const auto audition = f.registry.beginAuditionSession({{f.slot.id, *f.slot.component, &unit, "AUDelay"}}, f.store);
    ASSERT_TRUE(audition);
    ASSERT_TRUE(testing::spinUntil([&] { return window->showsLiveRenderView(); }, 5s));
    EXPECT_FALSE(window->isRenderReadOnly());
    auto* live = window->findChild<QWidget*>("liveRender");
    ASSERT_NE(live, nullptr);
    auto* mix = live->findChild<QSlider*>("mix");
    ASSERT_NE(mix, nullptr);
    mix->setValue(0);
    const auto heard = decodeAudioUnitState(*captureAudioUnitState(unit));
    EXPECT_FLOAT_EQ((*heard)["ports"]["mix"].get<float>(), 0.0f) << "the edit reached the auditioned unit";
    EXPECT_FLOAT_EQ(firstEcho(f.registry.renderSnapshot(f.store.config())), 0.0f) << "renders hear it too";

    f.registry.finishLiveRenderSession(*audition);
    ASSERT_TRUE(testing::spinUntil([&] { return !window->showsLiveRenderView(); }, 5s));
    EXPECT_TRUE(window->isRenderReadOnly()) << "locked until the audition retires";
    f.registry.retireAuditionSession(*audition);
    EXPECT_FLOAT_EQ(storedPort(f.store, f.slot.id, "mix"), 0.0f);
    ASSERT_TRUE(testing::spinUntil([&] { return !window->isRenderReadOnly(); }, 5s));
    ASSERT_TRUE(testing::spinUntil(
        [&] { return (*decodeAudioUnitState(*f.host.readState(f.slot.id)))["ports"]["mix"].get<float>() == 0.0f; },
        5s))
        << "the editor's own unit follows the store";
    EXPECT_EQ(window->findChild<QSlider*>("mix")->value(), 0);
}

// A chain change that takes the unit out of a slot closes its editor unsaved;
// a new stored state reaches the open editor.
TEST(InsertsEditorWindow, ChainChangesCloseOrUpdateTheEditors) {
    EditorFixture f;
    ASSERT_TRUE(f.open(f.slot));
    f.store.updateStateData(serializeAudioUnitState(nlohmann::json{{"ports", {{"time", 40.0}, {"feedback", 0.1}, {"mix", 0.5}}}}),
                            f.slot.id);
    ASSERT_TRUE(testing::spinUntil(
        [&] { return (*decodeAudioUnitState(*f.host.readState(f.slot.id)))["ports"]["time"].get<float>() == 40.0f; }, 5s));
    f.store.clearSlot(0);
    EXPECT_TRUE(testing::spinUntil([&] { return !f.host.isOpen(f.slot.id); }, 5s));
}

// The preset bar: a factory row sets the unit's values, the custom row brings
// back what the unit held before the first factory row.
TEST(InsertsEditorWindow, PresetRowsApplyAndTheCustomRowRestores) {
    EditorFixture f;
    auto slot = AudioEffectSlotConfig::emptySlot();
    {
        InsertsRenderHelper identifier(48000, 2, 64);
        slot.component = identifyPlugin(identifier, "http://drobilla.net/plugins/mda/ThruZero");
    }
    slot.name = "ThruZero";
    slot = f.place(slot);
    ASSERT_TRUE(f.open(slot));
    auto* bar = f.host.window(slot.id)->findChild<QComboBox*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->count(), 5) << "the custom row and four factory rows";
    const auto before = decodeAudioUnitState(*f.host.readState(slot.id));
    ASSERT_TRUE(f.host.applyPreset(slot.id, 1));
    EXPECT_FALSE(f.host.isApplyingPreset(slot.id));
    EXPECT_EQ(f.host.window(slot.id)->currentPreset(), 1);
    const auto preset = decodeAudioUnitState(*f.host.readState(slot.id));
    EXPECT_NE((*preset)["ports"], (*before)["ports"]);
    ASSERT_TRUE(f.host.applyPreset(slot.id, -1));
    EXPECT_EQ(f.host.window(slot.id)->currentPreset(), std::nullopt);
    EXPECT_EQ((*decodeAudioUnitState(*f.host.readState(slot.id)))["ports"], (*before)["ports"]);
    EXPECT_FALSE(f.host.applyPreset(slot.id, 9));
}

// At termination the edits still waiting for their save delay are written at once.
TEST(InsertsEditorWindow, TerminationSavesPendingEdits) {
    EditorFixture f;
    ASSERT_TRUE(f.open(f.slot));
    f.host.window(f.slot.id)->findChild<QSlider*>("feedback")->setValue(0);
    f.host.saveAllOnTermination();
    EXPECT_FLOAT_EQ(storedPort(f.store, f.slot.id, "feedback"), 0.0f);
}

TEST(InsertsEditorWindow, SlotsWithoutAUnitOrAnUnknownUnitOpenNothing) {
    EditorFixture f;
    EXPECT_FALSE(f.host.openEditor(AudioEffectSlotConfig::emptySlot()));
    auto unknown = AudioEffectSlotConfig::emptySlot();
    unknown.name = "AUDelay";
    unknown.component = AudioUnitID{fourCharCode("aufx"), fourCharCode("none"), fourCharCode("appl")};
    unknown = f.place(unknown);
    std::string error;
    EXPECT_FALSE(f.open(unknown, &error));
    EXPECT_EQ(error, "The plug-in AUDelay could not be loaded.");
    EXPECT_FALSE(f.registry.hasOpenEditor());

    // A plug-in whose helper answers in a shape the protocol does not know
    // fails the open alike; the program carries on.
    const auto odd = f.place(testing::pluginSlot(std::string(testing::fixtureURI) + "odd-answer", "Odd"));
    error.clear();
    EXPECT_FALSE(f.open(odd, &error));
    EXPECT_EQ(error, "The plug-in Odd could not be loaded.");
    EXPECT_FALSE(f.registry.hasOpenEditor());

    // An open abandoned while the unit loads leaves nothing behind.
    EXPECT_TRUE(f.host.openEditor(f.slot));
    EXPECT_TRUE(f.registry.hasVisibleEditorOrPendingOpen());
    f.host.cancelPendingOpen(f.slot.id);
    EXPECT_FALSE(f.registry.hasOpenEditor());
    testing::spinUntil([] { return false; }, 1500ms);
    EXPECT_FALSE(f.host.isOpen(f.slot.id));
}

// Each editor's idle renders run in the format its unit was prepared for:
// the stereo delay in stereo, a mono unit in mono, at the unit's own rate.
TEST(InsertsEditorWindow, IdleRendersRunInTheFormatTheUnitWasPreparedFor) {
    EditorFixture f;
    ASSERT_TRUE(f.open(f.slot));
    EXPECT_EQ(f.host.idleRenderFormat(f.slot.id), (InsertsEditorFormat{48000, 2}));
    const auto mono = f.place(testing::pluginSlot(std::string(testing::fixtureURI) + "gain", "Gain"));
    ASSERT_TRUE(f.open(mono));
    EXPECT_EQ(f.host.idleRenderFormat(mono.id), (InsertsEditorFormat{48000, 1}));
    f.host.closeAll(false);
    EXPECT_FALSE(f.host.idleRenderFormat(mono.id));
}

TEST(InsertsEditorWindow, SizesOutsideTheUsableRangeFallBack) {
    struct Case {
        QSize given, used;
    };
    for (const auto& c : {Case{{600, 400}, {600, 400}}, Case{{15, 400}, {480, 320}}, Case{{30000, 400}, {480, 320}},
                          Case{{0, 0}, {480, 320}}, Case{{20, 20000}, {20, 20000}}})
        EXPECT_EQ(usablePluginSizeOr(c.given), c.used) << c.given.width() << "x" << c.given.height();

    // A UI that has not told its size starts at the one last seen for its unit.
    struct Start {
        QSize measured;
        std::optional<QSize> remembered;
        InitialPluginSize expected;
    };
    for (const auto& c : {Start{{600, 400}, QSize(300, 200), {{600, 400}, false}},
                          Start{{1, 1}, QSize(300, 200), {{300, 200}, true}},
                          Start{{0, 0}, std::nullopt, {{480, 320}, true}},
                          Start{{0, 0}, QSize(10, 10), {{480, 320}, true}}})
        EXPECT_EQ(initialPluginSize(c.measured, c.remembered), c.expected) << c.measured.width();
    // Reports of one turn resize once, to the last usable one, and not again to the size the window has.
    EXPECT_EQ(coalescedPluginSize({{500, 300}, {510, 300}, {520, 300}}, QSize(480, 320)), QSize(520, 300));
    EXPECT_EQ(coalescedPluginSize({{520, 300}, {15, 300}}, QSize(480, 320)), QSize(520, 300));
    EXPECT_EQ(coalescedPluginSize({{520, 300}}, QSize(520, 300)), std::nullopt);
    EXPECT_EQ(coalescedPluginSize({{30000, 300}}, std::nullopt), std::nullopt);

    // A plug-in larger than the screen keeps its window on the screen.
    testing::uiApplication();
    AudioUnitEditorWindow window;
    window.move(200, 100);
    window.show();
    window.setPluginSize({12000, 9000});
    testing::spinUntil([] { return false; }, 100ms);
    const QRect room = window.screen()->availableGeometry();
    EXPECT_TRUE(room.contains(QRect(window.pos(), window.size()))) << window.width() << "x" << window.height();
}

TEST(InsertsEditorWindow, EditorsOpenInsideTheAvailableScreenArea) {
    const QRect room(0, 40, 1920, 1040);
    struct Case {
        QRect frame;
        QPoint expected;
    };
    for (const auto& c : {Case{{100, 100, 972, 557}, {100, 100}},     // fits: stays
                          Case{{400, 570, 972, 557}, {400, 523}},     // the bottom would fall off
                          Case{{1500, -20, 972, 557}, {948, 40}},     // off to the right and above
                          Case{{-50, 300, 2400, 1400}, {0, 40}}})     // larger than the room
        EXPECT_EQ(frameTopLeftInside(c.frame, room), c.expected) << c.frame.x() << "," << c.frame.y();

    // A new editor goes beside the window it was opened from, leaving its chain in view.
    struct Opened {
        QRect opener;
        QPoint expected;
    };
    const QRect editorFrame(0, 0, 360, 300);
    for (const auto& c : {Opened{{300, 120, 440, 400}, {740, 120}},     // room on the right
                          Opened{{1300, 120, 440, 400}, {940, 120}},    // only on the left
                          Opened{{1300, 900, 440, 400}, {940, 780}},    // low: beside, moved up
                          Opened{{100, 120, 1700, 400}, {1560, 120}}})  // no room beside: the roomier side
        EXPECT_EQ(newEditorTopLeft(editorFrame, c.opener, room), c.expected) << c.opener.x() << "," << c.opener.y();
    // Wide editors opened from the inserts window: never centred over its chain.
    struct Wide {
        QRect frame, opener;
        QPoint expected;
    };
    for (const auto& c : {Wide{{0, 0, 972, 557}, {736, 120, 448, 620}, {948, 120}},    // as much room either side
                          Wide{{0, 0, 827, 540}, {800, 120, 448, 620}, {0, 120}},      // more on the left
                          Wide{{0, 0, 827, 540}, {700, 120, 448, 620}, {1093, 120}},   // more on the right
                          Wide{{0, 0, 2400, 540}, {736, 120, 448, 620}, {0, 120}}}) {  // wider than the screen
        const QPoint at = newEditorTopLeft(c.frame, c.opener, room);
        EXPECT_EQ(at, c.expected) << c.frame.width() << " beside " << c.opener.x();
        const QRect placed(at, c.frame.size());
        const int covered = placed.intersected(c.opener).width();
        const int roomier = std::max(room.right() - c.opener.right(), c.opener.left() - room.left());
        if (c.frame.width() <= room.width()) { EXPECT_EQ(covered, c.frame.width() - roomier) << "it covers least"; }
    }

    // A new editor opened from a window low on the screen is moved up, frame included, into view.
    testing::uiApplication();
    QWidget owner;
    const QRect screen = owner.screen()->availableGeometry();
    owner.setGeometry(screen.right() - 200, screen.bottom() - 150, 200, 150);
    owner.show();
    owner.activateWindow();
    testing::spinUntil([&] { return QApplication::activeWindow() == &owner; }, 2s);
    QWidget editor;
    editor.resize(std::min(600, screen.width() - 20), std::min(400, screen.height() - 60));
    presentEditorWindow(&editor);
    testing::spinUntil([] { return false; }, 50ms);
    EXPECT_TRUE(screen.contains(editor.frameGeometry()))
        << editor.frameGeometry().x() << "," << editor.frameGeometry().y() << " in " << screen.width() << "x" << screen.height();
    EXPECT_GE(editor.geometry().top() - screen.top(), editor.geometry().top() - editor.frameGeometry().top());

    // One placed partly off the screen (a stored or a window manager's position) comes back into view.
    QWidget placed;
    placed.resize(editor.size());
    placed.move(screen.right() - 100, screen.bottom() - 100);
    presentEditorWindow(&placed);
    testing::spinUntil([] { return false; }, 50ms);
    EXPECT_TRUE(screen.contains(placed.frameGeometry())) << placed.frameGeometry().x() << "," << placed.frameGeometry().y();
}

}  // namespace
}  // namespace tarvello
