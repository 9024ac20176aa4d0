#include <cmath>
#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/AudioUnitHostServices.h"
#include "Tarvello/Inserts/AudioUnitHostTiming.h"
#include "Tarvello/Inserts/AudioUnitIdleHeartbeat.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsEditorPreparation.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

std::shared_ptr<Defaults> freshSuite() { return Defaults::suite("de.morvane.Tarvello.tests.inserts." + makeUUIDString()); }

TEST(InsertsHostErrors, TextsCarryTheirArgumentsInOrder) {
    setLanguageOverride("en");
    EXPECT_EQ(InsertsHostError::renderFailed("As it is").localizedDescription(), "As it is");
    EXPECT_EQ(InsertsHostError::invalidState("Broken").localizedDescription(), "Broken");
    EXPECT_EQ(InsertsHostError::formatUnsupported().localizedDescription(), localized("inserts.error.format"));
    const auto channels = InsertsHostError::channelConfigurationUnsupported("EQ", 6, 2);
    EXPECT_EQ(channels.localizedDescription(),
              formatLocalized(localized("inserts.error.channelConfiguration"), {std::string("EQ"), std::int64_t(6), std::int64_t(2)}));
    EXPECT_NE(channels.localizedDescription().find("EQ cannot process 6 input and 2 output"), std::string::npos);
    EXPECT_EQ(InsertsHostError::instantiationFailed("Comp").localizedDescription(),
              localizedFormat("inserts.error.load", {std::string("Comp")}));

    AudioUnitLoadFailure installed("Comp", {"NSOSStatusErrorDomain", AudioUnitLoadFailure::failedInitializationStatus, "x"}, true);
    EXPECT_EQ(installed.localizationKey(), "inserts.error.installLocation");
    AudioUnitLoadFailure elsewhere("Comp", {"NSOSStatusErrorDomain", AudioUnitLoadFailure::failedInitializationStatus, "x"}, false);
    EXPECT_EQ(elsewhere.localizationKey(), "inserts.error.instantiateNamed");
    EXPECT_EQ(AudioUnitAsyncOperationError(AudioUnitAsyncOperationError::Operation::instantiation, "Comp").localizationKey(),
              "error.audioUnit.timeout.instantiation");
}

TEST(InsertsHostErrors, ProtectedInstallLocationsAreJudgedResolved) {
    testing::TempDir home;
    std::filesystem::create_directories(home.path() / "Downloads" / "Apps");
    std::filesystem::create_directories(home.path() / "DownloadsOld");
    std::filesystem::create_symlink(home.path(), home.path().parent_path() / ("link-" + home.path().filename().string()));
    const auto linked = home.path().parent_path() / ("link-" + home.path().filename().string());
    EXPECT_TRUE(isInProtectedInstallLocation(home.path() / "Downloads" / "Apps", home.path()));
    EXPECT_TRUE(isInProtectedInstallLocation(linked / "Downloads" / "Apps", home.path()));
    EXPECT_TRUE(isInProtectedInstallLocation(home.path() / "Downloads" / "Apps", linked));
    EXPECT_FALSE(isInProtectedInstallLocation(home.path() / "Downloads", home.path())) << "the folder itself";
    EXPECT_FALSE(isInProtectedInstallLocation(home.path() / "DownloadsOld", home.path()));
    EXPECT_FALSE(isInProtectedInstallLocation("/usr/lib", home.path()));
    std::filesystem::remove(linked);
}

TEST(AudioUnitHostTiming, SettingsAreReadTolerantly) {
    auto defaults = freshSuite();
    const auto tempoFor = [&](const DefaultsValue& value) {
        defaults->set(AudioUnitHostTimingSettings::tempoKey, value);
        return AudioUnitHostTimingSettings::read(*defaults).tempo;
    };
    EXPECT_EQ(tempoFor(std::string("98,5")), 98.5);
    EXPECT_EQ(tempoFor(std::string("fast")), 120);
    EXPECT_EQ(tempoFor(std::string(" 98")), 120);
    EXPECT_EQ(tempoFor(10), 20);
    EXPECT_EQ(tempoFor(1000.0), 400);
    EXPECT_EQ(tempoFor(std::numeric_limits<double>::infinity()), 120);
    const auto signatureFor = [&](const DefaultsValue& value) {
        defaults->set(AudioUnitHostTimingSettings::timeSignatureKey, value);
        const auto s = AudioUnitHostTimingSettings::read(*defaults);
        return std::to_string(s.numerator) + "/" + std::to_string(s.denominator);
    };
    EXPECT_EQ(signatureFor(std::string("12/8")), "12/8");
    EXPECT_EQ(signatureFor(std::string("6/8 ")), "4/4");
    EXPECT_EQ(signatureFor(std::string("11/8")), "4/4");
    EXPECT_EQ(signatureFor(7), "4/4");
    Defaults::removeSuite(defaults->suiteName());
}

TEST(AudioUnitHostTiming, MusicalContextAndTransport) {
    AudioUnitHostTimeline timeline({120, 4, 4}, false, 48000);
    auto* timing = timeline.timing();
    const auto first = timeline.transportState();
    EXPECT_EQ(first.flags, 1u) << "changed, not moving, from creation";
    hostTimingSetTransport(timing, 1, false, false, 36000);
    auto context = timeline.musicalContext();
    EXPECT_DOUBLE_EQ(context.beatPosition, 1.5);
    EXPECT_EQ(context.sampleOffsetToNextBeat, 12000);
    EXPECT_EQ(context.measureDownbeat, 0);
    hostTimingSetTransport(timing, 1, false, false, 96000);
    context = timeline.musicalContext();
    EXPECT_EQ(context.sampleOffsetToNextBeat, 0);
    EXPECT_EQ(context.measureDownbeat, 4);
    EXPECT_EQ(timeline.transportState().flags, 2u) << "moving only";
    EXPECT_EQ(timeline.contextQueries(), 2u);

    timeline.apply({120, 6, 8});
    EXPECT_EQ(timeline.musicalContext().measureDownbeat, 3.0 * std::floor(4.0 / 3.0));
    EXPECT_TRUE(hostTimingIsChanged(timing));
    EXPECT_EQ(hostTimingTempo(timing), 120) << "only the signature changed";

    // Invalid values never reach the record; a null record answers the defaults.
    hostTimingSetTempo(timing, -5);
    hostTimingSetTimeSignature(timing, 0, 8);
    hostTimingSetTransport(timing, 0, false, false, std::nan(""));
    EXPECT_EQ(hostTimingTempo(timing), 120);
    EXPECT_EQ(hostTimingNumerator(timing), 6u);
    EXPECT_EQ(hostTimingSamplePosition(timing), 0);
    EXPECT_EQ(hostTimingTempo(nullptr), 120);
    EXPECT_FALSE(hostTimingIsPlaying(nullptr));
}

// A live timeline follows the preferences; one that ends while a change is
// posted from another thread is left alone.
TEST(AudioUnitHostTiming, LiveTimelinesFollowThePreferences) {
    auto defaults = freshSuite();
    {
        AudioUnitHostTimeline live(AudioUnitHostTimingSettings::read(*defaults), true, 48000, defaults);
        std::vector<AudioUnitHostTimingSettings> passedOn;
        live.onFollowedChange([&](const AudioUnitHostTimingSettings& settings) { passedOn.push_back(settings); });
        defaults->set(AudioUnitHostTimingSettings::tempoKey, 133.0);
        EXPECT_EQ(hostTimingTempo(live.timing()), 133);
        defaults->set(AudioUnitHostTimingSettings::timeSignatureKey, std::string("6/8"));
        EXPECT_EQ(hostTimingNumerator(live.timing()), 6u);
        defaults->set("routing.somethingElse", true);
        const std::vector<AudioUnitHostTimingSettings> expected = {{133, 4, 4}, {133, 6, 8}};
        EXPECT_EQ(passedOn, expected) << "each change passed on once, an unrelated key not at all";
    }
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 60; ++i) defaults->set(AudioUnitHostTimingSettings::tempoKey, 100.0 + i);
        done = true;
    });
    while (!done) AudioUnitHostTimeline passing(AudioUnitHostTimingSettings::read(*defaults), true, 48000, defaults);
    writer.join();
    Defaults::removeSuite(defaults->suiteName());
}

// An editor's idle renders: only changes of status are reported, the
// settings are read anew every tenth tick, and the unit sees each change
// flagged during one render.
TEST(AudioUnitIdleHeartbeat, ReportsChangesOfStatusAndRereadsTheSettings) {
    AudioUnitHostTimeline timeline({120, 4, 4}, false, 48000);
    const std::vector<std::string> statuses = {"ok", "error", "ok", "ok"};
    std::size_t renders = 0;
    int settingsReads = 0, selfTests = 0;
    std::vector<bool> sawChanged;
    AudioUnitIdleHeartbeat::Hooks hooks;
    hooks.render = [&] {
        sawChanged.push_back(hostTimingIsChanged(timeline.timing()));
        return renders < statuses.size() ? statuses[renders++] : (++renders, std::string("ok"));
    };
    hooks.selfTest = [&] { return ++selfTests, false; };
    hooks.settings = [&] { return ++settingsReads, AudioUnitHostTimingSettings{98.5, 7, 8}; };
    AudioUnitIdleHeartbeat heartbeat(timeline, "Delay", hooks);
    heartbeat.tick();
    EXPECT_EQ(renders, 0u) << "no renders before the graph runs";
    heartbeat.resume(true);
    EXPECT_EQ(renders, 0u);

    heartbeat.start();
    const std::vector<std::pair<std::uint64_t, std::string>> reported = {
        {1, "erster Durchlauf"}, {2, "Renderfehler"}, {3, "erholt"}, {3, "erholt"}};
    for (const auto& [count, reason] : reported) {
        heartbeat.tick();
        EXPECT_EQ(heartbeat.reports(), count) << renders;
        EXPECT_EQ(heartbeat.lastReason(), reason) << renders;
    }
    EXPECT_EQ(heartbeat.successCount(), 3u);
    EXPECT_EQ(heartbeat.failureCount(), 1u);
    EXPECT_EQ(selfTests, 1) << "the self-test runs once, after the first render, even when it fails";
    EXPECT_EQ(heartbeat.selfTestPassed(), false);

    for (int i = 0; i < 5; ++i) heartbeat.tick();
    EXPECT_EQ(settingsReads, 0);
    heartbeat.tick();  // the tenth
    EXPECT_EQ(settingsReads, 1);
    EXPECT_EQ(hostTimingTempo(timeline.timing()), 98.5);
    EXPECT_EQ(hostTimingDenominator(timeline.timing()), 8u);
    heartbeat.tick();
    EXPECT_EQ(sawChanged, std::vector<bool>({true, false, false, false, false, false, false, false, false, true, false}))
        << "changed at the start and after the settings changed, one render each";

    heartbeat.stop();
    heartbeat.tick();
    EXPECT_EQ(renders, 11u) << "a paused heartbeat renders nothing";
    heartbeat.resume(true);
    EXPECT_EQ(renders, 12u);
    EXPECT_EQ(heartbeat.reports(), 4u);
    EXPECT_EQ(heartbeat.lastReason(), "nach Live-Render reaktiviert");
    heartbeat.shutdown();
    EXPECT_EQ(heartbeat.lastReason(), "beendet");
    heartbeat.resume(true);
    heartbeat.tick();
    EXPECT_EQ(renders, 12u) << "nothing after the shutdown";
    EXPECT_EQ(heartbeat.reports(), 5u);
}

TEST(AudioUnitStateList, SerializesComparesAndRestores) {
    const nlohmann::json state = {{"uri", "urn:x"},
                                  {"ports", {{"gain", 1.5}, {"mode", 2}}},
                                  {"properties", {{"urn:k", {{"type", "urn:t"}, {"flags", 5}, {"value", nlohmann::json::binary({1, 2, 3})}}}}}};
    const auto bytes = serializeAudioUnitState(state);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
    EXPECT_EQ(decodeAudioUnitState(*bytes), state);

    EXPECT_FALSE(serializeAudioUnitState(nlohmann::json{{"bad", nullptr}})) << "null is no property-list value";
    EXPECT_FALSE(serializeAudioUnitState(std::nullopt));

    EXPECT_TRUE(audioUnitStatesEqual(std::nullopt, std::nullopt));
    EXPECT_FALSE(audioUnitStatesEqual(std::nullopt, serializeAudioUnitState(nlohmann::json::object())));
    // Same dictionary, other layout: the ports written in another order.
    nlohmann::ordered_json reordered = {{"ports", {{"mode", 2}, {"gain", 1.5}}}};
    const auto a = serializeAudioUnitState(nlohmann::json{{"ports", {{"gain", 1.5}, {"mode", 2}}}});
    const auto b = serializeAudioUnitState(nlohmann::json::parse(reordered.dump()));
    EXPECT_TRUE(audioUnitStatesEqual(a, b));
    EXPECT_FALSE(audioUnitStatesEqual(AudioUnitStateData{1, 2}, AudioUnitStateData{3, 4}));
    EXPECT_TRUE(audioUnitStatesEqual(AudioUnitStateData{1, 2}, AudioUnitStateData{1, 2}));

    bool applied = false;
    restoreAudioUnitState(std::nullopt, "EQ", [&](const auto&) { applied = true; });
    EXPECT_FALSE(applied);
    setLanguageOverride("en");
    restoreAudioUnitState(serializeAudioUnitState(nlohmann::json{{"k", {1, 2}}}), "EQ", [&](const auto&) { applied = true; });
    EXPECT_TRUE(applied);
    // A binary property list whose top is an array.
    AudioUnitStateData array;
    {
        plist_t list = plist_new_array();
        plist_array_append_item(list, plist_new_uint(1));
        char* bytes = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(list, &bytes, &length);
        array.assign(bytes, bytes + length);
        plist_to_bin_free(bytes);
        plist_free(list);
    }
    try {
        restoreAudioUnitState(array, "EQ", [&](const auto&) {});
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(e.errorCase(), InsertsHostError::Case::invalidState);
        EXPECT_EQ(std::string(e.what()), "EQ: " + localized("inserts.compare.stateInvalid"));
    }
}

TEST(AudioUnitHostServices, ChannelCapabilities) {
    struct Case {
        std::vector<int> capabilities;
        int in, out;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{-1, -1}, 2, 2, true}, {{-1, -1}, 1, 2, false}, {{1, 1}, 2, 2, false}, {{1, 1}, 1, 1, true},
        {{-2, -1}, 1, 2, true}, {{-1, 2}, 1, 2, true},   {{2, -2}, 1, 2, false}, {{-3, -1}, 2, 2, false},
        {{}, 2, 2, true},       {{}, 6, 6, false},       {{1, 1, 2}, 2, 2, false}, {{1, 1, 2, 2}, 2, 2, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(supportsChannelConfiguration(c.in, c.out, {1, 1, c.capabilities}), c.expected)
            << ::testing::PrintToString(c.capabilities) << " " << c.in << "/" << c.out;
    EXPECT_FALSE(supportsChannelConfiguration(2, 2, {0, 1, {}})) << "no input bus";
}

TEST(AudioUnitHostServices, ChainUnitsAndEditorsAreConfiguredByTheirChannels) {
    AudioUnitHostTimeline timeline({120, 4, 4}, false, 48000);
    InsertsHostedUnit mono;
    mono.channels = {1, 1, {1, 1}};
    try {
        configureInsertUnit(mono, "EQ", 2, timeline, 4096);
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(e.errorCase(), InsertsHostError::Case::channelConfigurationUnsupported);
        EXPECT_EQ(e.inputChannels(), 2);
        EXPECT_EQ(e.outputChannels(), 2);
    }
    EXPECT_EQ(editorChannelCount(mono.channels), 1u) << "its editor ticks in mono";
    configureInsertUnit(mono, "EQ", 1, timeline, 4096);
    EXPECT_EQ(mono.contextName, "Tarvello Inserts — EQ");
    EXPECT_TRUE(runTimelineSelfTest(timeline, mono, mono.contextName));
    AudioUnitHostTimeline other({120, 4, 4}, false, 48000);
    EXPECT_FALSE(runTimelineSelfTest(other, mono, mono.contextName)) << "another timeline's answers";
    {
        AudioUnitHostTimeline ended({120, 4, 4}, false, 48000);
        configureInsertUnit(mono, "EQ", 1, ended, 4096);
    }
    EXPECT_TRUE(mono.timeline.expired()) << "a unit holds its timeline weakly";
    EXPECT_FALSE(runTimelineSelfTest(other, mono, mono.contextName));

    InsertsHostedUnit wide;
    wide.channels = {1, 1, {6, 6}};
    EXPECT_THROW(configureInsertUnit(wide, "Surround", 6, timeline, 4096), InsertsHostError);
    EXPECT_FALSE(editorChannelCount(wide.channels));
    EXPECT_EQ(editorChannelCount({1, 1, {2, 2}}), 2u);
    EXPECT_EQ(editorChannelCount({1, 1, {}}), 2u) << "no capabilities: stereo";
    EXPECT_FALSE(editorChannelCount({0, 1, {}})) << "no input bus";
}

TEST(AudioUnitHostServices, TheFirstResultWinsTheOneShotBox) {
    AudioUnitOneShotBox<int> early;
    EXPECT_TRUE(early.finish(7));  // before anyone waits
    EXPECT_FALSE(early.timeOut(AudioUnitAsyncOperationError::Operation::instantiation, "X"));
    EXPECT_EQ(early.wait(), 7);

    AudioUnitOneShotBox<int> late;
    std::thread producer([&] {
        late.timeOut(AudioUnitAsyncOperationError::Operation::instantiation, "Slow");
        late.finish(1);  // the unit that arrives after the time-out is dropped
    });
    EXPECT_THROW(late.wait(), AudioUnitAsyncOperationError);
    producer.join();
}

TEST(InsertsRenderRules, LatencyTailAndBlockSizes) {
    setLanguageOverride("en");
    const std::vector<std::string> names = {"A", "B"};
    EXPECT_EQ(chainLatencyAndTail({0.01}, {0}, names, 48000).latencyFrames, 480);
    EXPECT_EQ(chainLatencyAndTail({-0.5, 0.1}, {0, 0}, names, 48000).latencyFrames, 0) << "negative sums give 0";
    EXPECT_EQ(chainLatencyAndTail({10}, {}, names, 48000).latencyFrames, 480000);
    EXPECT_EQ(chainLatencyAndTail({0.01}, {}, names, 0).latencyFrames, 480) << "rate 0 counts as 48 kHz";
    EXPECT_EQ(chainLatencyAndTail({}, {2, INFINITY}, names, 1000).tailFrames, 30000);
    EXPECT_EQ(chainLatencyAndTail({}, {12, 25}, names, 1000).tailFrames, 30000);
    EXPECT_EQ(chainLatencyAndTail({}, {NAN}, names, 1000).tailFrames, 30000);
    try {
        chainLatencyAndTail({0, 10.5}, {}, names, 48000);
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(std::string(e.what()), localizedFormat("inserts.error.invalidLatency", {std::string("B")}));
    }
    EXPECT_THROW(chainLatencyAndTail({}, {-INFINITY}, names, 48000), InsertsHostError);

    EXPECT_EQ(insertsBlockSizes(4096), (std::vector<std::uint32_t>{4096, 2048, 1024}));
    EXPECT_EQ(insertsBlockSizes(3000), (std::vector<std::uint32_t>{3000, 2048, 1024}));
    EXPECT_EQ(insertsBlockSizes(1500), (std::vector<std::uint32_t>{1500, 1024}));
    EXPECT_EQ(insertsBlockSizes(512), (std::vector<std::uint32_t>{512}));

    InsertsAudioBuffer buffer{{{1, 2, 3}, {4, 5, 6}}, 3};
    std::vector<float> samples{9};
    appendInterleavedSamples(buffer, 2, samples);
    EXPECT_EQ(samples, (std::vector<float>{9, 1, 4, 2, 5, 3, 6}));
}

TEST(InsertsUnitIdentity, CodesArePrintableAndStable) {
    const std::uint32_t code = InsertsUnitIdentity::hashedCode("http://plugin.org.uk/swh-plugins/amp");
    EXPECT_EQ(code, InsertsUnitIdentity::hashedCode("http://plugin.org.uk/swh-plugins/amp"));
    for (char c : fourCharText(code)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << fourCharText(code);
    EXPECT_NE(code, InsertsUnitIdentity::hashedCode("http://plugin.org.uk/swh-plugins/amp2"));
    EXPECT_EQ(InsertsUnitIdentity::manufacturerFor("https://morvane.de/tarvello/lv2/delay", "anyone"), fourCharCode("appl"));
    EXPECT_EQ(InsertsUnitIdentity::subTypeFor("https://morvane.de/tarvello/lv2/graphic-eq"), fourCharCode("greq"));

    // A maintainer name whose digest gives the system maker's code does not
    // make its plug-ins pass for the program's own.
    const std::string lookalike = "Maker 31363239";
    ASSERT_EQ(InsertsUnitIdentity::hashedCode(lookalike), fourCharCode("appl"));
    const std::uint32_t maker = InsertsUnitIdentity::manufacturerFor("urn:example:delay", lookalike);
    EXPECT_NE(maker, fourCharCode("appl"));
    for (char c : fourCharText(maker)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << fourCharText(maker);
    EXPECT_EQ(maker, InsertsUnitIdentity::manufacturerFor("urn:example:other", lookalike)) << "still one code per maker";
}

}  // namespace
}  // namespace tarvello
