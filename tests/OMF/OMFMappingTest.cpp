#include <gtest/gtest.h>

#include <algorithm>

#include "OMFBuilder.h"
#include "Tarvello/AAF/Timeline/AAFRawTimelineValidation.h"
#include "TarvelloOMFHelper/Mapping/OMFMapper.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using omftest::Bytes;
using omftest::OMFBuilder;
using omftest::UID;
using testing::TempDir;

constexpr UID compositionID{1, 1, 1};
constexpr UID masterID{2, 2, 2};
constexpr UID embeddedID{0x1, 0x2A, 0xFF};
constexpr UID externalID{4, 4, 4};

const AAFUnsupportedFeature* featureAt(const AAFTimeline& timeline, const std::string& path) {
    for (const auto& feature : timeline.unsupportedFeatures) {
        if (feature.objectPath == path) return &feature;
    }
    return nullptr;
}

std::size_t countDescriptions(const AAFTimeline& timeline, const std::string& description) {
    return static_cast<std::size_t>(std::count_if(timeline.unsupportedFeatures.begin(), timeline.unsupportedFeatures.end(),
                                                  [&](const AAFUnsupportedFeature& f) { return f.description == description; }));
}

// The application checks every timeline before it uses it.
void expectUsable(const AAFTimeline& timeline) {
    try {
        AAFRawTimelineValidation::validate(timeline);
    } catch (const AAFRawTimelineValidation::Failure& failure) {
        ADD_FAILURE() << failure.description();
    }
}

struct Project {
    TempDir dir;
    fs::path file = dir / "project" / "reel.omf";
    fs::path work = dir / "work";
    fs::path media = dir / "media";
    std::uint32_t slotDialog = 0;
    std::uint32_t clipA = 0, clipB = 0, clipC = 0, transitionAB = 0, dialogSequence = 0;
};

// Dialog: A (100 units) dissolving over 10 units into B (50), 20 units of
// filler, C (25, its own 5-unit fade-in of type 2) from an external file; a
// timecode slot at 25 frames from 01:00:00:00; a picture slot.
void writeStandardProject(Project& project, OMFByteOrder order, int major,
                          std::optional<OMFByteOrder> headerOrder = std::nullopt) {
    OMFBuilder omf(order, major, headerOrder);
    omf.sourceMob(embeddedID, "Dialog 3", 48000, omftest::waveFile(48000, 2, 480));
    omf.masterMob(masterID, embeddedID, 48000, 96000, 24000);
    omf.sourceMob(externalID, "Room Tone", 48000, {}, (project.media / "roomtone.wav").string(), 1);
    project.clipA = omf.clip(100, masterID, 1, 48, "A");
    project.transitionAB = omf.transition(10, true);
    project.clipB = omf.clip(50, masterID, 1, 0, "B");
    const std::uint32_t gap = omf.filler(20);
    project.clipC = omf.clip(25, externalID, 1, 0);
    omf.i64(project.clipC, "OMFI:SCLP:FadeInLength", 5);
    omf.i16(project.clipC, "OMFI:SCLP:FadeInType", 2);
    project.dialogSequence = omf.sequence({project.clipA, project.transitionAB, project.clipB, gap, project.clipC});
    project.slotDialog = omf.slot(project.dialogSequence, 25, 1, omf.trackDescription(1, "Dialog"));
    const std::uint32_t timecodeSlot = omf.slot(omf.timecode(25, false, 90000), 25, 1);
    const std::uint32_t picture = omf.object("FILL");
    omf.ref(picture, "OMFI:CPNT:DataKind", omf.picture());
    const std::uint32_t pictureSlot = omf.slot(picture, 25, 1);
    omf.composition("Reel 1", compositionID, {timecodeSlot, project.slotDialog, pictureSlot});
    omftest::writeBytes(project.file, omf.build());
    omftest::writeBytes(project.media / "roomtone.wav", omftest::waveFile(44100, 1, 100));
}

AAFWorkerProtocol::Result processFile(const TempDir& dir, const std::string& name) {
    return OMFReader::process(
        AAFWorkerProtocol::Request::importRequest((dir / name).string(), (dir / "work").string(), std::nullopt));
}

AAFWorkerProtocol::Result processProject(const Project& project, bool extract = true) {
    AAFWorkerProtocol::Request request = AAFWorkerProtocol::Request::importRequest(
        project.file.string(), project.work.string(), project.media.string());
    if (!extract) request.operation = AAFWorkerProtocol::Request::Operation::inspect;
    return OMFReader::process(request);
}

TEST(OMFMapping, AStandardProjectMapsTheSameInEveryContainerForm) {
    struct Form {
        OMFByteOrder container;
        int major;
        OMFByteOrder header;
    };
    std::vector<Form> forms;
    for (auto order : {OMFByteOrder::little, OMFByteOrder::big})
        for (int major : {1, 2}) forms.push_back({order, major, order});
    // A big-endian container whose header declares little-endian values.
    forms.push_back({OMFByteOrder::big, 2, OMFByteOrder::little});
    for (const auto& form : forms) {
        {
            const int major = form.major;
            const OMFByteOrder order = form.header;
            SCOPED_TRACE(std::to_string(major) + (form.container == OMFByteOrder::big ? " big" : " little") +
                         (order == OMFByteOrder::big ? " big values" : " little values"));
            Project project;
            writeStandardProject(project, form.container, major, form.header);
            const auto result = processProject(project);
            const AAFTimeline& timeline = result.timeline;

            ASSERT_EQ(timeline.tracks.size(), 1u);
            const auto& track = timeline.tracks[0];
            EXPECT_EQ(track.id, "omf-track-" + std::to_string(project.slotDialog));
            EXPECT_EQ(track.index, 1);
            EXPECT_EQ(track.name, "Dialog");
            // A and B play both channels of their source: one event per channel each.
            ASSERT_EQ(timeline.events.size(), 5u);
            const auto& a = timeline.events[0];
            const auto& aRight = timeline.events[1];
            const auto& b = timeline.events[2];
            const auto& c = timeline.events[4];
            EXPECT_EQ(a.id, "omf-event-" + std::to_string(project.clipA) + "-0");
            EXPECT_EQ(aRight.id, "omf-event-" + std::to_string(project.clipA) + "-1");
            EXPECT_EQ(c.id, "omf-event-" + std::to_string(project.clipC) + "-4");
            const AAFClipEvent::NativeChannelGroup pairOfA{"omf-group-" + std::to_string(project.clipA) + "-0", 0, 2};
            EXPECT_EQ(a.nativeChannelGroup, pairOfA);
            EXPECT_EQ(aRight.nativeChannelGroup, (AAFClipEvent::NativeChannelGroup{pairOfA.id, 1, 2}));
            EXPECT_EQ(a.sourceChannel, 0);
            EXPECT_EQ(aRight.sourceChannel, 1);
            EXPECT_EQ(a.channelRole, AAFChannelRole::left);
            EXPECT_EQ(aRight.channelRole, AAFChannelRole::right);
            EXPECT_EQ(aRight.timelineStart, a.timelineStart);
            EXPECT_EQ(aRight.duration, a.duration);
            EXPECT_EQ(aRight.fadeOut, a.fadeOut);
            EXPECT_EQ(aRight.sourceStartSample, a.sourceStartSample);
            EXPECT_EQ(timeline.events[3].nativeChannelGroup->id, "omf-group-" + std::to_string(project.clipB) + "-2");
            EXPECT_FALSE(c.nativeChannelGroup);
            expectUsable(timeline);
            // The dissolve overlaps A and B by 0.4 s, each fading linearly.
            EXPECT_EQ(a.timelineStart, AAFRational(0));
            EXPECT_EQ(a.duration, AAFRational(4));
            ASSERT_TRUE(a.fadeOut);
            EXPECT_EQ(a.fadeOut->duration, AAFRational(2, 5));
            EXPECT_EQ(a.fadeOut->curve, AAFAutomationInterpolation::linear());
            EXPECT_EQ(b.timelineStart, AAFRational(18, 5));
            EXPECT_EQ(b.duration, AAFRational(2));
            ASSERT_TRUE(b.fadeIn);
            EXPECT_EQ(b.fadeIn->duration, AAFRational(2, 5));
            // After 0.8 s of filler.
            EXPECT_EQ(c.timelineStart, AAFRational(32, 5));
            ASSERT_TRUE(c.fadeIn);
            EXPECT_EQ(c.fadeIn->curve, AAFAutomationInterpolation::power());
            EXPECT_EQ(c.fadeIn->duration, AAFRational(1, 5));
            // 48 units at 25/s, the master's origin 24000 and start 96000 at 48 kHz: 1.92 + 0.5 + 2 s.
            EXPECT_EQ(a.sourceStartSample, 212160);
            EXPECT_EQ(b.sourceStartSample, 120000);
            EXPECT_EQ(a.clipName, "A");
            EXPECT_EQ(c.channelRole, AAFChannelRole::mono);
            EXPECT_EQ(c.sourceChannel, 0);

            ASSERT_EQ(timeline.essences.size(), 2u);
            const auto& embedded = timeline.essences[0];
            EXPECT_EQ(embedded.id, "omf-essence-00000001-0000002A-000000FF");
            EXPECT_TRUE(embedded.embedded);
            EXPECT_EQ(embedded.channelCount, 2);
            EXPECT_EQ(embedded.codec, "PCM");
            ASSERT_TRUE(embedded.fileURL);
            EXPECT_EQ(embedded.fileURL->filename(), "Dialog 3-00000001-0000002A-000000FF.wav");
            EXPECT_EQ(embedded.fileURL->parent_path(), project.work / "essences");
            EXPECT_EQ(fs::file_size(*embedded.fileURL), omftest::waveFile(48000, 2, 480).size());
            const auto& external = timeline.essences[1];
            EXPECT_EQ(external.fileURL, project.media / "roomtone.wav");
            EXPECT_EQ(external.sampleRate, AAFRational(44100));
            EXPECT_FALSE(external.embedded);

            EXPECT_EQ(timeline.clock.editRate, AAFRational(25));
            ASSERT_TRUE(timeline.explicitProgramStart);
            EXPECT_EQ(timeline.explicitProgramStart->hours, 1);
            EXPECT_EQ(timeline.explicitProgramStart->minutes, 0);
            EXPECT_EQ(timeline.compositionLength, AAFRational(4) + AAFRational(2) - AAFRational(2, 5) + AAFRational(4, 5) + AAFRational(1));
            EXPECT_EQ(result.diagnostics.at(0), std::string("OMF2/Bento ") + std::to_string(major) + ".0, " +
                                                    (order == OMFByteOrder::big ? "big" : "little") + "-endian");
            EXPECT_NE(std::find(result.diagnostics.begin(), result.diagnostics.end(), "Resolved 5 event(s) to 2 audio essence(s)"),
                      result.diagnostics.end());
            EXPECT_TRUE(timeline.unsupportedFeatures.empty());
        }
    }
}

TEST(OMFMapping, MultichannelSourcesForeignChannelsAndDefaultFadesAreCarriedOrReported) {
    TempDir dir;
    OMFBuilder omf;
    const UID six{6, 6, 6}, pairWithChannel{3, 3, 3};
    omf.sourceMob(six, "Six", 48000, omftest::waveFile(48000, 6, 10));
    // Physical track 3 of a two-channel file: a channel the file does not have.
    omf.sourceMob(pairWithChannel, "Pair", 48000, omftest::waveFile(48000, 2, 10), {}, 3);
    const std::uint32_t sixClip = omf.clip(10, six);
    const std::uint32_t foreign = omf.clip(10, pairWithChannel);
    const std::uint32_t slot = omf.slot(omf.sequence({sixClip, foreign}), 25, 1);
    const std::uint32_t mob = omf.composition("C", compositionID, {slot});
    omf.length(mob, "OMFI:CMOB:DefFadeLength", 2);
    omftest::writeBytes(dir / "multi.omf", omf.build());
    const auto timeline = processFile(dir, "multi.omf").timeline;
    ASSERT_EQ(timeline.events.size(), 7u);
    for (std::int64_t channel = 0; channel < 6; ++channel) {
        const auto& event = timeline.events[static_cast<std::size_t>(channel)];
        EXPECT_EQ(event.nativeChannelGroup, (AAFClipEvent::NativeChannelGroup{"omf-group-" + std::to_string(sixClip) + "-0", channel, 6}));
        EXPECT_EQ(event.sourceChannel, channel);
        EXPECT_EQ(event.channelRole, AAFChannelRole::unknown);
    }
    const auto& whole = timeline.events[6];
    EXPECT_FALSE(whole.sourceChannel);
    EXPECT_FALSE(whole.nativeChannelGroup);
    const std::string clipPath = "CMOB[" + std::to_string(mob) + "]/slot[" + std::to_string(slot) + "]/SCLP[" + std::to_string(foreign) + "]";
    const auto* feature = featureAt(timeline, clipPath);
    ASSERT_TRUE(feature);
    EXPECT_EQ(feature->description, "the clip names source channel 3 of a source with 2 channel(s); it plays the whole source");
    const auto* defaultFade = featureAt(timeline, "CMOB[" + std::to_string(mob) + "]");
    ASSERT_TRUE(defaultFade);
    EXPECT_EQ(defaultFade->description,
              "the composition's default audio fade of 2 edit unit(s) is not applied to clips without fades of their own");
    expectUsable(timeline);
}

TEST(OMFMapping, InspectionExtractsNothingAndStillProbesTheEmbeddedHeader) {
    Project project;
    writeStandardProject(project, OMFByteOrder::little, 2);
    const auto result = processProject(project, false);
    EXPECT_FALSE(fs::exists(project.work / "essences"));
    EXPECT_FALSE(result.timeline.essences[0].fileURL);
    EXPECT_EQ(result.timeline.essences[0].channelCount, 2);
}

TEST(OMFMapping, ACutTransitionTrimsBothNeighboursAndIsReportedOnce) {
    TempDir dir;
    OMFBuilder omf;
    omf.sourceMob(embeddedID, "S", 48000, omftest::waveFile(48000, 1, 10));
    const std::uint32_t a = omf.clip(100, embeddedID);
    const std::uint32_t cut = omf.transition(10, false, 4);
    const std::uint32_t b = omf.clip(50, embeddedID);
    const std::uint32_t sequence = omf.sequence({a, cut, b});
    const std::uint32_t slot = omf.slot(sequence, 25, 1);
    const std::uint32_t mob = omf.composition("C", compositionID, {slot});
    omftest::writeBytes(dir / "cut.omf", omf.build());
    auto timeline = processFile(dir, "cut.omf")
                        .timeline;
    ASSERT_EQ(timeline.events.size(), 2u);
    EXPECT_EQ(timeline.events[0].duration, AAFRational(94, 25));
    EXPECT_EQ(timeline.events[1].timelineStart, AAFRational(94, 25));
    EXPECT_EQ(timeline.events[1].duration, AAFRational(46, 25));
    EXPECT_EQ(timeline.events[1].sourceStartSample, 7680);  // the 4-unit trim at 48 kHz
    const std::string path = "CMOB[" + std::to_string(mob) + "]/slot[" + std::to_string(slot) + "]/SEQU[" +
                             std::to_string(sequence) + "]/TRAN[" + std::to_string(cut) + "]";
    ASSERT_TRUE(featureAt(timeline, path));
    EXPECT_EQ(countDescriptions(timeline, "OMF Transition treated as a cut at its edit point; the transition effect itself is not reproduced"), 1u);
}

TEST(OMFMapping, GainAndPanEffectsBecomeClipGainAndTrackPan) {
    TempDir dir;
    OMFBuilder omf;
    omf.sourceMob(embeddedID, "S", 48000, omftest::waveFile(48000, 1, 10));
    const std::uint32_t clip = omf.clip(50, embeddedID);
    auto gain = [&](std::uint32_t input) {
        return omf.effect("omfi:effect:MonoAudioGain", 50,
                          {omf.effectSlot(-1, input), omf.effectSlot(1, omf.constant(1, 2))});
    };
    const std::uint32_t panned = omf.effect("omfi:effect:MonoAudioPan", 50,
                                            {omf.effectSlot(-1, gain(gain(clip))), omf.effectSlot(1, omf.constant(0, 1))});
    const std::uint32_t other = omf.effect("omfi:effect:Reverb", 50, {omf.effectSlot(-1, omf.clip(50, embeddedID))});
    const std::uint32_t slot = omf.slot(omf.sequence({panned, other}), 25, 1, omf.trackDescription(1, "Music_R"));
    omf.composition("C", compositionID, {slot});
    omftest::writeBytes(dir / "fx.omf", omf.build());
    auto timeline = processFile(dir, "fx.omf")
                        .timeline;
    ASSERT_EQ(timeline.events.size(), 1u);
    EXPECT_EQ(timeline.events[0].fixedClipGain, 0.25);
    // Panned hard left: the pan wins over the name's right.
    EXPECT_EQ(timeline.tracks[0].fixedPan, 0.0);
    EXPECT_EQ(timeline.events[0].channelRole, AAFChannelRole::left);
    EXPECT_EQ(countDescriptions(timeline, "OMF effect omfi:effect:Reverb is not rendered by TarvelloOMFReader"), 1u);
}

TEST(OMFMapping, ScopeReferencesReachTheirSlots) {
    TempDir dir;
    OMFBuilder omf;
    omf.sourceMob(embeddedID, "S", 48000, omftest::waveFile(48000, 1, 10));
    const std::uint32_t first = omf.clip(30, embeddedID, 1, 0, "first");
    auto reference = [&](std::int32_t scope, std::int32_t slot) {
        const std::uint32_t r = omf.object("SREF");
        omf.i32(r, "OMFI:SREF:RelativeScope", scope);
        omf.i32(r, "OMFI:SREF:RelativeSlot", slot);
        omf.i64(r, "OMFI:CPNT:Length", 30);
        return r;
    };
    const std::uint32_t nested = omf.object("NEST");
    omf.refs(nested, "OMFI:NEST:Slots", {first, omf.filler(30), omf.sequence({reference(0, 2), reference(0, 5)})});
    const std::uint32_t slot = omf.slot(nested, 25, 1);
    omf.composition("C", compositionID, {slot});
    omftest::writeBytes(dir / "scope.omf", omf.build());
    auto timeline = processFile(dir, "scope.omf")
                        .timeline;
    ASSERT_EQ(timeline.events.size(), 1u);
    EXPECT_EQ(timeline.events[0].clipName, "first");
    EXPECT_EQ(countDescriptions(timeline, "ScopeReference target slot -3 does not exist"), 1u);
}

TEST(OMFMappingHostile, CyclesDepthSharedSegmentsAndNamesStayContained) {
    // Source mobs that refer to one another.
    {
        TempDir dir;
        OMFBuilder omf;
        omf.masterMob(masterID, {9, 9, 9}, 48000);
        omf.masterMob({9, 9, 9}, masterID, 48000);
        omf.sourceMob(embeddedID, "S", 48000, omftest::waveFile(48000, 1, 10));
        const std::uint32_t slot = omf.slot(omf.sequence({omf.clip(10, masterID), omf.clip(10, embeddedID)}), 25, 1);
        omf.composition("C", compositionID, {slot});
        omftest::writeBytes(dir / "cycle.omf", omf.build());
        auto timeline = processFile(dir, "cycle.omf")
                            .timeline;
        EXPECT_EQ(timeline.events.size(), 1u);
        EXPECT_EQ(countDescriptions(timeline, "source reference cycle/depth limit"), 1u);
    }
    // 60 selectors deep: the walk stops at its depth limit.
    {
        TempDir dir;
        OMFBuilder omf;
        omf.sourceMob(embeddedID, "S", 48000, omftest::waveFile(48000, 1, 10));
        std::uint32_t inner = omf.clip(10, embeddedID);
        for (int i = 0; i < 60; ++i) {
            const std::uint32_t selector = omf.object("SLCT");
            omf.ref(selector, "OMFI:SLCT:Selected", inner);
            omf.i64(selector, "OMFI:CPNT:Length", 10);
            inner = selector;
        }
        const std::uint32_t slot = omf.slot(omf.sequence({omf.clip(10, embeddedID), inner}), 25, 1);
        omf.composition("C", compositionID, {slot});
        omftest::writeBytes(dir / "deep.omf", omf.build());
        auto timeline = processFile(dir, "deep.omf")
                            .timeline;
        EXPECT_EQ(timeline.events.size(), 1u);
        EXPECT_EQ(countDescriptions(timeline, "composition nesting exceeds depth limit"), 1u);
    }
    // Sequences that name one shared sequence twice, level after level.
    {
        TempDir dir;
        OMFBuilder omf;
        omf.sourceMob(embeddedID, "S", 48000, omftest::waveFile(48000, 1, 10));
        std::uint32_t shared = omf.sequence({omf.clip(1, embeddedID)});
        for (int level = 0; level < 22; ++level) shared = omf.sequence({shared, shared});
        const std::uint32_t slot = omf.slot(shared, 25, 1);
        omf.composition("C", compositionID, {slot});
        omftest::writeBytes(dir / "shared.omf", omf.build());
        OMFDocument document(dir / "shared.omf");
        Mapper mapper(document, dir / "shared.omf", dir / "work", std::nullopt, false);
        mapper.visitLimit = 20000;
        try {
            mapper.makeTimeline({});
            ADD_FAILURE() << "no error";
        } catch (const OMFIOError& error) {
            EXPECT_STREQ(error.what(), "Unsupported OMF/Bento feature: composition too large");
        }
    }
    // Names that look like paths extract inside the work folder.
    for (const std::string& name : std::vector<std::string>{"../../escape", "/etc/passwd", "a/../../b", std::string("nul\0name", 8)}) {
        SCOPED_TRACE(name);
        TempDir dir;
        OMFBuilder omf;
        const std::uint32_t source = omf.sourceMob(embeddedID, "", 48000, omftest::waveFile(48000, 1, 10));
        // UTF-16 keeps an inner NUL; a C string would stop there.
        Bytes wide;
        for (char c : name) wide.insert(wide.end(), {static_cast<std::uint8_t>(c), 0});
        omf.bento().add(source, "OMFI:MOBJ:Name", wide);
        const std::uint32_t slot = omf.slot(omf.sequence({omf.clip(10, embeddedID)}), 25, 1);
        omf.composition("C", compositionID, {slot});
        omftest::writeBytes(dir / "names.omf", omf.build());
        auto timeline = processFile(dir, "names.omf")
                            .timeline;
        ASSERT_TRUE(timeline.essences.at(0).fileURL);
        EXPECT_EQ(timeline.essences[0].fileURL->parent_path(), dir / "work" / "essences");
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) files += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 2u);  // the project and the one extracted file
    }
}

TEST(OMFMapping, ProgramClockFromTimecode) {
    struct Case {
        std::int64_t fps;
        bool drop;
        std::int64_t start;
        std::int32_t rateNumerator, rateDenominator;
        std::int64_t hours, minutes, seconds, frames;
        AAFRational exact;
    };
    const Case cases[] = {
        {30, true, 107892, 30000, 1001, 1, 0, 0, 0, AAFRational(30000, 1001)},
        {30, true, 17982, 30000, 1001, 0, 10, 0, 0, AAFRational(30000, 1001)},
        {30, true, 1800, 30000, 1001, 0, 1, 0, 2, AAFRational(30000, 1001)},
        {24, false, 0, 24000, 1001, 0, 0, 0, 0, AAFRational(24000, 1001)},
        {24, false, 24, 25, 1, 0, 0, 1, 0, AAFRational(24)},
        {25, false, 2160000, 25, 1, 0, 0, 0, 0, AAFRational(25)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " " + std::to_string(c.start));
        TempDir dir;
        OMFBuilder omf;
        const std::uint32_t timecodeSlot = omf.slot(omf.timecode(c.fps, c.drop, c.start), c.rateNumerator, c.rateDenominator);
        const std::uint32_t mob = omf.composition("C", compositionID, {timecodeSlot});
        omftest::writeBytes(dir / "tc.omf", omf.build());
        OMFDocument document(dir / "tc.omf");
        Mapper mapper(document, dir / "tc.omf", dir / "work", std::nullopt, false);
        auto clock = mapper.programClock(mob);
        ASSERT_TRUE(clock.programStart);
        EXPECT_EQ(clock.programStart->hours, c.hours);
        EXPECT_EQ(clock.programStart->minutes, c.minutes);
        EXPECT_EQ(clock.programStart->seconds, c.seconds);
        EXPECT_EQ(clock.programStart->frames, c.frames);
        EXPECT_EQ(clock.clock.timecodeRate.exactRate, c.exact);
        EXPECT_EQ(clock.clock.editRate, AAFRational(c.rateNumerator, c.rateDenominator));
    }
    TempDir dir;
    OMFBuilder omf;
    const std::uint32_t mob = omf.composition("C", compositionID, {omf.slot(omf.timecode(25, true, 0), 25, 1)});
    omftest::writeBytes(dir / "df25.omf", omf.build());
    OMFDocument document(dir / "df25.omf");
    Mapper mapper(document, dir / "df25.omf", dir / "work", std::nullopt, false);
    EXPECT_THROW(mapper.programClock(mob), OMFIOError);
}

TEST(OMFMapping, TheFirstTopLevelCompositionWinsAndTheOthersAreNamed) {
    TempDir dir;
    OMFBuilder omf;
    omf.sourceMob(embeddedID, "S", 48000, omftest::waveFile(48000, 1, 10));
    const std::uint32_t inner = omf.composition("Inner", {7, 7, 7}, {omf.slot(omf.sequence({omf.clip(10, embeddedID)}), 25, 1)});
    const std::uint32_t a = omf.composition("A", {5, 5, 5}, {omf.slot(omf.sequence({omf.clip(10, embeddedID), omf.clip(10, {7, 7, 7})}), 25, 1)});
    omf.composition("B", {6, 6, 6}, {omf.slot(omf.sequence({omf.clip(10, embeddedID)}), 25, 1)});
    (void)inner;
    omftest::writeBytes(dir / "two.omf", omf.build());
    auto result = processFile(dir, "two.omf");
    EXPECT_EQ(result.diagnostics.at(1), "Composition Mob object " + std::to_string(a) + " selected");
    const auto* loss = featureAt(result.timeline, "CMOB[" + std::to_string(a) + "]");
    ASSERT_TRUE(loss);
    EXPECT_EQ(loss->description, "file contains 2 compositions; only the first was imported");
    ASSERT_TRUE(loss->lossNotice);
    EXPECT_EQ(loss->lossNotice->kind, AAFImportLossNotice::Kind::ignoredComposition);
    EXPECT_EQ(loss->lossNotice->subject, "B");
}

}  // namespace
}  // namespace tarvello
