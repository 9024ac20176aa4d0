/*
 * Drives ProcessingSettings over a Defaults suite and compares what its getters return with what
 * the store holds. Each fixture test has a suite of its own, and launch() builds a new settings
 * object over it to stand for a restart, so state passes from one launch to the next through the
 * store alone. Tests that expect a stored loudness back after a launch first switch off
 * loudness.resetOnLaunch. One test makes its choices in a child process, to show that they also
 * survive a kill.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Files/FileOps.h"
#include "Tarvello/App/Model/LengthToleranceMigration.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "support/TestRoles.h"

namespace tarvello {

// Lets GoogleTest print the encoded value when a comparison fails. It is found by
// argument-dependent lookup, which would not see it inside the unnamed namespace below.
void PrintTo(const DefaultsValue& value, std::ostream* out) { *out << encodeDefaultsValue(value); }

namespace {

using F = AudioFormatOption;
using R = SampleRateOption;
using D = BitDepthOption;
using L = LoudnessOption;
using P = ProcessingSettings::Property;

// The choices of a store that has read nothing usable.
void expectFactoryChoices(const ProcessingSettings& settings) {
    EXPECT_EQ(settings.audioFormat(), F::keepOriginal);
    EXPECT_EQ(settings.video(), VideoOption::keepOriginal);
    // A bit rate is reported even while the original format is kept; 320 is that option's default.
    EXPECT_EQ(settings.bitrate(), 320);
    EXPECT_EQ(settings.sampleRate(), R::source);
    EXPECT_EQ(settings.bitDepth(), D::source);
    EXPECT_EQ(settings.loudness(), L::off);
    // The custom levels are kept as the text that was typed, so they are compared as strings.
    EXPECT_EQ(settings.customLUFSText(), "-16");
    EXPECT_EQ(settings.customTruePeakText(), "-1");
    EXPECT_FALSE(settings.customUsesRMS());
}

class ProcessingSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random part of the name keeps tests that run at the same time, also in other
        // processes, out of each other's values.
        suiteName_ = "test.settings." + makeUUIDString();
        store = Defaults::suite(suiteName_);
    }
    void TearDown() override { Defaults::removeSuite(suiteName_); }

    // A launch of the application over the same store.
    std::unique_ptr<ProcessingSettings> launch() {
        // Empty encoder ranges give the AAC rate list that ends at 48 kHz, so the results do not
        // depend on the encoder of the machine.
        return std::make_unique<ProcessingSettings>(store, AACEncoderCapabilities::sanitizedRanges({}, {}));
    }
    // Sees written values alone. Defaults::object() also answers from the registered defaults, so
    // a comparison of the two tells a default from a stored value.
    std::optional<DefaultsValue> stored(const std::string& key) const { return store->storedObject(key); }

    // For the test that passes the suite's name to a child process.
    const std::string& suiteName() const { return suiteName_; }

    std::shared_ptr<Defaults> store;

private:
    std::string suiteName_;
};

TEST_F(ProcessingSettingsTest, FirstLaunchRegistersDefaultsWithoutWritingThem) {
    auto settings = launch();
    expectFactoryChoices(*settings);
    EXPECT_FALSE(settings->isLoading());

    EXPECT_EQ(ProcessingSettings::registeredDefaults().size(), 22u);
    for (const auto& [key, value] : ProcessingSettings::registeredDefaults()) {
        // The value is readable through object(), while the stored() check below shows that
        // nothing was written for it.
        EXPECT_EQ(store->object(key), value) << key;
        // The quality migration writes its one key even on a first launch.
        if (key != "zizurOrer.quality") {
            EXPECT_FALSE(stored(key)) << key;
        }
    }
    EXPECT_EQ(stored("zizurOrer.quality"), DefaultsValue("fast"));
    EXPECT_EQ(store->doubleValue("routing.audioUnitHostTempo"), 120.0);
    // Falling back to a factory choice does not write it either.
    EXPECT_FALSE(stored("processing.audioFormat"));
}

TEST_F(ProcessingSettingsTest, EveryChoiceIsStoredUnderItsKeyAndSurvivesRestart) {
    // With the reset on, the next launch would report the loudness as off instead of custom.
    store->set("loudness.resetOnLaunch", false);
    // FLAC is an open format. While this family is hidden, a launch replaces a stored choice from
    // it with keepOriginal.
    store->set("audio.openAudioFormats.visible", true);
    {
        auto settings = launch();
        settings->setVideo(VideoOption::dnxhdMXFHD25);
        settings->setAudioFormat(F::flac);
        settings->setSampleRate(R::r96);
        settings->setBitDepth(D::b16);
        settings->setLoudness(L::custom);
        // Typed with a Unicode minus, a decimal comma and a unit. The text is stored as it is and
        // turned into a number when a target is made.
        settings->setCustomLUFSText("−18,5 LUFS");
        settings->setCustomTruePeakText("");
        settings->setCustomUsesRMS(true);
    }
    // The bit rate is in the list although no call above sets it: the current rate is saved along
    // with the other choices.
    const std::vector<std::pair<std::string, DefaultsValue>> expected = {
        {"processing.video", "dnxhdMXFHD25"},
        {"processing.audioFormat", "flac"},
        {"processing.bitrate", std::int64_t{320}},
        {"processing.sampleRate", "r96"},
        {"processing.bitDepth", "b16"},
        {"processing.loudness", "custom"},
        {"processing.customLUFS", "−18,5 LUFS"},
        {"processing.customTruePeak", ""},
        {"processing.customLoudnessRMS", true},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(stored(key), value) << key;

    // The first settings object is gone by now, so everything below was read from the store.
    auto again = launch();
    EXPECT_EQ(again->video(), VideoOption::dnxhdMXFHD25);
    EXPECT_EQ(again->audioFormat(), F::flac);
    EXPECT_EQ(again->sampleRate(), R::r96);
    EXPECT_EQ(again->bitDepth(), D::b16);
    EXPECT_EQ(again->loudness(), L::custom);
    EXPECT_EQ(again->customLUFSText(), "−18,5 LUFS");
    EXPECT_EQ(again->customTruePeakText(), "");
    EXPECT_TRUE(again->customUsesRMS());
    auto target = again->makeLoudnessTarget();
    ASSERT_TRUE(target);
    // "−18,5 LUFS" has become -18.5 with a plain hyphen, and the RMS switch decides the unit in
    // the token. The empty true peak text does not make the target invalid.
    EXPECT_EQ(target->suffixToken, "-18.5RMS");
    // The parts come in the order bit depth, sample rate, loudness. FLAC has no bit rate, so the
    // 320 in the store adds nothing.
    EXPECT_EQ(again->makeAudioConversionPlan()->fileNameSuffix(), "_16bit_96kHz_-18.5RMS");
}

TEST_F(ProcessingSettingsTest, LoudnessIsResetOnLaunchWithoutOverwritingTheStoredChoice) {
    // The temporary lives until the end of this statement, like a session that makes one choice
    // and ends.
    launch()->setLoudness(L::euBroadcast);
    auto settings = launch();
    EXPECT_EQ(settings->loudness(), L::off);
    // The reset changes the value in memory; the store keeps the old choice until this run saves
    // something.
    EXPECT_EQ(stored("processing.loudness"), DefaultsValue("euBroadcast"));
    settings->setVideo(VideoOption::h720);
    // Saving the picture choice stores the reset loudness as well, so from here on the earlier
    // target is lost.
    EXPECT_EQ(stored("processing.loudness"), DefaultsValue("off"));
}

// Two runs on one store (two desktops on one home): a choice one run changed
// after the other started is not written back with the other's old value
// when the other saves a choice of its own; a choice both changed is the
// later one's.
TEST_F(ProcessingSettingsTest, AChoiceAnotherRunChangedIsNotWrittenBackWithThisRunsOldValue) {
    store->set("loudness.resetOnLaunch", false);
    launch()->setVideo(VideoOption::h720);
    // Both read h720 before either of them changes anything, so each holds its own copy of the
    // same start values.
    auto first = launch();
    auto second = launch();
    second->setVideo(VideoOption::h1080);
    second->setBitDepth(D::b24);
    // The first run still holds h720 and the source bit depth. Saving its loudness must leave
    // h1080 and b24 from the second run in place.
    first->setLoudness(L::web);
    EXPECT_EQ(stored("processing.video"), DefaultsValue("h1080"));
    EXPECT_EQ(stored("processing.bitDepth"), DefaultsValue("b24"));
    EXPECT_EQ(stored("processing.loudness"), DefaultsValue("web"));
    // Now both runs have changed the bit depth: the later b16 replaces b24, while the picture
    // choice, which this run never changed, stays h1080.
    first->setBitDepth(D::b16);
    EXPECT_EQ(stored("processing.bitDepth"), DefaultsValue("b16"));
    EXPECT_EQ(stored("processing.video"), DefaultsValue("h1080"));
    auto third = launch();
    EXPECT_EQ(third->video(), VideoOption::h1080);
    EXPECT_EQ(third->loudness(), L::web);
    EXPECT_EQ(third->bitDepth(), D::b16);
}

TEST_F(ProcessingSettingsTest, StoredValuesOfTheWrongTypeReadAsDefaults) {
    store->set("loudness.resetOnLaunch", false);
    // Each key gets a type its reader does not accept. Text is not parsed: "192" leaves the rate
    // at 320 and "YES" leaves the switch off. An array is not opened either, even if it holds a
    // valid name.
    store->set("processing.audioFormat", std::int64_t{4});
    store->set("processing.video", true);
    store->set("processing.bitrate", "192");
    store->set("processing.sampleRate", std::int64_t{48000});
    store->set("processing.bitDepth", DefaultsData{{1, 2}});
    store->set("processing.loudness", DefaultsArray{DefaultsValue("web")});
    // The reverse case: a number under a text key is not turned into text, so the default "-16" is
    // used.
    store->set("processing.customLUFS", -20.0);
    store->set("processing.customTruePeak", false);
    store->set("processing.customLoudnessRMS", "YES");
    expectFactoryChoices(*launch());

    // Names that match no case, in another letter case too, read as the first case.
    store->set("processing.audioFormat", "Wav");
    store->set("processing.sampleRate", "R441");
    store->set("processing.loudness", "");
    auto again = launch();
    EXPECT_EQ(again->audioFormat(), F::keepOriginal);
    EXPECT_EQ(again->sampleRate(), R::source);
    EXPECT_EQ(again->loudness(), L::off);

    // A registered switch stored with the wrong type keeps its registered value.
    store->set("startup.restore", "no");
    store->set("processing.audioFormat", "wav");
    // Reading "wav" proves that restoring is still on: had "no" counted as off, the format would
    // be keepOriginal.
    EXPECT_EQ(launch()->audioFormat(), F::wav);
}

TEST_F(ProcessingSettingsTest, NothingIsReadWhenRestoreIsOff) {
    store->set("startup.restore", false);
    store->set("processing.audioFormat", "mp3");
    store->set("processing.bitrate", std::int64_t{128});
    expectFactoryChoices(*launch());
    // Ignored is not erased: the launch leaves the stored choices as they were.
    EXPECT_EQ(stored("processing.audioFormat"), DefaultsValue("mp3"));
    EXPECT_EQ(stored("processing.bitrate"), DefaultsValue(std::int64_t{128}));
}

TEST_F(ProcessingSettingsTest, BitRateIsRememberedPerFormat) {
    auto settings = launch();
    settings->setAudioFormat(F::wav);
    settings->setAudioFormat(F::mp3);
    // Nothing is remembered for MP3 yet, so its default of 256 replaces the 320 in use. It goes
    // under two keys: the format's own one and the one for the current rate.
    EXPECT_EQ(settings->bitrate(), 256);
    EXPECT_EQ(stored("processing.bitrate.mp3"), DefaultsValue(std::int64_t{256}));
    EXPECT_EQ(stored("processing.bitrate"), DefaultsValue(std::int64_t{256}));

    settings->setAudioFormat(F::m4a);
    // M4A starts from its own default and does not take over the 256 of MP3.
    EXPECT_EQ(settings->bitrate(), 320);
    settings->setBitrate(288);
    EXPECT_EQ(stored("processing.bitrate.m4a"), DefaultsValue(std::int64_t{288}));
    settings->setAudioFormat(F::mp3);
    settings->setBitrate(192);
    settings->setAudioFormat(F::m4a);
    // Each format returns to its last rate: M4A to 288 although MP3 was set to 192 in between, and
    // MP3 to 192 after that.
    EXPECT_EQ(settings->bitrate(), 288);
    settings->setAudioFormat(F::mp3);
    EXPECT_EQ(settings->bitrate(), 192);
    // Formats without a bit rate remember nothing.
    settings->setAudioFormat(F::wav);
    // A change to WAV leaves the current rate as it was, here the 192 of MP3.
    EXPECT_EQ(settings->bitrate(), 192);
    EXPECT_FALSE(stored("processing.bitrate.wav"));
}

TEST_F(ProcessingSettingsTest, FactoryStandardRestoresTheFreshChoicesAndForgetsRememberedRates) {
    auto settings = launch();
    EXPECT_TRUE(settings->isFactoryStandard());
    // Sets a rate in two formats, so that there are two remembered values to forget later.
    settings->setAudioFormat(F::mp3);
    settings->setBitrate(192);
    settings->setAudioFormat(F::m4a);
    settings->setBitrate(288);
    settings->setLoudness(LoudnessOption::euBroadcast);
    settings->setCustomLUFSText("-20");
    settings->setCustomUsesRMS(true);
    EXPECT_FALSE(settings->isFactoryStandard());

    settings->applyFactoryStandard();
    EXPECT_TRUE(settings->isFactoryStandard());
    EXPECT_EQ(settings->audioFormat(), F::keepOriginal);
    EXPECT_EQ(settings->loudness(), LoudnessOption::off);
    EXPECT_EQ(settings->bitrate(), 320);
    EXPECT_EQ(settings->customLUFSText(), "-16");
    EXPECT_EQ(settings->customTruePeakText(), "-1");
    EXPECT_FALSE(settings->customUsesRMS());
    // The remembered rates must go from the store too; if they stayed, choosing MP3 again would
    // bring back 192 instead of 256.
    EXPECT_FALSE(stored("processing.bitrate.mp3"));
    EXPECT_FALSE(stored("processing.bitrate.m4a"));
    // A later format choice starts from its own default again.
    settings->setAudioFormat(F::mp3);
    EXPECT_EQ(settings->bitrate(), 256);
    // Only picture, format, rate and loudness decide.
    settings->applyFactoryStandard();
    settings->setCustomLUFSText("-23");
    EXPECT_TRUE(settings->isFactoryStandard());
}

TEST_F(ProcessingSettingsTest, ChoicesAreKeptValidForTheFormat) {
    store->set("audio.openAudioFormats.visible", true);
    auto settings = launch();
    settings->setAudioFormat(F::wav);
    settings->setSampleRate(R::r192);
    settings->setAudioFormat(F::m4a);
    // M4A offers nothing above 48 kHz here, so 192 kHz comes down to the highest rate in its list
    // and not back to source. The same happens to 96 kHz with MP3 below.
    EXPECT_EQ(settings->sampleRate(), R::r48);
    settings->setAudioFormat(F::wav);
    settings->setSampleRate(R::r96);
    settings->setAudioFormat(F::mp3);
    EXPECT_EQ(settings->sampleRate(), R::r48);

    settings->setAudioFormat(F::wav);
    settings->setBitDepth(D::b32f);
    settings->setAudioFormat(F::flac);
    // FLAC does not take 32-bit float, and the depth goes back to source instead of to the nearest
    // one. A depth that FLAC supports, such as 24 bits, is kept.
    EXPECT_EQ(settings->bitDepth(), D::source);
    settings->setAudioFormat(F::wav);
    settings->setBitDepth(D::b24);
    settings->setAudioFormat(F::flac);
    EXPECT_EQ(settings->bitDepth(), D::b24);
    EXPECT_EQ(stored("processing.bitDepth"), DefaultsValue("b24"));

    // A stored rate outside the format's list is replaced at launch.
    store->set("loudness.resetOnLaunch", false);
    store->set("processing.audioFormat", "mp3");
    // 288 is a rate of other formats but not of MP3, so the launch takes the MP3 default of 256.
    store->set("processing.bitrate", std::int64_t{288});
    store->set("processing.sampleRate", "r882");
    auto again = launch();
    EXPECT_EQ(again->bitrate(), 256);
    EXPECT_EQ(again->sampleRate(), R::r48);
    // Unlike the loudness reset, this correction is written to the store by the launch itself.
    EXPECT_EQ(stored("processing.bitrate"), DefaultsValue(std::int64_t{256}));
}

TEST_F(ProcessingSettingsTest, HiddenFormatFamiliesAreReplacedAtLaunch) {
    struct Case {
        const char* format;
        const char* enablingKey;
    };
    // Each format is tried twice: first with its family hidden, then with the switch that enables
    // it.
    for (const Case& c : {Case{"g711aLaw", "audio.telephonyFormats.enabled"},
                          Case{"opus", "audio.openAudioFormats.visible"}}) {
        store->set("processing.audioFormat", c.format);
        EXPECT_EQ(launch()->audioFormat(), F::keepOriginal) << c.format;
        EXPECT_EQ(stored("processing.audioFormat"), DefaultsValue("keepOriginal"));
        // The launch before has overwritten the stored format with keepOriginal, so it must be set
        // again before the switch can have an effect.
        store->set("processing.audioFormat", c.format);
        store->set(c.enablingKey, true);
        EXPECT_EQ(rawValue(launch()->audioFormat()), c.format);
    }
    store->set("processing.video", "dnxhdMXF");
    // A former name also reads as its current case when it comes through the settings, not just
    // through the lookup function.
    EXPECT_EQ(launch()->video(), VideoOption::dnxhdMXFOriginal);
}

TEST_F(ProcessingSettingsTest, OlderValuesAreMigratedOnce) {
    store->set("zizurOrer.quality", "precise");
    store->set("check.lengthTrim.quarterFrames", std::int64_t{5000});
    // The returned object is dropped at once; what counts here is what the launch leaves in the
    // store.
    launch();
    EXPECT_EQ(stored("zizurOrer.quality"), DefaultsValue("fast"));
    // These marks record that the quality was migrated. The first one decides at later launches
    // whether the value is left alone.
    EXPECT_EQ(stored("zizurOrer.quality.remapped.v2"), DefaultsValue(true));
    EXPECT_EQ(stored("zizurOrer.quality.migratedToPrecise"), DefaultsValue(true));
    // The former 5000 is cut to the upper limit of 999 on its way to the new key.
    EXPECT_EQ(stored("check.lengthDifferenceTolerance.quarterFrames"), DefaultsValue(std::int64_t{999}));
    EXPECT_FALSE(stored("check.lengthTrim.quarterFrames"));

    store->set("zizurOrer.quality", "ultraPrecise");
    store->set("check.lengthTrim.quarterFrames", std::int64_t{-3});
    launch();
    EXPECT_EQ(stored("zizurOrer.quality"), DefaultsValue("ultraPrecise"));
    // The tolerance already set is kept; the former key goes anyway.
    EXPECT_EQ(stored("check.lengthDifferenceTolerance.quarterFrames"), DefaultsValue(std::int64_t{999}));
    EXPECT_FALSE(stored("check.lengthTrim.quarterFrames"));
}

// Settings written by other tools or older versions may hold a number as a
// double or an integer: both read as the number.
TEST_F(ProcessingSettingsTest, NumbersAndSwitchesReadFromEitherNumericType) {
    // An integer 0 must count as off here, or the launch would reset the loudness and "web" would
    // not be read below.
    store->set("loudness.resetOnLaunch", std::int64_t{0});
    store->set("processing.audioFormat", "mp3");
    // A rate stored as a double is accepted, whereas the same rate stored as text is not.
    store->set("processing.bitrate", 192.0);
    // Has no effect on the MP3 rate; it is picked up when M4A is chosen further down.
    store->set("processing.bitrate.m4a", 128.0);
    store->set("processing.customLoudnessRMS", 1.0);
    store->set("processing.loudness", "web");
    auto settings = launch();
    EXPECT_EQ(settings->bitrate(), 192);
    EXPECT_TRUE(settings->customUsesRMS());
    EXPECT_EQ(settings->loudness(), L::web) << "a reset switch stored as 0 is off";
    settings->setAudioFormat(F::m4a);
    EXPECT_EQ(settings->bitrate(), 128) << "the remembered rate of the format";

    store->set("startup.restore", 0.0);
    EXPECT_EQ(launch()->audioFormat(), F::keepOriginal) << "restore switched off as a number";
}

TEST_F(ProcessingSettingsTest, QualityMigrationDoneFlagOfAnyTypeIsHonoured) {
    // This flag is read more loosely than the other switches: the text "YES" counts as done here,
    // though it does not turn on a setting such as tags.enabled.
    for (const DefaultsValue& done : {DefaultsValue(true), DefaultsValue(std::int64_t{1}), DefaultsValue(1.0),
                                      DefaultsValue("YES")}) {
        store->set("zizurOrer.quality.remapped.v2", done);
        store->set("zizurOrer.quality", "precise");
        launch();
        EXPECT_EQ(stored("zizurOrer.quality"), DefaultsValue("precise")) << encodeDefaultsValue(done);
    }
    // A stored 0 means not done, so the "precise" left by the loop is mapped to "fast" and the
    // flag becomes a true Boolean.
    store->set("zizurOrer.quality.remapped.v2", std::int64_t{0});
    launch();
    EXPECT_EQ(stored("zizurOrer.quality"), DefaultsValue("fast"));
    EXPECT_EQ(stored("zizurOrer.quality.remapped.v2"), DefaultsValue(true));
}

TEST_F(ProcessingSettingsTest, FormerToleranceIsReadAsTheStoreReadsIntegers) {
    // Fractions are cut off, so 12.9 gives 12. Text is read from its start, past leading blanks,
    // up to the first character that does not fit: "1e3" gives 1 and "many" gives 0. The result is
    // then held between 0 and 999, so -2.5 ends at 0 and 1e30 at 999. Raw data counts as 0.
    const std::vector<std::pair<DefaultsValue, std::int64_t>> cases = {
        {std::int64_t{12}, 12}, {12.0, 12},  {"12", 12},    {12.9, 12},      {" 40", 40},
        {true, 1},              {1e30, 999}, {-2.5, 0},     {"1e3", 1},      {"many", 0},
        {"99999999999999999999999", 999},    {DefaultsData{{1}}, 0},
    };
    for (const auto& [former, expected] : cases) {
        // A tolerance already set under the new key is kept, so without this removal the second
        // case would still see the result of the first.
        store->remove("check.lengthDifferenceTolerance.quarterFrames");
        store->set("check.lengthTrim.quarterFrames", former);
        migrateLengthToleranceSetting(*store);
        EXPECT_EQ(stored("check.lengthDifferenceTolerance.quarterFrames"), DefaultsValue(expected))
            << encodeDefaultsValue(former);
        EXPECT_FALSE(stored("check.lengthTrim.quarterFrames"));
    }
}

TEST_F(ProcessingSettingsTest, ObserversHearRealChangesAndSameValuesStillPersist) {
    auto settings = launch();
    std::vector<P> heard;
    // The observer is heard for as long as the token lives; its reset below ends that.
    auto token = settings->observe([&](P p) { heard.push_back(p); });
    settings->setVideo(VideoOption::keepOriginal);
    // The value is the one already in use, so nobody is told, yet the call stores it under a key
    // that was absent before.
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(stored("processing.video"), DefaultsValue("keepOriginal"));

    settings->setAudioFormat(F::mp3);
    // One call, two changes: the new format moves the rate from 320 to the 256 of MP3. The format
    // is reported first.
    EXPECT_EQ(heard, (std::vector<P>{P::audioFormat, P::bitrate}));
    // Removed so that a new write would show: neither choosing the same format again nor setting
    // the same rate may bring the key back.
    store->remove("processing.bitrate.mp3");
    settings->setAudioFormat(F::mp3);
    settings->setBitrate(256);
    EXPECT_FALSE(stored("processing.bitrate.mp3"));

    token.reset();
    settings->setLoudness(L::web);
    // Still the two entries from the format change; the loudness change came after the token was
    // given up.
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(ProcessingSettingsTest, PlansReadTheirSwitchesOnEveryCall) {
    auto settings = launch();
    settings->setAudioFormat(F::m4a);
    settings->setLoudness(L::euBroadcast);
    // Sample rate and bit depth are at source and add no part to the name.
    EXPECT_EQ(settings->makeAudioConversionPlan()->fileNameSuffix(), "_320kbit_-23LUFS");
    EXPECT_FALSE(settings->makeAudioConversionPlan()->embedTags);
    // Written straight to the store, past the settings object. The next plan must follow without a
    // new launch, so these switches may not be cached.
    store->set("loudness.hotTargets.enabled", true);
    store->set("tags.enabled", true);
    // The hot level of the same target, -22.6 instead of -23.
    EXPECT_EQ(settings->makeAudioConversionPlan()->fileNameSuffix(), "_320kbit_-22.6LUFS");
    EXPECT_TRUE(settings->makeAudioConversionPlan()->embedTags);
    // Switches stored as text are not Booleans; as numbers they are.
    store->set("loudness.hotTargets.enabled", "true");
    store->set("tags.enabled", "YES");
    // The text "true" counts as off, so the level is back at -23.
    EXPECT_EQ(settings->makeLoudnessTarget()->lufs, -23);
    EXPECT_FALSE(settings->makeAudioConversionPlan()->embedTags);
    store->set("tags.enabled", std::int64_t{1});
    EXPECT_TRUE(settings->makeAudioConversionPlan()->embedTags);

    settings->setLoudness(L::custom);
    // Text without a number makes the custom target invalid as a whole, although its level is
    // usable. An empty text, in contrast, is accepted.
    settings->setCustomTruePeakText("loud");
    EXPECT_TRUE(settings->hasInvalidCustomLoudness());
    EXPECT_FALSE(settings->makeLoudnessTarget());
    // There is no valid target, so the loudness adds nothing to the name and the plan exists with
    // an empty list.
    EXPECT_EQ(settings->makeExtractionPlan(ExtractAudioVariant::loudnessOnly)->suffixParts,
              std::vector<std::string>{});
    // An invalid loudness does not prevent a conversion plan; M4A still gives AAC at the current
    // 320.
    EXPECT_EQ(settings->makeAudioConversionPlan(std::optional<std::string>("mov"))->codec,
              AudioConversionPlan::Codec::aac(320));
}

// The choices a user makes in the panel, one after the other, in two sets that
// between them touch every choice: a lossy format with its bit rate and a
// standard target, and a PCM format with a custom RMS target.
void makeRoundTripChoices(ProcessingSettings& settings, int set) {
    // The order matters. The M4A rate is set after the MP3 one, so both remembered rates are
    // filled and 80 is the current one. In both sets the format comes before the sample rate,
    // because a change of format may replace a rate that it does not offer.
    if (set == 0) {
        settings.setVideo(VideoOption::h720);
        settings.setAudioFormat(F::mp3);
        settings.setBitrate(192);
        settings.setAudioFormat(F::m4a);
        settings.setBitrate(80);
        settings.setSampleRate(R::r48);
        settings.setLoudness(L::web);
    } else {
        settings.setVideo(VideoOption::proRes422HD25);
        settings.setAudioFormat(F::wav);
        settings.setBitDepth(D::b24);
        settings.setSampleRate(R::r96);
        settings.setLoudness(L::custom);
        settings.setCustomLUFSText("-20,5");
        settings.setCustomTruePeakText("-2");
        settings.setCustomUsesRMS(true);
    }
}

// A launch of the application in a process of its own: it makes the choices,
// says so, and waits to be quit (its stdin closed) or killed.
TARVELLO_TEST_ROLE(ProcessingChoicesMade) {
    // The parent passes the suite and the set in the environment. Without them the exit code is 2,
    // which the parent's check for 0 does not accept.
    const char* suite = std::getenv("TARVELLO_ROUND_TRIP_SUITE");
    const char* set = std::getenv("TARVELLO_ROUND_TRIP_SET");
    if (!suite || !set) return 2;
    auto settings = std::make_unique<ProcessingSettings>(Defaults::suite(suite),
                                                         AACEncoderCapabilities::sanitizedRanges({}, {}));
    // All the setters have returned before the report goes out, so a parent that has read it knows
    // that every choice was made.
    makeRoundTripChoices(*settings, std::atoi(set));
    ::tarvello::testing::report("chosen");
    ::tarvello::testing::waitForParent();
    // Reached when the parent closes stdin. A killed run never gets here, so its choices must
    // already have been stored by the setters and cannot depend on this destructor.
    settings.reset();
    return 0;
}

// Every choice made in one run is what the next run reads, whether the first
// was quit or killed right after the last choice, and with the loudness reset
// at launch on (the standard) or off. Compared with the same choices made here,
// so that no value is restated.
TEST_F(ProcessingSettingsTest, EveryChoiceSurvivesAQuitAndAKill) {
    // Includes the remembered rates of both lossy formats, next to the nine keys of the choices
    // themselves.
    const std::vector<std::string> keys{
        "processing.video", "processing.audioFormat", "processing.bitrate", "processing.sampleRate",
        "processing.bitDepth", "processing.loudness", "processing.customLUFS", "processing.customTruePeak",
        "processing.customLoudnessRMS", "processing.bitrate.m4a", "processing.bitrate.mp3"};
    for (const bool resetOnLaunch : {false, true})
        for (const int set : {0, 1})
            for (const bool killed : {false, true}) {
                SCOPED_TRACE(std::string(killed ? "killed" : "quit") + ", set " + std::to_string(set) +
                             (resetOnLaunch ? ", loudness reset at launch" : ""));
                // The eight combinations share one suite. Values left by an earlier pass could
                // hide a choice that was not stored, or show a remembered rate that set 1 never
                // makes.
                for (const auto& [key, value] : store->storedValues()) store->remove(key);
                store->set("loudness.resetOnLaunch", resetOnLaunch);
                // The same choices made in this process give what a run must leave behind.
                const std::string referenceSuite = "test.settings.reference." + makeUUIDString();
                std::map<std::string, std::optional<DefaultsValue>> expected;
                std::unique_ptr<ProcessingSettings> reference;
                {
                    auto referenceStore = Defaults::suite(referenceSuite);
                    referenceStore->set("loudness.resetOnLaunch", false);
                    reference = std::make_unique<ProcessingSettings>(referenceStore,
                                                                     AACEncoderCapabilities::sanitizedRanges({}, {}));
                    makeRoundTripChoices(*reference, set);
                    // A key the choices do not write is recorded as empty and must be absent after
                    // the child's run too. Set 1 picks neither MP3 nor M4A, so it expects no
                    // remembered rates.
                    for (const std::string& key : keys) expected[key] = referenceStore->storedObject(key);
                }
                ::tarvello::testing::RoleProcess run(
                    "ProcessingChoicesMade",
                    {{"TARVELLO_ROUND_TRIP_SUITE", suiteName()}, {"TARVELLO_ROUND_TRIP_SET", std::to_string(set)}});
                // Waits for the child's report before ending it; a kill sent earlier could hit it
                // in the middle of its choices.
                ASSERT_EQ(run.readReport(), "chosen");
                if (killed) {
                    // The child is also reaped, so it has ended before its values are read.
                    ASSERT_TRUE(run.killAndReap());
                } else {
                    ASSERT_EQ(run.finish(), 0);
                }
                // Compared before the next launch, so that nothing written by a launch can make up
                // for a value the child failed to store.
                for (const std::string& key : keys) EXPECT_EQ(stored(key), expected[key]) << key;

                auto next = launch();
                EXPECT_EQ(next->video(), reference->video());
                EXPECT_EQ(next->audioFormat(), reference->audioFormat());
                EXPECT_EQ(next->bitrate(), reference->bitrate());
                EXPECT_EQ(next->sampleRate(), reference->sampleRate());
                EXPECT_EQ(next->bitDepth(), reference->bitDepth());
                // The one getter that may differ from the reference: with the reset on, the
                // loudness reads as off while the store keeps the chosen target.
                EXPECT_EQ(next->loudness(), resetOnLaunch ? L::off : reference->loudness());
                EXPECT_EQ(next->customLUFSText(), reference->customLUFSText());
                EXPECT_EQ(next->customTruePeakText(), reference->customTruePeakText());
                EXPECT_EQ(next->customUsesRMS(), reference->customUsesRMS());
                // The launch itself writes nothing over them: the stored target stays
                // for the run after the reset is switched off.
                for (const std::string& key : keys) EXPECT_EQ(stored(key), expected[key]) << key << " after the launch";
                // Both settings objects are let go before the reference suite is removed, since
                // one of them was built on its store.
                next.reset();
                reference.reset();
                Defaults::removeSuite(referenceSuite);
            }
}

TEST(ProcessingSettingsIsolation, TheDefaultStoreIsTheTestRunsOwnSuite) {
    // Built without a store, so it takes the default one. The name must be that of the test run,
    // so that settings created this way in a test do not touch a user's own choices.
    ProcessingSettings settings;
    EXPECT_EQ(settings.defaults()->suiteName(), TarvelloTestEnvironment::testSuiteName());
}

}  // namespace
}  // namespace tarvello
