// A plug-in in the chain that cannot take the listed audio's channels: Start
// and the row menu's entries through the inserts say so and run nothing,
// whatever of the chain or the list changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/ActionBarView.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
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

AudioEffectSlotConfig unitSlot(const char* subType, const char* name) {
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = AudioUnitID{fourCharCode("aufx"), fourCharCode(subType).value(), fourCharCode("tstu")};
    slot.name = name;
    return slot;
}

struct InsertsChannelRefusal : ::testing::Test {
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        suite = "test.insertschannels." + makeUUIDString();
        settings = std::make_shared<ProcessingSettings>(Defaults::suite(suite), AACEncoderCapabilities::sanitizedRanges({}, {}));
        settings->setAudioFormat(AudioFormatOption::wav);
        state = std::make_unique<AppState>();
        state->settingsRef.set(settings);
        state->audioFiles.set({listedAudio("/media/Mix.wav", 2)});
        store = std::make_shared<InsertsStore>();
        // "mono" takes one channel, "ster" two.
        store->unitChannels = [](const AudioUnitID& id) -> std::optional<std::uint32_t> {
            return id.subType == fourCharCode("mono") ? 1u : 2u;
        };
        store->restoreWorkspace(true, std::vector<AudioEffectSlotConfig>{}, false);
        state->insertsStore.set(store);
    }
    void TearDown() override {
        state->insertsStore.set({});
        testing::flushDeletes();
        state.reset();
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
    std::unique_ptr<AppState> state;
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
    const auto refused = [&] { return !start->isEnabled() && bar.startDisabledReason()->text() == reason; };

    insert(unitSlot("mono", "Simple amplifier"));
    ASSERT_TRUE(testing::spinUntil(refused, 5s)) << "a mono unit inserted into the enabled chain";
    start->click();
    EXPECT_EQ(started, 0);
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
    start->click();
    EXPECT_EQ(started, 1);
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
}

}  // namespace
}  // namespace tarvello
