#include <gtest/gtest.h>

#include <algorithm>

#include "OMFBuilder.h"
#include "TarvelloOMFHelper/Mapping/OMFMapper.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using omftest::Bytes;
using omftest::OMFBuilder;
using omftest::UID;
using testing::TempDir;

constexpr UID takeID{0xA, 0xB, 0xC};

TEST(OMFSafeName, StemsKeepLettersDigitsAndAFewMarksWithinTheirLength) {
    EXPECT_EQ(Mapper::safeName("Dialog 3"), "Dialog 3");
    EXPECT_EQ(Mapper::safeName("???"), "___");
    EXPECT_EQ(Mapper::safeName(""), "OMF");
    EXPECT_EQ(Mapper::safeName(std::string(200, 'a')), std::string(120, 'a'));
    std::string umlauts;
    for (int i = 0; i < 100; ++i) umlauts += "\u00E4";
    EXPECT_EQ(Mapper::safeName(umlauts).size(), 120u);  // 60 two-byte letters
    EXPECT_EQ(Mapper::safeName("a\u0308"), "\u00E4");   // composed first
    EXPECT_EQ(Mapper::safeName("x/y:z"), "x_y_z");
}

// A source mob of one track at 48 kHz whose WAVE descriptor names its file
// through a DOS locator; optionally with a header in the descriptor's summary.
void externalSource(OMFBuilder& omf, const std::string& dosPath, const Bytes& summary = {},
                    std::optional<std::pair<int, int>> storedRate = std::pair{48000, 1}) {
    const std::uint32_t descriptor = omf.object("WAVD");
    if (storedRate) omf.rational(descriptor, "OMFI:MDFL:SampleRate", storedRate->first, storedRate->second);
    if (!summary.empty()) omf.bento().add(descriptor, "OMFI:WAVD:Summary", summary);
    const std::uint32_t locator = omf.object("DOSL");
    omf.text(locator, "OMFI:DOSL:PathName", dosPath);
    omf.refs(descriptor, "OMFI:MDES:Locator", {locator});
    const std::uint32_t mob = omf.object("SMOB");
    omf.uid(mob, "OMFI:MOBJ:MobID", takeID);
    omf.ref(mob, "OMFI:SMOB:MediaDescription", descriptor);
    omf.refs(mob, "OMFI:MOBJ:Slots", {omf.slot(omf.sequence({}), 48000, 1, omf.trackDescription(1))});
}

AAFWorkerProtocol::Result importWith(const TempDir& dir, OMFBuilder& omf, int clips, const std::optional<fs::path>& search) {
    std::vector<std::uint32_t> components;
    for (int i = 0; i < clips; ++i) components.push_back(omf.clip(10, takeID));
    omf.composition("C", {1, 1, 1}, {omf.slot(omf.sequence(components), 25, 1)});
    omftest::writeBytes(dir / "p.omf", omf.build());
    return OMFReader::process(AAFWorkerProtocol::Request::importRequest(
        (dir / "p.omf").string(), (dir / "work").string(),
        search ? std::optional<std::string>(search->string()) : std::nullopt));
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(OMFExternalMedia, TheSearchFolderFindsAUniqueFileByItsLowerCasedName) {
    const std::string dosPath = "C:\\Audio\\Take1.WAV";
    TempDir dir;
    omftest::writeBytes(dir / "media" / "sub" / "take1.wav", omftest::waveFile(44100, 2, 10));
    omftest::writeBytes(dir / "media" / ".hidden" / "take1.wav", omftest::waveFile(44100, 2, 10));
    OMFBuilder found;
    externalSource(found, dosPath);
    auto result = importWith(dir, found, 2, dir / "media");
    const auto& essence = result.timeline.essences.at(0);
    EXPECT_EQ(essence.fileURL, dir / "media" / "sub" / "take1.wav");
    EXPECT_EQ(essence.originalPath, dosPath);
    EXPECT_EQ(essence.sampleRate, AAFRational(44100));
    EXPECT_EQ(result.timeline.essences.size(), 1u);  // two clips, one source
    EXPECT_TRUE(hasLine(result.diagnostics, "media index built: 1 audio file(s)"));

    // A second file of that name: neither is taken.
    omftest::writeBytes(dir / "media" / "other" / "Take1.wav", omftest::waveFile(44100, 2, 10));
    OMFBuilder twice;
    externalSource(twice, dosPath);
    fs::remove(dir / "p.omf");
    auto ambiguous = importWith(dir, twice, 2, dir / "media");
    EXPECT_FALSE(ambiguous.timeline.essences.at(0).fileURL);
    EXPECT_EQ(ambiguous.timeline.essences[0].originalPath, dosPath);
    EXPECT_EQ(std::count(ambiguous.diagnostics.begin(), ambiguous.diagnostics.end(), "external essence not located: " + dosPath), 1);
}

TEST(OMFExternalMedia, NamedPathsAreTakenOnlyBesideTheProjectOrInTheMediaFolder) {
    TempDir dir;
    const fs::path project = dir / "project";
    const fs::path media = dir / "media";
    const fs::path elsewhere = dir / "elsewhere" / "take.wav";
    omftest::writeBytes(elsewhere, omftest::waveFile(44100, 1, 10));
    fs::create_directories(media);
    fs::create_symlink(elsewhere, media / "linked.wav");
    auto run = [&](const std::string& path) {
        OMFBuilder omf;
        externalSource(omf, path);
        omf.composition("C", {1, 1, 1}, {omf.slot(omf.sequence({omf.clip(10, takeID)}), 25, 1)});
        omftest::writeBytes(project / "p.omf", omf.build());
        return OMFReader::process(AAFWorkerProtocol::Request::importRequest((project / "p.omf").string(),
                                                                            (dir / "work").string(), media.string()));
    };
    // A system file, a file outside both folders, a link out of the media folder: none is taken.
    for (const std::string& path : {std::string("/proc/self/status"), elsewhere.string(), (media / "linked.wav").string()}) {
        SCOPED_TRACE(path);
        fs::remove_all(dir / "work");
        auto result = run(path);
        EXPECT_FALSE(result.timeline.essences.at(0).fileURL);
        EXPECT_EQ(result.timeline.essences[0].originalPath, path);
        EXPECT_TRUE(hasLine(result.diagnostics, "external essence not located: " + path));
    }
    // The same name beside the project is found, whatever its letter case.
    omftest::writeBytes(project / "TAKE.WAV", omftest::waveFile(44100, 1, 10));
    fs::remove_all(dir / "work");
    EXPECT_EQ(run(elsewhere.string()).timeline.essences.at(0).fileURL, project / "TAKE.WAV");
    // A named path inside the media folder is taken as it stands.
    omftest::writeBytes(media / "sub" / "take.wav", omftest::waveFile(48000, 2, 10));
    fs::remove_all(dir / "work");
    auto inMedia = run((media / "sub" / "take.wav").string());
    EXPECT_EQ(inMedia.timeline.essences.at(0).fileURL, media / "sub" / "take.wav");
    EXPECT_FALSE(hasLine(inMedia.diagnostics, "media index built: 1 audio file(s)"));
}

TEST(OMFExternalMedia, EmbeddedMediaOfAnotherClassIsReportedAndLookedForOutside) {
    TempDir dir;
    OMFBuilder omf;
    externalSource(omf, "C:\\Audio\\take.wav");
    const std::uint32_t data = omf.object("TIFF");
    omf.uid(data, "OMFI:MDAT:MobID", takeID);
    auto result = importWith(dir, omf, 1, std::nullopt);
    const auto& features = result.timeline.unsupportedFeatures;
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0].description, "embedded media of class TIFF is not read; its audio is looked for outside the project");
    EXPECT_FALSE(result.timeline.essences.at(0).embedded);
    EXPECT_TRUE(hasLine(result.diagnostics, "external essence not located: C:\\Audio\\take.wav"));
}

TEST(OMFExternalMedia, EveryPublishedLocatorKindRecordsItsPath) {
    // OMF 2.0 named the Windows locator's path FullPathName, 2.1 PathName.
    struct Case {
        const char* locatorClass;
        const char* property;
    };
    const Case cases[] = {{"DOSL", "OMFI:DOSL:PathName"}, {"UNXL", "OMFI:UNXL:PathName"}, {"WINL", "OMFI:WINL:PathName"},
                          {"WINL", "OMFI:WINL:FullPathName"}, {"NETL", "OMFI:NETL:URLString"}, {"TXTL", "OMFI:TXTL:Name"},
                          {"MACL", "OMFI:MACL:FileName"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        TempDir dir;
        OMFBuilder omf;
        const std::uint32_t descriptor = omf.object("WAVD");
        omf.rational(descriptor, "OMFI:MDFL:SampleRate", 48000, 1);
        const std::uint32_t locator = omf.object(c.locatorClass);
        omf.text(locator, c.property, "take 7.wav");
        omf.refs(descriptor, "OMFI:MDES:Locator", {locator});
        const std::uint32_t mob = omf.object("SMOB");
        omf.uid(mob, "OMFI:MOBJ:MobID", takeID);
        omf.ref(mob, "OMFI:SMOB:MediaDescription", descriptor);
        omf.refs(mob, "OMFI:MOBJ:Slots", {omf.slot(omf.sequence({}), 48000, 1, omf.trackDescription(1))});
        auto result = importWith(dir, omf, 1, std::nullopt);
        EXPECT_EQ(result.timeline.essences.at(0).originalPath, "take 7.wav");
    }
}

TEST(OMFExternalMedia, RatesComeFromTheFileTheSummaryTheDescriptorOrTheDefault) {
    struct Case {
        const char* name;
        Bytes summary;
        std::optional<std::pair<int, int>> storedRate;
        std::optional<AAFRational> rate;  // none: the run fails
        std::int64_t channels;
    };
    const Case cases[] = {
        {"summary header", omftest::waveFile(44100, 2, 0), std::pair{48000, 1}, AAFRational(44100), 2},
        {"descriptor rate", {}, std::pair{96000, 1}, AAFRational(96000), 1},
        {"no rate at all", {}, std::nullopt, AAFRational(48000), 1},
        {"a stored rate of zero", {}, std::pair{0, 1}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        OMFBuilder omf;
        externalSource(omf, "D:\\missing.wav", c.summary, c.storedRate);
        if (!c.rate) {
            try {
                importWith(dir, omf, 1, std::nullopt);
                ADD_FAILURE() << "no error";
            } catch (const OMFIOError& error) {
                EXPECT_STREQ(error.what(), "Malformed OMF/Bento file: nonpositive essence sample rate");
            }
            continue;
        }
        // Without a rate a descriptor is not digital audio by its class alone; WAVD is.
        auto result = importWith(dir, omf, 1, std::nullopt);
        EXPECT_EQ(result.timeline.essences.at(0).sampleRate, *c.rate);
        EXPECT_EQ(result.timeline.essences[0].channelCount, c.channels);
    }
}

TEST(OMFFadesAndDissolves, FadeTypesAndDissolveLevelsDecideWhatIsKept) {
    TempDir dir;
    OMFBuilder omf;
    auto clipWithFade = [&](std::int64_t length, std::optional<std::int32_t> type) {
        const std::uint32_t clip = omf.clip(100, takeID);
        omf.i64(clip, "OMFI:SCLP:FadeInLength", length);
        if (type) omf.i16(clip, "OMFI:SCLP:FadeInType", *type);
        return clip;
    };
    const std::uint32_t linear = clipWithFade(48, std::nullopt);
    const std::uint32_t none = clipWithFade(48, 0);
    const std::uint32_t odd = clipWithFade(48, 7);
    const std::uint32_t negative = clipWithFade(-5, 7);
    auto point = [&](int tn, int td, int vn, int vd) {
        const std::uint32_t p = omf.object("CTLP");
        omf.rational(p, "OMFI:CTLP:Time", tn, td);
        omf.rational(p, "OMFI:CTLP:Value", vn, vd);
        return p;
    };
    auto dissolve = [&](std::vector<std::uint32_t> points, std::int32_t interpolation) {
        const std::uint32_t level = omf.object("VVAL");
        omf.i16(level, "OMFI:VVAL:Interpolation", interpolation);
        omf.refs(level, "OMFI:VVAL:PointList", points);
        const std::uint32_t transition = omf.object("TRAN");
        omf.i64(transition, "OMFI:CPNT:Length", 10);
        omf.ref(transition, "OMFI:TRAN:Effect",
                omf.effect("omfi:effect:SIMPLEMONOAUDIODISSOLVE", 10, {omf.effectSlot(-3, level)}));
        return transition;
    };
    const std::uint32_t ramp = dissolve({point(0, 1, 0, 1), point(1, 2, 2, 4), point(1, 1, 1, 1)}, 2);
    const std::uint32_t bent = dissolve({point(0, 1, 0, 1), point(1, 2, 1, 4), point(1, 1, 1, 1)}, 2);
    const std::uint32_t stepped = dissolve({point(0, 1, 0, 1), point(1, 1, 1, 1)}, 1);
    const std::uint32_t single = dissolve({point(0, 1, 0, 1)}, 2);
    const std::uint32_t bare = omf.transition(10, true);
    omf.composition("C", {1, 1, 1}, {});
    omftest::writeBytes(dir / "f.omf", omf.build());
    OMFDocument document(dir / "f.omf");
    Mapper mapper(document, dir / "f.omf", dir / "work", std::nullopt, false);
    const AAFRational rate(48000);
    auto in = AAFFade::Direction::fadeIn;
    ASSERT_TRUE(mapper.fade(linear, in, rate));
    EXPECT_EQ(mapper.fade(linear, in, rate)->duration, AAFRational(1, 1000));
    EXPECT_EQ(mapper.fade(linear, in, rate)->curve, AAFAutomationInterpolation::linear());
    EXPECT_FALSE(mapper.fade(none, in, rate));
    EXPECT_EQ(mapper.diagnostics.back(), "OMF FadeType 0 (None) at SCLP[" + std::to_string(none) + "]: no fade");
    EXPECT_FALSE(mapper.fade(negative, in, rate));
    EXPECT_TRUE(mapper.unsupported.empty());
    EXPECT_EQ(mapper.fade(odd, in, rate)->curve, AAFAutomationInterpolation::unsupported("OMF FadeType 7"));
    ASSERT_EQ(mapper.unsupported.size(), 1u);
    EXPECT_EQ(mapper.unsupported[0].objectPath, "SCLP[" + std::to_string(odd) + "]/FadeIn");

    const AAFRational tenUnits = AAFRational(10) / AAFRational(25);
    EXPECT_EQ(mapper.simpleLinearDissolveDuration(ramp, AAFRational(25)), tenUnits);
    EXPECT_EQ(mapper.simpleLinearDissolveDuration(bare, AAFRational(25)), tenUnits);
    for (std::uint32_t refused : {bent, stepped, single})
        EXPECT_FALSE(mapper.simpleLinearDissolveDuration(refused, AAFRational(25))) << refused;
}

TEST(OMFTracks, EditRatesPansAndNamesDecideTracksAndRoles) {
    TempDir dir;
    OMFBuilder omf;
    omf.sourceMob(takeID, "S", 48000, omftest::waveFile(48000, 1, 10));
    auto pannedClip = [&](std::optional<int> panNumerator) {
        const std::uint32_t clip = omf.clip(10, takeID);
        if (!panNumerator) return clip;
        return omf.effect("omfi:effect:MonoAudioPan", 10,
                          {omf.effectSlot(-1, clip), omf.effectSlot(1, omf.constant(*panNumerator, 2))});
    };
    auto track = [&](const std::string& name, std::vector<std::optional<int>> pans, int rate = 25) {
        std::vector<std::uint32_t> clips;
        for (auto pan : pans) clips.push_back(pannedClip(pan));
        return omf.slot(omf.sequence(clips), rate, 1, omf.trackDescription(1, name));
    };
    const std::uint32_t left = track("Music.L", {std::nullopt});
    const std::uint32_t right = track("music_r", {std::nullopt});
    const std::uint32_t plain = track("MusicL", {std::nullopt});
    const std::uint32_t centred = track("Pads_L", {1, 1});
    const std::uint32_t mixed = track("Mixed", {1, std::nullopt});
    const std::uint32_t noRate = track("Dialog", {std::nullopt}, 0);
    const std::uint32_t picture = omf.object("FILL");
    omf.ref(picture, "OMFI:CPNT:DataKind", omf.picture());
    const std::uint32_t pictureNoRate = omf.slot(picture, 0, 1);
    const std::uint32_t mob = omf.composition("C", {1, 1, 1}, {left, right, plain, centred, mixed, noRate, pictureNoRate});
    omftest::writeBytes(dir / "t.omf", omf.build());
    auto timeline = OMFReader::process(AAFWorkerProtocol::Request::importRequest((dir / "t.omf").string(),
                                                                                 (dir / "work").string(), std::nullopt))
                        .timeline;
    auto roleOf = [&](std::uint32_t slot) {
        const std::string id = "omf-track-" + std::to_string(slot);
        for (const auto& event : timeline.events) {
            if (event.trackID == id) return event.channelRole;
        }
        return AAFChannelRole::unknown;
    };
    EXPECT_EQ(roleOf(left), AAFChannelRole::left);
    EXPECT_EQ(roleOf(right), AAFChannelRole::right);
    EXPECT_EQ(roleOf(plain), AAFChannelRole::mono);
    EXPECT_EQ(roleOf(centred), AAFChannelRole::left);  // a fixed pan of 0.5 leaves the name's role
    EXPECT_EQ(timeline.tracks.at(3).fixedPan, 0.5);
    EXPECT_FALSE(timeline.tracks.at(4).fixedPan);
    const std::string mixedPath = "CMOB[" + std::to_string(mob) + "]/slot[" + std::to_string(mixed) + "]";
    const std::string noRatePath = "CMOB[" + std::to_string(mob) + "]/slot[" + std::to_string(noRate) + "]";
    std::vector<std::string> descriptions;
    for (const auto& feature : timeline.unsupportedFeatures) {
        if (feature.objectPath == mixedPath || feature.objectPath == noRatePath) descriptions.push_back(feature.description);
        EXPECT_NE(feature.objectPath, "CMOB[" + std::to_string(mob) + "]/slot[" + std::to_string(pictureNoRate) + "]");
    }
    EXPECT_EQ(descriptions, (std::vector<std::string>{"per-clip pan values differ on one track and cannot be expressed as a track pan",
                                                      "whole audio track \u201CDialog\u201D dropped: the slot carries no usable edit rate"}));
    EXPECT_EQ(timeline.tracks.size(), 5u);
}

}  // namespace
}  // namespace tarvello
