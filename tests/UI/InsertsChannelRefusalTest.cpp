// A plug-in in the chain that cannot take the listed audio's channels: Start
// and the row and tile menus' entries through the inserts say so and run nothing, the
// slot's badge reads in words that fit the count and in contrast on the
// chain's blue, and Start's reason is never cut off.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <QtGui/QAccessible>
#include <QtGui/QAction>
#include <QtGui/QImage>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/Inserts/AudioEffectsRowsCard.h"
#include "Tarvello/App/Inserts/InsertsWindowView.h"
#include "Tarvello/App/MainView/ActionBarView.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/App/MainView/VideoTileView.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "Tarvello/Inserts/AudioUnitScan.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "Player/DiscoveredUnits.h"
#include "UI/MainWindowFixture.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

MediaFile listedAudio(const fs::path& path, std::int64_t channels) {
    return MediaFile("id-" + path.string(), path, MediaKind::audio, 4.0, 4.0, std::nullopt, std::nullopt,
                     AudioInfo{48000, channels, 24, "pcm_s24le", std::nullopt, std::nullopt}, nullptr, false,
                     std::nullopt, std::nullopt, std::nullopt);
}

MediaFile picture(const fs::path& path, std::int64_t channels) {
    return MediaFile("id-" + path.string(), path, MediaKind::video, 4.0, 4.0, 4.0,
                     VideoInfo{1920, 1080, 25.0, "h264", std::nullopt},
                     AudioInfo{48000, channels, 24, "pcm_s24le", std::nullopt, std::nullopt}, nullptr, false,
                     std::nullopt, std::nullopt, std::nullopt);
}

AudioEffectSlotConfig unitSlot(const char* subType, const char* name) {
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = AudioUnitID{fourCharCode("aufx"), fourCharCode(subType).value(), fourCharCode("tstu")};
    slot.name = name;
    return slot;
}

double luminance(QColor c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The contrast between the lightest and the darkest pixel of a region.
double contrastIn(const QImage& image, QRect region) {
    double lightest = 0, darkest = 1;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x) {
            const double l = luminance(image.pixelColor(x, y));
            lightest = std::max(lightest, l);
            darkest = std::min(darkest, l);
        }
    return (lightest + 0.05) / (darkest + 0.05);
}

// A stereo mix listed and an enabled chain whose units are told apart by their
// subtype: "mono" takes one channel, "ster" two.
struct ListedMixAndChain {
    void install(AppState& state) {
        suite = "test.insertschannels." + makeUUIDString();
        settings = std::make_shared<ProcessingSettings>(Defaults::suite(suite), AACEncoderCapabilities::sanitizedRanges({}, {}));
        settings->setAudioFormat(AudioFormatOption::wav);
        state.settingsRef.set(settings);
        state.audioFiles.set({listedAudio("/media/Mix.wav", 2)});
        store = std::make_shared<InsertsStore>();
        store->unitChannels = [](const AudioUnitID& id) -> std::optional<std::uint32_t> {
            return id.subType == fourCharCode("mono") ? 1u : 2u;
        };
        store->restoreWorkspace(true, std::vector<AudioEffectSlotConfig>{}, false);
        state.insertsStore.set(store);
    }
    // After the state that used them is gone.
    void release() {
        store.reset();
        settings.reset();
        Defaults::removeSuite(suite);
    }
    void insert(const AudioEffectSlotConfig& slot) {
        auto chain = store->config();
        chain.slots[0] = slot;
        store->setConfig(chain);
    }

    std::string suite;
    std::shared_ptr<ProcessingSettings> settings;
    std::shared_ptr<InsertsStore> store;
};

struct InsertsChannelRefusal : ::testing::Test {
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        state = std::make_unique<AppState>();
        chain.install(*state);
        store = chain.store;
    }
    void TearDown() override {
        state->insertsStore.set({});
        store.reset();
        testing::flushDeletes();
        state.reset();
        chain.release();
    }
    void insert(const AudioEffectSlotConfig& slot) { chain.insert(slot); }

    std::unique_ptr<AppState> state;
    ListedMixAndChain chain;
    std::shared_ptr<InsertsStore> store;
};

// Start follows the chain, its slots and the listed material, whichever changed.
TEST_F(InsertsChannelRefusal, StartFollowsEveryChangeOfTheChain) {
    int started = 0;
    ActionBarView bar(*state, ActionBarView::Operations{[&](AppState&) { ++started; }, {}, {}, {}});
    bar.resize(900, 40);
    bar.show();
    auto* start = bar.findChild<QAbstractButton*>(QStringLiteral("actionBar.start"));
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(start->isEnabled());
    const QString reason = QString::fromStdString(localized("start.disabled.insertsChannels"));
    // Refused for the chain: Start disabled, the state naming the chain as why,
    // and that reason shown beside Start and on it.
    const auto refused = [&] {
        return !start->isEnabled() && !state->canStartProcessing() &&
               state->startDisabledReason() == std::optional<std::string>("start.disabled.insertsChannels") &&
               bar.startDisabledReason()->isVisible() && bar.startDisabledReason()->text() == reason &&
               start->toolTip() == reason;
    };

    insert(unitSlot("mono", "Simple amplifier"));
    ASSERT_TRUE(testing::spinUntil(refused, 5s)) << "a mono unit inserted into the enabled chain";
    store->setEnabled(false);
    EXPECT_TRUE(testing::spinUntil([&] { return start->isEnabled(); }, 5s)) << "the chain switched off";
    store->setEnabled(true);
    EXPECT_TRUE(testing::spinUntil(refused, 5s)) << "and on again";
    store->toggleBypass(0);
    EXPECT_TRUE(testing::spinUntil([&] { return start->isEnabled(); }, 5s)) << "the slot bypassed";
    store->toggleBypass(0);
    EXPECT_TRUE(testing::spinUntil(refused, 5s));
    state->audioFiles.set({listedAudio("/media/Voice.wav", 1)});
    EXPECT_TRUE(testing::spinUntil([&] { return start->isEnabled(); }, 5s)) << "mono material";
    EXPECT_FALSE(bar.startDisabledReason()->isVisible());
    EXPECT_TRUE(start->toolTip().isEmpty());
    start->click();
    EXPECT_EQ(started, 1);
}

// A slot whose unit is not installed would fail every delivery through the
// chain: Start waits, naming the slot, until the slot is bypassed or the unit
// is there.
TEST_F(InsertsChannelRefusal, AnUninstalledUnitRefusesStartNamingItsSlot) {
    ActionBarView bar(*state, ActionBarView::Operations{[](AppState&) {}, {}, {}, {}});
    bar.resize(900, 40);
    bar.show();
    auto* start = bar.findChild<QAbstractButton*>(QStringLiteral("actionBar.start"));
    ASSERT_NE(start, nullptr);
    bool installed = false;
    store->unitInstalled = [&](const AudioUnitID& id) { return installed || id.subType != fourCharCode("gone"); };
    insert(unitSlot("gone", "Vintage Limiter"));
    const QString reason = QString::fromStdString(localizedFormat("start.disabled.insertsNotInstalled", {"Vintage Limiter"}));
    EXPECT_NE(reason.indexOf(QStringLiteral("Vintage Limiter")), -1);
    ASSERT_TRUE(testing::spinUntil([&] { return !start->isEnabled() && bar.startDisabledReason()->text() == reason; }, 5s));
    EXPECT_EQ(state->startDisabledReason(), std::optional<std::string>("start.disabled.insertsNotInstalled"));
    store->toggleBypass(0);
    EXPECT_TRUE(testing::spinUntil([&] { return start->isEnabled(); }, 5s)) << "the slot bypassed";
    store->toggleBypass(0);
    EXPECT_TRUE(testing::spinUntil([&] { return !start->isEnabled(); }, 5s));
    installed = true;
    store->notifyChanged();
    EXPECT_TRUE(testing::spinUntil([&] { return start->isEnabled(); }, 5s)) << "the unit installed";
}

// The reason beside Start keeps to its box: no line is cut at its top or bottom,
// however narrow the bar.
TEST_F(InsertsChannelRefusal, StartsReasonIsNeverCutOff) {
    ActionBarView bar(*state, ActionBarView::Operations{[](AppState&) {}, {}, {}, {}});
    bar.show();
    insert(unitSlot("mono", "Simple amplifier"));
    QLabel* shown = bar.startDisabledReason();
    ASSERT_TRUE(testing::spinUntil([&] { return shown->isVisible(); }, 5s));
    EXPECT_EQ(shown->text().toStdString(), localized("start.disabled.insertsChannels")) << "the text stays whole";
    for (const int width : {1400, 700, 520, 420}) {
        // The height the window's layout gives the bar at this width.
        bar.resize(width, std::max(40, bar.heightForWidth(width)));
        testing::spinUntil([] { return false; }, 50ms);
        const QImage image = shown->grab().toImage();
        // The rows that hold ink: whatever differs from the label's own background.
        const QColor background = image.pixelColor(image.width() - 1, 0);
        int first = -1, last = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (std::abs(luminance(image.pixelColor(x, y)) - luminance(background)) > 0.08) {
                    if (first < 0) first = y;
                    last = y;
                    break;
                }
        ASSERT_GE(first, 0) << width;
        EXPECT_GT(first, 0) << "a line cut at the top, at a width of " << width;
        EXPECT_LT(last, image.height() - 1) << "a line cut at the bottom, at a width of " << width;
    }
}

// In the main window at its first size, in each language, the reason beside
// Start is shown whole: every line of it inside the label, nothing of the label
// cut off by the window around it.
class InsertsRefusalInTheWindow : public testing::MainWindowFixture {
protected:
    void TearDown() override {
        state_->insertsStore.set({});
        MainWindowFixture::TearDown();
        chain.release();
        setLanguageOverride("");
    }
    ListedMixAndChain chain;
};

TEST_F(InsertsRefusalInTheWindow, StartsReasonIsShownWholeAtTheFirstWindowSize) {
    chain.install(*state_);
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        setLanguageOverride(language);
        chain.insert(AudioEffectSlotConfig::emptySlot());
        PrimaryWindow* window = open(nullptr, new ContentView(*state_, ActionBarView::Operations{}));
        ASSERT_EQ(window->width(), int(MainWindowHost::baseMinContentWidth));
        chain.insert(unitSlot("mono", "Simple amplifier"));
        auto* reason = window->findChild<QLabel*>(QStringLiteral("actionBar.startDisabledReason"));
        ASSERT_NE(reason, nullptr);
        ASSERT_TRUE(testing::spinUntil([&] { return reason->isVisible(); }, 5s));
        EXPECT_EQ(reason->text().toStdString(), localized("start.disabled.insertsChannels"));
        const auto whole = [&] {
            return reason->width() > 0 && reason->height() >= reason->heightForWidth(reason->width()) &&
                   reason->visibleRegion().boundingRect() == reason->rect();
        };
        EXPECT_TRUE(testing::spinUntil(whole, 2s))
            << reason->width() << " x " << reason->height() << " shown, " << reason->heightForWidth(reason->width())
            << " needed, " << reason->visibleRegion().boundingRect().height() << " visible";
        delete window_.data();
        testing::flushDeletes();
    }
}

// The row menu's entries through the inserts are disabled with Start's reason;
// without the inserts they stay as they are.
TEST_F(InsertsChannelRefusal, TheRowMenuRefusesTheInsertsEntriesWithTheReason) {
    AudioListView list(*state);
    list.resize(500, 300);
    list.show();
    const auto entry = [&](const char* key) -> std::pair<bool, QString> {
        list.contextClickRow(0, list.mapToGlobal(list.rowRect(0).center()));
        QMenu* menu = list.openMenu();
        if (!menu) return {false, "no menu"};
        std::pair<bool, QString> found{false, "no entry"};
        for (QAction* action : menu->actions())
            if (action->data().toString() == QString::fromUtf8(key)) found = {action->isEnabled(), action->toolTip()};
        menu->close();
        return found;
    };
    insert(unitSlot("ster", "Stereo Delay"));
    EXPECT_TRUE(entry("action.saveAudio.insertsFormat").first);
    insert(unitSlot("mono", "Simple amplifier"));
    EXPECT_EQ(entry("action.saveAudio.insertsFormat"),
              std::make_pair(false, QString::fromStdString(localized("start.disabled.insertsChannels"))));
    EXPECT_EQ(entry("action.saveAudio.format").first, true) << "what does not run the inserts stays";
    // A unit that is not installed would fail the save just as well.
    store->unitInstalled = [](const AudioUnitID& id) { return id.subType != fourCharCode("gone"); };
    insert(unitSlot("gone", "Vintage Limiter"));
    EXPECT_EQ(entry("action.saveAudio.insertsFormat"),
              std::make_pair(false, QString::fromStdString(localized("start.disabled.insertsNotInstalledMarked"))));
    EXPECT_EQ(entry("action.saveAudio.format").first, true);
}

// A picture tile's entries through the inserts follow the same rule, for the
// pictures and the sounds they would save.
TEST_F(InsertsChannelRefusal, TheTileMenuRefusesTheInsertsEntriesWithTheReason) {
    using X = ExtractAudioVariant;
    using Family = ContextAudioExportFamily;
    state->referenceVideo.set(picture("/media/Mono.mov", 1));
    state->extraVideos.set({picture("/media/Stereo.mov", 2)});
    QWidget window;
    window.resize(600, 400);
    VideoTileView mono(*state, *state->referenceVideo(), &window);
    VideoTileView stereo(*state, state->extraVideos()[0], &window);
    window.show();
    const auto entry = [&](VideoTileView& tile, X variant, Family family, bool plural) -> std::pair<bool, QString> {
        const std::unique_ptr<QMenu> menu(tile.makeContextMenu());
        const QString key = QString::fromStdString(actionTitle(variant, plural, family));
        for (QAction* action : menu->actions())
            if (action->data().toString() == key) return {action->isEnabled(), action->toolTip()};
        return {false, "no entry"};
    };
    const auto refused = std::make_pair(false, QString::fromStdString(localized("start.disabled.insertsChannels")));

    insert(unitSlot("mono", "Simple amplifier"));
    EXPECT_EQ(entry(stereo, X::insertsAndFormat, Family::extract, false), refused);
    EXPECT_TRUE(entry(stereo, X::formatOnly, Family::extract, false).first) << "what does not run the inserts stays";
    EXPECT_TRUE(entry(mono, X::insertsAndFormat, Family::extract, false).first)
        << "the picture's own channels count, not those of the list";
    // Selected with the listed stereo mix, the mono picture's entries save that too.
    state->selectedVideoURLs.set({"/media/Mono.mov"});
    state->selectedAudioURLs.set({"/media/Mix.wav"});
    EXPECT_EQ(entry(mono, X::insertsAndFormat, Family::extractAndSave, true), refused);
    insert(unitSlot("ster", "Stereo Delay"));
    state->selectedVideoURLs.set({"/media/Stereo.mov"});
    EXPECT_TRUE(entry(stereo, X::insertsAndFormat, Family::extractAndSave, true).first);
    store->unitInstalled = [](const AudioUnitID& id) { return id.subType != fourCharCode("gone"); };
    insert(unitSlot("gone", "Vintage Limiter"));
    EXPECT_EQ(entry(stereo, X::insertsAndFormat, Family::extractAndSave, true),
              std::make_pair(false, QString::fromStdString(localized("start.disabled.insertsNotInstalledMarked"))));
}

// The application's chain, switched on with these slots from the first, for
// one test; switched off and emptied again after it, as a fresh store holds it:
// the chain is kept in the standard settings that later tests read.
struct ApplicationChain {
    explicit ApplicationChain(InsertsStore& s) : store(s) {}
    ~ApplicationChain() { store.setConfig(InsertsConfig::defaultChain()); }
    void set(const std::vector<AudioEffectSlotConfig>& slots) {
        InsertsConfig chain;
        chain.enabled = true;
        chain.slots = InsertsConfig::defaultSlots();
        for (std::size_t i = 0; i < slots.size(); ++i) chain.slots[i] = slots[i];
        store.setConfig(chain);
    }
    InsertsStore& store;
};

// In the application, the open Inserts window marks the slot of a mono unit as
// soon as a stereo mix is listed, as Start's reason already points to it, and
// takes the mark off when the mix goes; the window is never reopened.
TEST(InsertsChannelMarks, TheOpenWindowsSlotFollowsTheListedFiles) {
    testing::uiApplication();
    TarvelloApp app;
    InsertsStore& store = app.insertsStore();
    store.unitChannels = [](const AudioUnitID& id) -> std::optional<std::uint32_t> {
        return id.subType == fourCharCode("mono") ? 1u : 2u;
    };
    AppState& state = app.appState();
    state.audioFiles.set({listedAudio("/media/Voice.wav", 1)});
    ApplicationChain chain(store);
    chain.set({unitSlot("mono", "Simple amplifier")});
    QWidget* window = app.scenes().openWindow(SceneID::insert);
    ASSERT_NE(window, nullptr);
    auto* view = qobject_cast<InsertsWindowView*>(window);
    if (!view) view = window->findChild<InsertsWindowView*>();
    ASSERT_NE(view, nullptr);
    const std::string slotID = store.config().slots[0].id;
    const auto mark = [&] {
        const auto* row = view->card() ? view->card()->row(slotID) : nullptr;
        return row ? row->refusedChannels() : std::nullopt;
    };
    EXPECT_EQ(mark(), std::nullopt);
    state.audioFiles.set({listedAudio("/media/Voice.wav", 1), listedAudio("/media/Mix.wav", 2)});
    EXPECT_TRUE(testing::spinUntil([&] { return mark() == std::optional<std::int64_t>(2); }, 5s));
    state.audioFiles.set({listedAudio("/media/Voice.wav", 1)});
    EXPECT_TRUE(testing::spinUntil([&] { return mark() == std::nullopt; }, 5s));
    delete window;
    testing::flushDeletes();
}

// The scan's list is kept in the standard settings: the real one comes back after the test.
struct KeptScanList {
    std::shared_ptr<Defaults> defaults = Defaults::standard();
    std::optional<DefaultsData> kept = defaults->data(AudioUnitScan::cacheKey);
    ~KeptScanList() {
        if (kept) defaults->set(AudioUnitScan::cacheKey, *kept);
        else defaults->remove(AudioUnitScan::cacheKey);
    }
};

// A stereo mix listed in the state for WAV deliveries, with settings of their
// own that the caller keeps while the state uses them.
std::shared_ptr<ProcessingSettings> listStereoMixForWAV(AppState& state) {
    auto settings = std::make_shared<ProcessingSettings>(Defaults::suite("test.insertsinstalled." + makeUUIDString()),
                                                         AACEncoderCapabilities::sanitizedRanges({}, {}));
    settings->setAudioFormat(AudioFormatOption::wav);
    state.settingsRef.set(settings);
    state.audioFiles.set({listedAudio("/media/Mix.wav", 2)});
    return settings;
}

// In the application, once the scan is done, a chain slot whose unit was not
// found keeps Start back and names the slot; the installed unit does not.
TEST(InsertsChannelMarks, AnUninstalledUnitFoundByTheScanKeepsStartBack) {
    testing::uiApplication();
    KeptScanList keptScan;
    TarvelloApp app;
    AudioUnitScanner& scanner = app.auScanner();
    const DiscoveredAudioUnit installed = testing::discoveredUnit("Stereo Delay", "Test", fourCharCode("ster"));
    scanner.scanFunction = [installed](std::stop_token) {
        AudioUnitScan::ScanResult result;
        result.units = {installed};
        result.signature = "test";
        return result;
    };
    scanner.rescan();
    ASSERT_TRUE(testing::spinUntil([&] { return scanner.phase() == AudioUnitScanner::Phase::ready; }, 10s));
    AppState& state = app.appState();
    const auto settings = listStereoMixForWAV(state);
    InsertsStore& store = app.insertsStore();
    ApplicationChain chain(store);
    auto delay = unitSlot("ster", "Stereo Delay");
    delay.component = installed.id();
    chain.set({delay});
    EXPECT_EQ(state.uninstalledInsertsSlot(), std::nullopt);
    EXPECT_TRUE(state.canStartProcessing());
    chain.set({delay, unitSlot("gone", "Vintage Limiter")});
    EXPECT_EQ(state.uninstalledInsertsSlot(), std::optional<std::string>("Vintage Limiter"));
    EXPECT_FALSE(state.canStartProcessing());
    EXPECT_EQ(state.startDisabledReason(), std::optional<std::string>("start.disabled.insertsNotInstalled"));
    state.settingsRef.set({});
}

// In the application, Start, its reason and the menu's Start follow a plug-in
// scan the moment it ends, with nothing else changed: a slot's unit that the
// scan finds lets Start go, one that it loses keeps Start back naming the slot.
TEST(InsertsChannelMarks, StartFollowsTheEndOfAPluginScan) {
    testing::uiApplication();
    setLanguageOverride("en");
    KeptScanList keptScan;
    StateOperations operations = StateOperations::standard();
    operations.startProcessing = [](AppState&) {};
    TarvelloApp app(operations);
    AudioUnitScanner& scanner = app.auScanner();
    const DiscoveredAudioUnit delay = testing::discoveredUnit("Stereo Delay", "Test", fourCharCode("ster"));
    const DiscoveredAudioUnit limiter = testing::discoveredUnit("Vintage Limiter", "Test", fourCharCode("limt"));
    // Read by the scan off the main thread, written only while no scan runs.
    std::vector<DiscoveredAudioUnit> installed{delay};
    std::atomic<bool> held{false};
    scanner.scanFunction = [&installed, &held](std::stop_token) {
        for (int waited = 0; held && waited < 1000; ++waited) std::this_thread::sleep_for(10ms);
        AudioUnitScan::ScanResult result;
        result.units = installed;
        result.signature = "test-" + std::to_string(installed.size());
        return result;
    };
    const auto scan = [&] {
        scanner.rescan();
        return testing::spinUntil([&] { return scanner.phase() == AudioUnitScanner::Phase::ready; }, 10s);
    };
    ASSERT_TRUE(scan());
    AppState& state = app.appState();
    const auto settings = listStereoMixForWAV(state);
    ApplicationChain chain(app.insertsStore());
    auto delaySlot = unitSlot("ster", "Stereo Delay");
    delaySlot.component = delay.id();
    auto limiterSlot = unitSlot("limt", "Vintage Limiter");
    limiterSlot.component = limiter.id();
    chain.set({delaySlot, limiterSlot});

    ActionBarView bar(state, ActionBarView::Operations{[](AppState&) {}, {}, {}, {}});
    bar.resize(900, 40);
    bar.show();
    auto* start = bar.findChild<QAbstractButton*>(QStringLiteral("actionBar.start"));
    ASSERT_NE(start, nullptr);
    QAction* menuStart = app.menus().action("action.start");
    ASSERT_NE(menuStart, nullptr);
    const QString reason = QString::fromStdString(localizedFormat("start.disabled.insertsNotInstalled", {"Vintage Limiter"}));
    const auto refused = [&] {
        return !start->isEnabled() && bar.startDisabledReason()->isVisible() && bar.startDisabledReason()->text() == reason &&
               !menuStart->isEnabled();
    };
    const auto allowed = [&] {
        return start->isEnabled() && !bar.startDisabledReason()->isVisible() && menuStart->isEnabled();
    };
    ASSERT_TRUE(testing::spinUntil(refused, 5s)) << "the limiter is not installed";
    installed = {delay, limiter};
    ASSERT_TRUE(scan());
    EXPECT_TRUE(testing::spinUntil(allowed, 5s)) << "the scan found the limiter";
    installed = {delay};
    ASSERT_TRUE(scan());
    EXPECT_TRUE(testing::spinUntil(refused, 5s)) << "the scan lost it";
    // While the next scan runs, Start goes by the list the last one left.
    held = true;
    scanner.rescan();
    EXPECT_EQ(scanner.phase(), AudioUnitScanner::Phase::scanning);
    EXPECT_FALSE(testing::spinUntil(allowed, 500ms)) << "Start went while the scan ran";
    EXPECT_TRUE(refused());
    held = false;
    EXPECT_TRUE(testing::spinUntil([&] { return scanner.phase() == AudioUnitScanner::Phase::ready; }, 10s));
    EXPECT_TRUE(testing::spinUntil(refused, 5s));
    state.settingsRef.set({});
    setLanguageOverride("");
}

// The slot's badge: the count's grammar, in the accessible tree, and readable
// on the blue of an enabled chain as on the pale one of a chain that is off.
TEST_F(InsertsChannelRefusal, TheSlotsBadgeIsReadableGrammaticalAndAccessible) {
    std::int64_t refused = 1;
    AudioEffectsRowsCard::Callbacks callbacks;
    callbacks.refusedChannels = [&](const AudioEffectSlotConfig& slot) -> std::optional<std::int64_t> {
        if (!slot.component) return std::nullopt;
        return refused;
    };
    AudioEffectsRowsCard card(std::move(callbacks));
    card.resize(420, 320);
    card.show();
    auto slots = InsertsConfig::defaultSlots();
    slots[0] = unitSlot("ster", "Amp");
    for (const bool enabled : {true, false})
        for (const std::int64_t count : {std::int64_t(1), std::int64_t(2)}) {
            refused = count;
            card.setSlots(slots, enabled);
            AudioEffectSlotRow* row = card.row(slots[0].id);
            ASSERT_NE(row, nullptr);
            const std::string badge =
                localizedFormat(count == 1 ? "inserts.slot.channelsUnusable.one" : "inserts.slot.channelsUnusable", {count});
            EXPECT_EQ(badge, count == 1 ? "Not for 1 channel" : "Not for 2 channels");
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(row);
            ASSERT_NE(accessible, nullptr);
            const std::string description = accessible->text(QAccessible::Description).toStdString();
            EXPECT_NE(description.find(badge), std::string::npos) << description;
            EXPECT_EQ(description.find("1 channels"), std::string::npos) << description;
            testing::spinUntil([] { return false; }, 400ms);  // the switch's colours settle
            const QImage image = row->grab().toImage();
            // The badge sits at the row's trailing end, the short name far from it.
            const QRect trailing(image.width() * 3 / 5, image.height() / 4, image.width() * 2 / 5 - 12, image.height() / 2);
            EXPECT_GE(contrastIn(image, trailing), 4.5) << "chain " << (enabled ? "on" : "off") << ", " << count;
        }
}

}  // namespace
}  // namespace tarvello
