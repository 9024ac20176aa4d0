/*
 * Checks the store of learned rules and its JSON codec, from learning a pair to what another
 * program reads in the settings file. A call to learn derives words, versions and folder from two
 * paths, saves the list and returns a delta with the added, the replaced and the pushed-out rules.
 * The same delta later drives undo and redo through applyDelta. Many tests open a second store on
 * the same suite to see what was saved, or compare the stored bytes. The codec tests need no
 * settings and call the engine functions directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"
#include "support/MediaFixtures.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using Art = LearnedRule::Art;
using Lernspeicher = DeduzEzuruLernspeicher;

// A settings suite of its own, removed afterwards.
class LearnedRulesStoreTest : public ::testing::Test {
protected:
    // The random part of the name keeps tests apart, even when several run at the same time.
    void SetUp() override { defaults = Defaults::suite("de.morvane.Tarvello.tests.learned." + makeUUIDString()); }
    void TearDown() override {
        // The name is read first because the pointer is null after reset; the handle is then
        // released before its suite is removed.
        const std::string name = defaults->suiteName();
        defaults.reset();
        Defaults::removeSuite(name);
    }

    // A missing entry and one that holds no data both give an empty string, so only a comparison
    // with non-empty text proves that an entry exists.
    std::string storedText(std::string_view key) const {
        const auto data = defaults->data(key);
        return data ? std::string(data->bytes.begin(), data->bytes.end()) : std::string();
    }
    // Writes the text as bytes, the form the store loads; the same text set as a string counts as
    // unreadable.
    void storeText(const std::string& text) {
        defaults->set(Lernspeicher::storageKey, DefaultsData{std::vector<std::uint8_t>(text.begin(), text.end())});
    }

    std::shared_ptr<Defaults> defaults;
    // Midnight UTC, so a gelerntAm learned at t0 is a whole number of days: 9190 * 86400 =
    // 794016000.
    const std::chrono::system_clock::time_point t0 = std::chrono::sys_days(std::chrono::year{2026} / 3 / 1);
};

// A rule of its own key: the number becomes its audio word.
LearnedRule numberedRule(int n, double gelerntAm) {
    LearnedRule rule;
    rule.id = ascii::uppercased(makeUUIDString());
    rule.audioKern = {"take" + std::to_string(n)};
    // The picture word is the same in every numbered rule and the folder stays unset, so the audio
    // word alone keeps the keys distinct.
    rule.videoKern = {"picture"};
    rule.audioName = "Take" + std::to_string(n) + ".wav";
    rule.videoName = "Picture.mov";
    rule.gelerntAm = gelerntAm;
    return rule;
}

TEST_F(LearnedRulesStoreTest, LearningReplacesTheRuleOfTheSameKeyOnly) {
    Lernspeicher store(defaults);
    const auto first = store.learn(Art::zuordnung, "/mix/Trailer_Alpha_v2_DE.wav", "/Pictures/Cut/Trailer_Alpha_v2_DE.mov", t0);
    ASSERT_TRUE(first);
    const LearnedRule& rule = first->hinzugefuegt;
    // 32 hex digits and 4 hyphens; the next check demands upper case, as the codec also produces
    // when it reads an id.
    EXPECT_EQ(rule.id.size(), 36u);
    EXPECT_TRUE(std::none_of(rule.id.begin(), rule.id.end(), [](char c) { return std::islower(c); }));
    EXPECT_EQ(rule.ordner, "/pictures/cut");
    EXPECT_EQ(rule.audioName, "Trailer_Alpha_v2_DE.wav");
    EXPECT_EQ(rule.videoName, "Trailer_Alpha_v2_DE.mov");
    EXPECT_TRUE(rule.audioKern.contains("alpha"));
    EXPECT_TRUE(rule.audioVersion && rule.audioLanguage) << "version and language come from the name";
    // 2026-03-01 is 794,016,000 s after 2001-01-01.
    EXPECT_DOUBLE_EQ(rule.gelerntAm, 794016000);

    const auto again = store.learn(Art::zuordnung, "/mix/Trailer_Alpha_v2_DE.wav", "/Pictures/Cut/Trailer_Alpha_v2_DE.mov", t0 + 1s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ersetzt, std::vector<LearnedRule>{rule});
    // Two things differ from the call before: the art, which is not part of the key, and the case
    // of the folder, which is lower-cased before it is compared. The earlier rule is therefore
    // replaced, not joined by a second one.
    const auto rejected = store.learn(Art::aufhebung, "/mix/Trailer_Alpha_v2_DE.wav", "/pictures/cut/Trailer_Alpha_v2_DE.mov", t0 + 2s);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->ersetzt, std::vector<LearnedRule>{again->hinzugefuegt}) << "a rejection replaces the assignment";
    const auto elsewhere = store.learn(Art::zuordnung, "/mix/Trailer_Alpha_v2_DE.wav", "/Pictures/Other/Trailer_Alpha_v2_DE.mov", t0 + 3s);
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(elsewhere->ersetzt.empty()) << "another folder is another key";
    ASSERT_EQ(store.rules().size(), 2u);
    // The replaced rule leaves its place and the new one goes to the end, so the rejection comes
    // before the rule learned last for the other folder.
    EXPECT_EQ(store.rules()[0].art, Art::aufhebung);
    EXPECT_EQ(Lernspeicher(defaults).rules(), store.rules()) << "every learn is saved";
}

TEST_F(LearnedRulesStoreTest, NamesWithoutCoreWordsLearnNothing) {
    Lernspeicher store(defaults);
    int changes = 0;
    store.setChangeCallback([&] { ++changes; });
    // Each name is tried on both sides, since a rule without words on either side could not be
    // matched later. A refused learn must leave no trace: no rule, no callback and no entry.
    for (const char* audio : {"/mix/2024.wav", "/mix/v2_30s.wav"}) {
        EXPECT_FALSE(store.learn(Art::zuordnung, audio, "/pic/Spot.mov", t0)) << audio;
        EXPECT_FALSE(store.learn(Art::zuordnung, "/mix/Spot.wav", audio, t0)) << audio;
    }
    EXPECT_TRUE(store.rules().empty());
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(defaults->storedObject(Lernspeicher::storageKey));
}

TEST_F(LearnedRulesStoreTest, TheLimitPushesOutTheOldestAndUndoRedoRestoreIt) {
    Lernspeicher store(defaults);
    std::vector<LearnedRule> full;
    // Fills the list exactly to its limit of 200, with dates rising from 100 to 299.
    for (int n = 0; n < 200; ++n) full.push_back(numberedRule(n, 100 + n));
    // One replaced rule learned late, so that the undo has to sort it in.
    LearnedRule same = numberedRule(0, 0);
    // These are the words and the folder that learn derives from /mix/Spot.wav and /pic/Spot.mov,
    // so the next learn hits this key.
    same.audioKern = {"spot"};
    same.videoKern = {"spot"};
    same.ordner = "/pic";
    full[150] = same;
    store.setRules(full);

    const auto delta = store.learn(Art::zuordnung, "/mix/Spot.wav", "/pic/Spot.mov", t0);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->ersetzt, std::vector<LearnedRule>{same});
    EXPECT_TRUE(delta->verdraengt.empty()) << "the replaced rule made room";
    // Nothing is replaced this time: 200 rules and a new one make 201, so one has to go, and
    // full[0] stands first.
    const auto next = store.learn(Art::zuordnung, "/mix/Teaser.wav", "/pic/Teaser.mov", t0 + 1s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->verdraengt, std::vector<LearnedRule>{full[0]});
    EXPECT_EQ(store.rules().size(), 200u);
    EXPECT_EQ(store.rules().back(), next->hinzugefuegt);

    // Undo runs in the reverse order of learning. It takes Teaser out and brings full[0] back,
    // then takes Spot out and brings back the replaced rule, which has date 0 and so moves from
    // index 150 to the front.
    store.applyDelta(*next, true);
    store.applyDelta(*delta, true);
    auto restored = store.rules();
    ASSERT_EQ(restored.size(), 200u);
    EXPECT_EQ(restored.front(), same) << "sorted by date: the replaced rule is the oldest";
    EXPECT_EQ(restored[1], full[0]);
    EXPECT_EQ(Lernspeicher(defaults).rules(), restored);

    // Redo runs in the order of learning. The repeated call finds its rule already present and
    // must neither add it twice nor push out another.
    store.applyDelta(*delta, false);
    store.applyDelta(*next, false);
    store.applyDelta(*next, false);
    const auto redone = store.rules();
    ASSERT_EQ(redone.size(), 200u) << "a second redo adds nothing";
    EXPECT_EQ(redone[redone.size() - 2], delta->hinzugefuegt);
    EXPECT_EQ(redone.back(), next->hinzugefuegt);
    EXPECT_EQ(std::count(redone.begin(), redone.end(), full[0]), 0);
    EXPECT_EQ(std::count(redone.begin(), redone.end(), same), 0);
}

TEST_F(LearnedRulesStoreTest, ClearingRemovesTheEntryAndAssigningNotifiesOnlyChanges) {
    Lernspeicher store(defaults);
    int changes = 0;
    store.setChangeCallback([&] { ++changes; });
    ASSERT_TRUE(store.learn(Art::zuordnung, "/mix/Spot.wav", "/pic/Spot.mov", t0));
    EXPECT_TRUE(defaults->storedObject(Lernspeicher::storageKey));
    EXPECT_EQ(changes, 1);
    store.setRules(store.rules());
    EXPECT_EQ(changes, 1) << "an equal list changes nothing";
    store.removeAllRules();
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(store.rules().empty());
    EXPECT_FALSE(defaults->storedObject(Lernspeicher::storageKey));
}

TEST_F(LearnedRulesStoreTest, AnUnreadableListLoadsNothingAndSurvivesTheNextSave) {
    // Everything here is well formed except the art, which is neither of the two kinds; that is
    // enough to make the whole list unreadable.
    const std::string unreadable =
        R"([{"id":"6f1c3a52-0b7e-4d8e-9a43-2c5d1e7f9b10","art":"x","audioKern":["spot"],"videoKern":["spot"],)"
        R"("ordner":"/pic","audioName":"Spot.wav","videoName":"Spot.mov","gelerntAm":1}])";
    storeText(unreadable);
    Lernspeicher store(defaults);
    EXPECT_TRUE(store.rules().empty());
    EXPECT_EQ(storedText(Lernspeicher::storageKey), unreadable) << "loading leaves the entry alone";

    ASSERT_TRUE(store.learn(Art::zuordnung, "/mix/Spot.wav", "/pic/Spot.mov", t0));
    // The first save after loading moves the old bytes to a second key before it writes the new
    // list, so a list this program cannot read is kept.
    EXPECT_EQ(storedText(Lernspeicher::unreadableStorageKey), unreadable);
    EXPECT_EQ(Lernspeicher(defaults).rules(), store.rules());
    ASSERT_TRUE(store.learn(Art::zuordnung, "/mix/Teaser.wav", "/pic/Teaser.mov", t0));
    EXPECT_EQ(storedText(Lernspeicher::unreadableStorageKey), unreadable) << "a readable list never overwrites it";

    // A value of another type is as unreadable as broken JSON.
    defaults->set(Lernspeicher::storageKey, std::string("[]"));
    store.removeAllRules();
    EXPECT_EQ(defaults->string(Lernspeicher::unreadableStorageKey), "[]");
}

TEST_F(LearnedRulesStoreTest, AHandWrittenListAboveTheLimitLoadsWholeAndIsCutAtTheNextLearn) {
    std::vector<LearnedRule> many;
    // The dates fall from 230 to 1, so sorting while loading would reverse the list and show up in
    // the comparison.
    for (int n = 0; n < 230; ++n) many.push_back(numberedRule(n, 230 - n));
    storeText(DeduzEzuruEngine::encodeLearnedRules(many));
    Lernspeicher store(defaults);
    EXPECT_EQ(store.rules(), many) << "in stored order, neither sorted nor cut";
    const auto delta = store.learn(Art::aufhebung, "/mix/Spot.wav", "/pic/Spot.mov", t0);
    ASSERT_TRUE(delta);
    // 230 rules and the new one make 231, so 31 go. They are taken from the front of the list and
    // not by date: these 31 have the latest dates of the stored rules, 230 down to 200.
    EXPECT_EQ(delta->verdraengt, std::vector<LearnedRule>(many.begin(), many.begin() + 31));
    EXPECT_EQ(Lernspeicher(defaults).rules().size(), 200u);
}

TEST(LearnedRulesCodec, ReadingIsLenientOnlyWhereItMayBe) {
    // The id is left out so that the cases can add a good one, a bad one or none. The repeated
    // "spot" has to collapse, because the words are read into a set.
    const std::string base =
        R"("art":"aufhebung","audioKern":["spot","spot","alpha"],"videoKern":["spot"],"ordner":"/pic",)"
        R"("audioName":"Spot.wav","videoName":"Spot.mov","gelerntAm":12.5)";
    const std::string id = R"("id":"6f1c3a52-0b7e-4d8e-9a43-2c5d1e7f9b10",)";
    const auto read = [](const std::string& object) { return DeduzEzuruEngine::decodeLearnedRules("[{" + object + "}]"); };

    // An optional field may be null, which reads as absent, and unknown fields are ignored.
    const auto plain = read(id + base + R"(,"audioVersion":null,"extra":[1],"videoLanguage":"de")");
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), 1u);
    const LearnedRule& rule = plain->front();
    EXPECT_EQ(rule.id, "6F1C3A52-0B7E-4D8E-9A43-2C5D1E7F9B10");
    EXPECT_EQ(rule.art, Art::aufhebung);
    EXPECT_EQ(rule.audioKern, (std::set<std::string>{"alpha", "spot"}));
    EXPECT_DOUBLE_EQ(rule.gelerntAm, 12.5);
    EXPECT_FALSE(rule.audioVersion);
    EXPECT_EQ(rule.videoLanguage, "de");
    EXPECT_EQ(DeduzEzuruEngine::decodeLearnedRules(DeduzEzuruEngine::encodeLearnedRules(*plain)), plain);
    // An empty list is a value; it must stay distinct from the empty optional that stands for
    // unreadable text.
    EXPECT_EQ(DeduzEzuruEngine::decodeLearnedRules("[]"), std::vector<LearnedRule>{});

    // Each object has one fault. Required fields must be present with the right type, and an
    // optional field may be missing or null but not of another type. The art case repeats a key of
    // base with a bad later value.
    const std::vector<std::pair<const char*, std::string>> unreadable = {
        {"no id", base},
        {"no UUID", R"("id":"rule-1",)" + base},
        {"art of neither kind", id + base + R"(,"art":"x")"},
        {"a number for a word", id + R"("art":"zuordnung","audioKern":[1],"videoKern":["spot"],"ordner":"/p","audioName":"a","videoName":"b","gelerntAm":1)"},
        {"a date as text", id + R"("art":"zuordnung","audioKern":["a"],"videoKern":["b"],"ordner":"/p","audioName":"a","videoName":"b","gelerntAm":"2026")"},
        {"no folder", id + R"("art":"zuordnung","audioKern":["a"],"videoKern":["b"],"audioName":"a","videoName":"b","gelerntAm":1)"},
        {"a number for a version", id + base + R"(,"videoVersion":2)"},
    };
    for (const auto& [what, object] : unreadable) EXPECT_FALSE(read(object)) << what;
    EXPECT_FALSE(DeduzEzuruEngine::decodeLearnedRules(R"({"id":1})"));
    EXPECT_FALSE(DeduzEzuruEngine::decodeLearnedRules("[{" + id + base + "}, 3]")) << "one bad element spoils all";
}

// What another program sees: the settings file read with the sqlite3 tool, the
// list with Python's json.
TEST_F(LearnedRulesStoreTest, TheStoredListReadsBackWithTheSqliteToolAndPython) {
    // The first pair of names carries version, length and language, the second none of them, so
    // both extremes of the optional fields are written.
    Lernspeicher store(defaults);
    ASSERT_TRUE(store.learn(Art::zuordnung, "/mix/Trailer_Alpha_v2_30s_DE.wav", "/pic/Trailer_Alpha_v2_30s_DE.mov", t0));
    // The half second checks that fractions of a second survive the way into the file.
    ASSERT_TRUE(store.learn(Art::aufhebung, "/mix/Teaser.wav", "/pic/Teaser.mov", t0 + 1500ms));
    // The file is read while the store and its settings are still open, so each learn must already
    // have reached it.
    const auto file = Defaults::storageDirectory() / (defaults->suiteName() + ".sqlite");
    const auto row = testing::runTool(
        {"/usr/bin/sqlite3", file.string(), "SELECT value FROM kv WHERE key = 'deduzEzuru.learnedRules'"}, 30s);
    ASSERT_EQ(row.exitCode, 0) << row.output;
    const char* check = R"PY(
import json, re, sys
value = json.loads(sys.argv[1])
text = bytes.fromhex(value["d"]).decode("utf-8")
assert "\n" not in text and ": " not in text, "written without indentation"
rules = json.loads(text)
required = {"id": str, "art": str, "audioKern": list, "videoKern": list, "ordner": str,
            "audioName": str, "videoName": str, "gelerntAm": (int, float)}
optional = {"audioVersion", "videoVersion", "audioSpotLength", "videoSpotLength", "audioLanguage", "videoLanguage"}
for rule in rules:
    for key, kind in required.items():
        assert isinstance(rule[key], kind), key
    assert set(rule) <= set(required) | optional, set(rule)
    assert re.fullmatch(r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}", rule["id"])
    assert rule["art"] in ("zuordnung", "aufhebung")
    assert all(isinstance(t, str) for t in rule["audioKern"] + rule["videoKern"])
    print(rule["art"], rule["gelerntAm"], ",".join(sorted(k for k in rule if k in optional)))
)PY";
    const auto checked = testing::runTool({"/usr/bin/python3", "-c", check, row.output}, 30s);
    ASSERT_EQ(checked.exitCode, 0) << checked.output;
    // Python prints ".0" because the date is stored as a floating-point number. The last line ends
    // in a space because print puts one before the empty list of optional fields, which are left
    // out of the JSON and not written as null.
    EXPECT_EQ(checked.output,
              "zuordnung 794016000.0 audioLanguage,audioSpotLength,audioVersion,videoLanguage,videoSpotLength,videoVersion\n"
              "aufhebung 794016001.5 \n");
}

}  // namespace
}  // namespace tarvello
