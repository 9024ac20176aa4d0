#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

#include "Platform/Crypto/Base64.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Presets/PresetStore.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "support/QtTestApplication.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using F = AudioFormatOption;
using testing::spinUntil;

std::string numberedName(int n) { return localizedFormat("preset.numberedName", {std::int64_t{n}}); }

json presetJSON(const std::string& name) {
    return json{{"id", makeUUIDString()}, {"name", name},        {"video", "keepOriginal"},
                {"audioFormat", "mp3"},   {"bitrate", 224},      {"sampleRate", "r48"},
                {"loudness", "off"},      {"customLUFSText", "-16"}, {"customTruePeakText", "-1"},
                {"customUsesRMS", false}};
}

InsertsConfig chainNamed(const std::string& unit) {
    InsertsConfig chain;
    chain.enabled = true;
    chain.slots = InsertsConfig::defaultSlots();
    chain.slots[0].component = AudioUnitID{0x61756678, 0x64796E61, 0x6170706C};
    chain.slots[0].name = unit;
    chain.slots[0].stateData = std::vector<std::uint8_t>{1, 2, 3};
    return chain;
}

class PresetStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::qtTestApplication();
        suite_ = "test.presets." + makeUUIDString();
        defaults = Defaults::suite(suite_);
        settings = std::make_shared<ProcessingSettings>(defaults, AACEncoderCapabilities::sanitizedRanges({}, {}));
        store = std::make_unique<PresetStore>(defaults);
        store->load();
    }
    void TearDown() override {
        store.reset();
        settings.reset();
        Defaults::removeSuite(suite_);
    }
    // A later launch over the same stored values.
    std::unique_ptr<PresetStore> relaunch() {
        auto next = std::make_unique<PresetStore>(defaults);
        next->load();
        return next;
    }
    void storeText(const char* key, const std::string& text) { defaults->set(key, DefaultsData{{text.begin(), text.end()}}); }
    json storedJSON(const char* key) {
        const auto data = defaults->data(key);
        if (!data) return nullptr;
        return json::parse(std::string(data->bytes.begin(), data->bytes.end()));
    }
    void saveNamed(const std::string& typed) {
        const std::size_t before = store->presets().size();
        const auto ids = store->presets();
        store->setPendingName(typed);
        store->saveNewPreset(settings);
        EXPECT_TRUE(store->pendingName().empty()) << "the typed name is taken at once";
        // Done when a preset was added or one was replaced by a new version.
        ASSERT_TRUE(spinUntil([&] { return store->presets().size() != before || store->presets() != ids; }, 5s));
    }

    std::shared_ptr<Defaults> defaults;
    std::shared_ptr<ProcessingSettings> settings;
    std::unique_ptr<PresetStore> store;

private:
    std::string suite_;
};

TEST(ProcessingPresetCoding, StoredFormKeepsEveryFieldAndTheOlderChainKey) {
    ProcessingPreset preset;
    preset.id = makeUUIDString();
    preset.name = "Radio Ü";
    preset.video = "h720";
    preset.audioFormat = "wav";
    preset.bitrate = 192;
    preset.sampleRate = "r48";
    preset.loudness = "custom";
    preset.customLUFSText = "-23";
    preset.customTruePeakText = "-2";
    preset.customUsesRMS = true;
    preset.bitDepth = "b24";
    preset.inserts = chainNamed("Delay");
    InsertsWorkspace workspace;
    workspace.a = chainNamed("Delay");
    workspace.b = chainNamed("Reverb");
    workspace.selected = InsertsWorkspace::Variante::b;
    workspace.aID = makeUUIDString();
    workspace.bID = makeUUIDString();
    preset.insertsWorkspace = workspace;

    const auto coded = encodeProcessingPreset(preset);
    EXPECT_EQ(coded["insert"], coded["inserts"]);
    EXPECT_EQ(coded["insertsWorkspace"]["selected"], "b");
    EXPECT_EQ(decodeProcessingPreset(json::parse(coded.dump())), preset);

    // Nothing optional: no chain keys and no nulls.
    ProcessingPreset bare = preset;
    bare.bitDepth.reset();
    bare.inserts.reset();
    bare.insertsWorkspace.reset();
    const std::string text = encodeProcessingPreset(bare).dump();
    for (const char* key : {"\"insert\"", "\"inserts\"", "\"insertsWorkspace\"", "\"bitDepth\"", "null"})
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    EXPECT_EQ(decodeProcessingPreset(json::parse(text)), bare);
}

TEST(ProcessingPresetCoding, OlderRecordsLoadAndBrokenOnesFailWhole) {
    json older = presetJSON("Old");
    older.erase("id");
    older["insert"] = json::parse(encodeInsertsConfig(chainNamed("Comp")).dump());
    const ProcessingPreset first = decodeProcessingPreset(older);
    const ProcessingPreset second = decodeProcessingPreset(older);
    EXPECT_NE(first.id, second.id) << "no stored identity: a new one each time";
    EXPECT_TRUE(isUUIDString(first.id));
    ASSERT_TRUE(first.inserts);
    EXPECT_EQ(first.inserts->slots[0].name, "Comp");
    EXPECT_FALSE(first.bitDepth);
    EXPECT_EQ(encodeProcessingPreset(first)["inserts"], encodeProcessingPreset(first)["insert"]);

    struct Case {
        const char* what;
        json change;
    };
    for (const Case& c : {Case{"no bitrate", json{{"bitrate", "drop"}}}, Case{"string bitrate", json{{"bitrate", "320"}}},
                          Case{"null name", json{{"name", nullptr}}}, Case{"number as flag", json{{"customUsesRMS", 1}}},
                          Case{"bad id", json{{"id", "not-a-uuid"}}}}) {
        json record = presetJSON("X");
        for (const auto& [key, value] : c.change.items()) {
            if (value == "drop") record.erase(key); else record[key] = value;
        }
        EXPECT_ANY_THROW(decodeProcessingPreset(record)) << c.what;
    }
}

TEST_F(PresetStoreTest, SavedPresetsAndStandardComeBackFromTheSettingsStore) {
    settings->setAudioFormat(F::mp3);
    saveNamed("  Podcast\n");
    ASSERT_EQ(store->presets().size(), 1u);
    EXPECT_EQ(store->presets()[0].name, "Podcast");
    store->setCurrentAsStandard(settings);
    ASSERT_TRUE(spinUntil([&] { return store->customStandard().has_value(); }, 5s));
    EXPECT_EQ(store->customStandard()->name, "Standard");
    EXPECT_EQ(storedJSON(PresetStore::customStandardKey)["name"], "Standard");

    auto later = relaunch();
    EXPECT_EQ(later->presets(), store->presets());
    EXPECT_EQ(later->customStandard(), store->customStandard());

    later->clearCustomStandard();
    EXPECT_FALSE(defaults->storedObject(PresetStore::customStandardKey));
    EXPECT_EQ(relaunch()->presets().size(), 1u) << "the named presets stay";
}

TEST_F(PresetStoreTest, UnreadableEntriesAreArchivedOnceAndNeverLost) {
    json bad = presetJSON("Broken");
    bad.erase("bitrate");
    storeText(PresetStore::listKey, json::array({presetJSON("One"), bad, presetJSON("Three")}).dump());
    auto loaded = relaunch();
    ASSERT_EQ(loaded->presets().size(), 2u);
    EXPECT_EQ(loaded->presets()[0].name, "One");
    EXPECT_EQ(loaded->presets()[1].name, "Three");
    EXPECT_EQ(storedJSON(PresetStore::unreadableKey), json::array({bad}));
    relaunch();
    EXPECT_EQ(storedJSON(PresetStore::unreadableKey).size(), 1u) << "found again, archived once";

    // The next write keeps only what reads; the broken one lives on in the archive.
    loaded->setPendingName("Four");
    loaded->saveNewPreset(settings);
    ASSERT_TRUE(spinUntil([&] { return loaded->presets().size() == 3; }, 5s));
    EXPECT_EQ(storedJSON(PresetStore::listKey).size(), 3u);
    EXPECT_EQ(storedJSON(PresetStore::unreadableKey), json::array({bad}));

    // Stored data that is no JSON at all is archived whole.
    storeText(PresetStore::listKey, "\x01not json");
    EXPECT_TRUE(relaunch()->presets().empty());
    relaunch();
    const json archive = storedJSON(PresetStore::unreadableKey);
    ASSERT_EQ(archive.size(), 2u);
    EXPECT_EQ(archive[1], json({{PresetStore::rawBase64Key, base64Encode(std::string_view("\x01not json"))}}));

    // An empty list archives nothing; a standard that does not read is left stored.
    storeText(PresetStore::listKey, "[]");
    storeText(PresetStore::customStandardKey, "{\"name\":1}");
    auto empty = relaunch();
    EXPECT_TRUE(empty->presets().empty());
    EXPECT_FALSE(empty->customStandard());
    EXPECT_EQ(storedJSON(PresetStore::unreadableKey).size(), 2u);
    EXPECT_EQ(storedJSON(PresetStore::customStandardKey), json({{"name", 1}}));
}

TEST_F(PresetStoreTest, ListNestedTooDeeplyIsArchivedWholeAndTheStoreStaysUsable) {
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    const std::string text = "[" + presetJSON("One").dump() + "," + deep + "]";
    storeText(PresetStore::listKey, text);
    storeText(PresetStore::customStandardKey, deep);
    auto loaded = relaunch();
    EXPECT_TRUE(loaded->presets().empty());
    EXPECT_FALSE(loaded->customStandard());
    const json archive = storedJSON(PresetStore::unreadableKey);
    ASSERT_EQ(archive.size(), 1u);
    EXPECT_EQ(archive[0][PresetStore::rawBase64Key], base64Encode(std::string_view(text))) << "nothing is lost";
    loaded->setPendingName("Two");
    loaded->saveNewPreset(settings);
    ASSERT_TRUE(spinUntil([&] { return loaded->presets().size() == 1; }, 5s));
}

// An ordered object looks up each key past every key before it: a list holding
// an object of thousands of members is refused before that turns quadratic,
// and one too large to read goes aside unread, told once.
TEST_F(PresetStoreTest, ListsTooWideOrTooLargeToReadAreSetAside) {
    json wide = presetJSON("Wide");
    for (int i = 0; i < 5000; ++i) wide["k" + std::to_string(i)] = i;
    const std::string text = json::array({presetJSON("One"), wide}).dump();
    storeText(PresetStore::listKey, text);
    auto loaded = relaunch();
    EXPECT_TRUE(loaded->presets().empty());
    const json archive = storedJSON(PresetStore::unreadableKey);
    ASSERT_EQ(archive.size(), 1u);
    EXPECT_EQ(archive[0][PresetStore::rawBase64Key], base64Encode(std::string_view(text)));
    EXPECT_TRUE(loaded->takeSetAsideKeys().empty());

    defaults->set(PresetStore::listKey, DefaultsData{std::vector<std::uint8_t>(Defaults::storedValueSizeLimit / 2 + 1, ' ')});
    loaded = relaunch();
    EXPECT_TRUE(loaded->presets().empty());
    EXPECT_EQ(loaded->takeSetAsideKeys(), std::vector<std::string>{PresetStore::listKey});
    EXPECT_FALSE(defaults->hasStoredValue(PresetStore::listKey));
    EXPECT_TRUE(defaults->hasStoredValue(std::string(PresetStore::listKey) + ".unreadable"));
    EXPECT_TRUE(relaunch()->takeSetAsideKeys().empty());
    defaults->remove(std::string(PresetStore::listKey) + ".unreadable");
}

TEST_F(PresetStoreTest, ListStoredInAnotherFormIsArchivedBeforeItIsReplaced) {
    const DefaultsValue older = DefaultsArray{DefaultsValue(std::string("Mix"))};
    defaults->set(PresetStore::listKey, older);
    EXPECT_TRUE(relaunch()->presets().empty());
    const json archive = storedJSON(PresetStore::unreadableKey);
    ASSERT_EQ(archive.size(), 1u);
    EXPECT_EQ(archive[0][PresetStore::rawBase64Key], base64Encode(std::string_view(encodeDefaultsValue(older))));
}

TEST_F(PresetStoreTest, OnlyTheFirstStandardItemOfTheMenuBarIsRetitled) {
    store->refreshMenuTitles();  // no menu bar: nothing to do
    QMenuBar bar;
    QMenu* first = bar.addMenu(QStringLiteral("File"));
    first->addAction(QStringLiteral("Open"));
    QMenu* presetsMenu = bar.addMenu(QStringLiteral("Presets"));
    const QString factory = QString::fromStdString(localized("preset.default"));
    const QString modified = QString::fromStdString(localized("preset.default.modified"));
    QAction* standard = presetsMenu->addAction(factory);
    QAction* second = presetsMenu->addAction(factory);
    store->mainMenu = [&bar] { return &bar; };
    store->setCurrentAsStandard(settings);
    ASSERT_TRUE(spinUntil([&] { return standard->text() == modified; }, 5s));
    EXPECT_EQ(second->text(), factory);
    store->clearCustomStandard();
    EXPECT_EQ(standard->text(), factory);
    store->mainMenu = nullptr;
}

TEST_F(PresetStoreTest, NamesAreTrimmedNumberedAndMatchedWithoutLetterCase) {
    saveNamed(" \n  ");
    EXPECT_EQ(store->presets().back().name, numberedName(1));
    // Numbers freed or taken in another letter case: the lowest free one wins.
    store->setPendingName(QString::fromStdString(numberedName(3)).toUpper().toStdString());
    saveNamed(store->pendingName());
    saveNamed("");
    EXPECT_EQ(store->presets().back().name, numberedName(2));

    const ProcessingPreset first = store->presets().front();
    settings->setAudioFormat(F::flac);
    saveNamed(QString::fromStdString(numberedName(1)).toLower().toStdString());
    ASSERT_EQ(store->presets().size(), 3u);
    EXPECT_EQ(store->presets().front().id, first.id) << "replaced in place, same identity";
    EXPECT_EQ(store->presets().front().audioFormat, "flac");
    EXPECT_EQ(store->presets().front().name, QString::fromStdString(numberedName(1)).toLower().toStdString());
}

TEST_F(PresetStoreTest, LaterSavesAndDeletesOfANameWinOverWaitingOnes) {
    settings->setAudioFormat(F::wav);
    store->setPendingName("Mix");
    store->saveNewPreset(settings);
    settings->setAudioFormat(F::flac);
    store->setPendingName("mix");
    store->saveNewPreset(settings);
    ASSERT_TRUE(spinUntil([&] { return !store->presets().empty(); }, 5s));
    spinUntil([] { return false; }, 50ms);
    ASSERT_EQ(store->presets().size(), 1u);
    EXPECT_EQ(store->presets()[0].audioFormat, "flac");

    store->setPendingName("MIX");
    store->saveNewPreset(settings);
    store->deletePreset(store->presets()[0]);
    spinUntil([] { return false; }, 50ms);
    EXPECT_TRUE(store->presets().empty()) << "the waiting save of a deleted name is dropped";

    // Two saves without a name get two numbers.
    store->saveNewPreset(settings);
    store->saveNewPreset(settings);
    ASSERT_TRUE(spinUntil([&] { return store->presets().size() == 2; }, 5s));
    EXPECT_EQ(store->presets()[0].name, numberedName(1));
    EXPECT_EQ(store->presets()[1].name, numberedName(2));

    // A reset of the standard while it is being captured drops the capture.
    store->setCurrentAsStandard(settings);
    store->clearCustomStandard();
    spinUntil([] { return false; }, 50ms);
    EXPECT_FALSE(store->customStandard());
    EXPECT_FALSE(defaults->storedObject(PresetStore::customStandardKey));
}

TEST_F(PresetStoreTest, StandardMatchesUntilTheChoicesMoveAndPresetsCarryTheChains) {
    auto inserts = std::make_shared<InsertsStore>();
    inserts->workspace.a = chainNamed("Delay");
    inserts->workspace.aID = makeUUIDString();
    inserts->workspace.bID = makeUUIDString();
    settings->insertsStore = inserts;
    settings->setAudioFormat(F::mp3);
    settings->setBitrate(192);
    store->setCurrentAsStandard(settings);
    ASSERT_TRUE(spinUntil([&] { return store->customStandard().has_value(); }, 5s));
    const ProcessingPreset standard = *store->customStandard();
    EXPECT_TRUE(settings->matches(standard));
    ASSERT_TRUE(standard.inserts);
    EXPECT_EQ(standard.inserts->slots[0].name, "Delay");
    ASSERT_TRUE(standard.insertsWorkspace);

    settings->setBitrate(320);
    EXPECT_FALSE(settings->matches(standard)) << "MP3 compares its bit rate";
    inserts->workspace.a = chainNamed("Other");
    settings->apply(standard);
    EXPECT_TRUE(settings->matches(standard));
    EXPECT_EQ(settings->bitrate(), 192);
    EXPECT_EQ(inserts->workspace.a.slots[0].name, "Delay");
    EXPECT_NE(inserts->workspace.aID, standard.insertsWorkspace->aID) << "applied chains get new identities";
}

TEST_F(PresetStoreTest, PresetsTakenFromAFreshInsertStoreReadBack) {
    // The store as a launch or a reset leaves it: chains without identities.
    auto inserts = std::make_shared<InsertsStore>();
    settings->insertsStore = inserts;
    saveNamed("Fresh");
    store->setCurrentAsStandard(settings);
    ASSERT_TRUE(spinUntil([&] { return store->customStandard().has_value(); }, 5s));

    auto later = relaunch();
    ASSERT_EQ(later->presets().size(), 1u);
    EXPECT_EQ(later->presets()[0].name, "Fresh");
    EXPECT_TRUE(later->customStandard().has_value());
    EXPECT_FALSE(defaults->storedObject(PresetStore::unreadableKey));
}

TEST_F(PresetStoreTest, StandardWithoutChainIdentitiesReadsBackAndAnUnreadableOneIsKeptAside) {
    // Written from chains that never had identities: the stored form reads back.
    ProcessingPreset standard = settings->makePreset("Standard", false);
    standard.insertsWorkspace = InsertsWorkspace{};
    json written = json::parse(encodeProcessingPreset(standard).dump());
    const ProcessingPreset readBack = decodeProcessingPreset(written);
    ASSERT_TRUE(readBack.insertsWorkspace);
    EXPECT_TRUE(isUUIDString(readBack.insertsWorkspace->aID));
    EXPECT_NE(readBack.insertsWorkspace->aID, readBack.insertsWorkspace->bID);

    // What earlier versions stored: empty identity texts.
    written["insertsWorkspace"]["aID"] = "";
    written["insertsWorkspace"]["bID"] = "";
    storeText(PresetStore::customStandardKey, written.dump());
    auto later = relaunch();
    ASSERT_TRUE(later->customStandard().has_value());
    EXPECT_EQ(later->customStandard()->audioFormat, standard.audioFormat);
    EXPECT_FALSE(defaults->storedObject(PresetStore::unreadableStandardKey));

    // One that does not read stays stored and gets a copy aside that survives
    // a new standard and a reset.
    written["insertsWorkspace"]["aID"] = "not-a-uuid";
    storeText(PresetStore::customStandardKey, written.dump());
    auto broken = relaunch();
    EXPECT_FALSE(broken->customStandard());
    EXPECT_EQ(storedJSON(PresetStore::customStandardKey), written);
    broken->setCurrentAsStandard(settings);
    ASSERT_TRUE(spinUntil([&] { return broken->customStandard().has_value(); }, 5s));
    broken->clearCustomStandard();
    EXPECT_EQ(storedJSON(PresetStore::unreadableStandardKey), written);
}

TEST_F(PresetStoreTest, MatchingLooksOnlyAtWhatTheFormatUses) {
    ProcessingPreset preset = settings->makePreset("P", false);
    struct Case {
        const char* what;
        F format;
        std::int64_t presetBitrate;
        std::optional<std::string> presetDepth;
        BitDepthOption depth;
        bool matches;
    };
    for (const Case& c : {
             Case{"wav ignores the bit rate", F::wav, 128, "b24", BitDepthOption::b24, true},
             Case{"wav compares the depth", F::wav, 320, "b16", BitDepthOption::b24, false},
             Case{"wav: no depth is the source's", F::wav, 320, std::nullopt, BitDepthOption::source, true},
             Case{"flac: 24 bit and source are one", F::flac, 320, "b24", BitDepthOption::source, true},
             Case{"flac: 16 bit stands apart", F::flac, 320, "b16", BitDepthOption::source, false},
             Case{"kept format ignores rate and depth", F::keepOriginal, 96, "b8", BitDepthOption::b24, true},
         }) {
        settings->setAudioFormat(c.format);
        settings->setBitDepth(c.depth);
        preset.audioFormat = std::string(rawValue(c.format));
        preset.bitrate = c.presetBitrate;
        preset.bitDepth = c.presetDepth;
        preset.sampleRate = std::string(rawValue(settings->sampleRate()));
        EXPECT_EQ(settings->matches(preset), c.matches) << c.what;
    }
    settings->setAudioFormat(F::keepOriginal);
    preset = settings->makePreset("P", false);
    preset.customLUFSText = "-23";
    EXPECT_TRUE(settings->matches(preset)) << "custom texts count only for a custom target";
    settings->setLoudness(LoudnessOption::custom);
    preset.loudness = "custom";
    EXPECT_FALSE(settings->matches(preset));
    preset.audioFormat = "noSuchFormat";
    EXPECT_FALSE(settings->matches(preset));
}

TEST_F(PresetStoreTest, PresetWithChainsMatchesOnlyWhileTheChainsEqualIt) {
    auto inserts = std::make_shared<InsertsStore>();
    inserts->workspace.a = chainNamed("Delay");
    settings->insertsStore = inserts;
    const ProcessingPreset preset = settings->makePreset("P", true);
    inserts->workspace.a = chainNamed("Other");
    EXPECT_FALSE(settings->matches(preset)) << "another unit in the chain";
    settings->apply(preset);
    ASSERT_TRUE(settings->matches(preset)) << "fresh slot and chain identities are no difference";
    const std::string slotID = inserts->workspace.a.slots[0].id;

    // Each edit clears the check; undoing it brings the check back.
    inserts->updateStateData(std::vector<std::uint8_t>{4, 5, 6}, slotID);
    EXPECT_FALSE(settings->matches(preset)) << "a parameter of the unit moved";
    inserts->updateStateData(std::vector<std::uint8_t>{1, 2, 3}, slotID);
    EXPECT_TRUE(settings->matches(preset));
    inserts->toggleBypass(0);
    EXPECT_FALSE(settings->matches(preset)) << "bypassed";
    inserts->toggleBypass(0);
    inserts->setEnabled(false);
    EXPECT_FALSE(settings->matches(preset)) << "chain switched off";
    inserts->setEnabled(true);
    EXPECT_TRUE(settings->matches(preset));
    inserts->workspace.b = chainNamed("Delay");
    EXPECT_FALSE(settings->matches(preset)) << "a B chain the preset would remove";
    inserts->workspace.b.reset();

    // A preset of the chain alone wants it as A without B; fewer slots are padded.
    ProcessingPreset chainOnly = preset;
    chainOnly.insertsWorkspace.reset();
    chainOnly.inserts->slots.resize(2);
    EXPECT_TRUE(settings->matches(chainOnly));
    chainOnly.inserts->slots[1].component = chainOnly.inserts->slots[0].component;
    EXPECT_FALSE(settings->matches(chainOnly)) << "a unit where the chain has an empty slot";

    // Applying a preset without chains leaves them, so any chains match it.
    const ProcessingPreset choicesOnly = settings->makePreset("Q", false);
    inserts->workspace.a = chainNamed("Other");
    EXPECT_TRUE(settings->matches(choicesOnly));
}

TEST_F(PresetStoreTest, ApplyingTakesThePresetsBitrateAndKeepsTheRememberedOne) {
    settings->setAudioFormat(F::mp3);
    settings->setBitrate(320);
    settings->setAudioFormat(F::wav);
    ProcessingPreset preset = settings->makePreset("P", false);
    preset.audioFormat = "mp3";
    preset.bitrate = 224;
    preset.video = "photoJPEG";  // an older stored name
    settings->apply(preset);
    EXPECT_EQ(settings->audioFormat(), F::mp3);
    EXPECT_EQ(settings->bitrate(), 224);
    EXPECT_EQ(settings->video(), VideoOption::photoJPEGHD25);
    EXPECT_EQ(defaults->integer("processing.bitrate.mp3"), 320);
    EXPECT_EQ(defaults->integer("processing.bitrate"), 224) << "applied choices are persisted";
}

}  // namespace
}  // namespace tarvello
