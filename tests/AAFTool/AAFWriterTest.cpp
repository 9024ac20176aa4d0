#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <map>
#include <set>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "OutsideTools/AAFStore/AAFObjectWriter.h"
#include "OutsideTools/AAFStore/AAFWriterModel.h"
#include "OutsideTools/AAFStore/CompoundFile.h"
#include "Tarvello/AAF/Export/AAFExportReadLimits.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileURL.h"
#include "Tarvello/AAF/Export/AAFExportComparison.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "AAFWriterRequest.h"
#include "support/AAFPeers.h"
#include "support/AAFSamples.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/ToolInput.h"

namespace tarvello {
namespace aafwriter {

namespace fs = std::filesystem;
using Doc = AAFExportDocument;
using R = AAFExportRational;
using Curve = AAFExportCurve;
using Client = AAFExportWorkerClient;

fs::path writerTool() { return Bundle::toolPath("tarvello-aaf-writer"); }

class AAFWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // The leak check at exit starts a process of its own, which the reader's sandbox refuses.
        environment_.set("ASAN_OPTIONS", "detect_leaks=0");
        fs::create_directories(work_);
        fs::create_directories(dir_ / "media");
    }

    static Doc::Media recorded(const std::string& id, const fs::path& path, int rate, int channels, std::int64_t frames) {
        return testing::recordedMedia(id, path, rate, channels, frames);
    }

    Doc::Media media(const std::string& id, int rate, int channels, std::int64_t frames) {
        const fs::path path = dir_ / "media" / (id + ".wav");
        testing::writePCMWav(path, rate, channels, 24, testing::rampSamples(frames, channels, 24));
        return recorded(id, path, rate, channels, frames);
    }

    std::string request(const Doc& plan, const std::string& digest = "") { return testing::writerRequest(plan, work_, digest); }

    testing::ToolOutcome write(const Doc& plan) { return testing::runWithInput(writerTool(), request(plan)); }

    AAFWorkerProtocol::Result readBack() {
        fs::create_directories(dir_ / "readback");
        return Client().verifyExport(work_ / "output.aaf", dir_ / "readback", 120, 64 << 20, nullptr, {});
    }

    ScopedEnvironment environment_;
    testing::TempDir dir_;
    fs::path work_ = dir_ / "work";
};

Doc::Fade fade(std::int64_t length, Curve::Interpolation kind, bool reversed) {
    return {length, kind, {{{0, 1}, {0, 1}}, {{1, 3}, {1, 2}}, {{1, 1}, {1, 1}}}, reversed};
}

// Mono, stereo and paired clips, fades with reversed points, gain and pan
// automation, markers, drop-frame timecode; 44.1, 48 and 96 kHz media.
Doc planOf(std::vector<Doc::Media> media, bool external) {
    Doc d;
    d.projectID = "7F2C1E84-3B6D-4C8A-9E21-5D0B7A4F9C13";
    d.title = "Reel / 1";
    std::vector<std::int64_t> rates;
    for (const auto& m : media) rates.push_back(m.sampleRate);
    d.editRate = AAFExportCoordinates(rates, {AAFRational(1, 25)}).editRate;
    const std::int64_t E = d.editRate;
    d.length = 2 * E;
    d.timecode = {R{30000, 1001}, 30, 107892, 60, true};
    d.producer = Doc::Producer::current();
    if (external) {
        d.mediaFolder = "Reel 1 Media";
        for (auto& m : media) m.copyName = m.id + " copy.wav";
    }
    auto clip = [&](const std::string& id, const std::string& mediaID, std::int64_t start, std::int64_t length) {
        return testing::planClip(id, mediaID, start, length, 0);
    };
    Doc::Track dialog{"t1", "Dialog", {}, R{1, 1}, std::nullopt, R{1, 2}, std::nullopt,
                      AAFClipEvent::ExportTrackNameOrigin{1, "DX 1", "Dialog", AAFStemRole::voice}};
    Doc::Clip pair = clip("pair", "left", 0, E / 2);
    pair.name = "Line 7";
    pair.sourceStart = E / 100;
    pair.right = Doc::Clip::ChannelSource{"right", E / 100, std::nullopt, {"event-pair-r"}};
    pair.fadeOut = fade(E / 50, Curve::Interpolation::linear, true);
    Doc::Clip stereo = clip("stereo", "stereo", E / 2, E / 2);
    stereo.gain = R{1, 2};
    stereo.automation = Curve(Curve::Interpolation::linear, {{{0, 1}, {1, 1}}, {{1, 2}, {1, 4}}, {{1, 1}, {1, 1}}});
    stereo.fadeIn = fade(E / 100, Curve::Interpolation::power, false);
    dialog.clips = {pair, stereo};
    Doc::Track effects{"t2", "Effects", {}, R{3, 4},
                       Curve(Curve::Interpolation::linear, {{{0, 1}, {1, 1}}, {{1, 1}, {1, 2}}}), std::nullopt,
                       Curve(Curve::Interpolation::constant, {{{0, 1}, {0, 1}}, {{1, 2}, {1, 1}}}),
                       AAFClipEvent::ExportTrackNameOrigin{1, "FX 2", "Effects", AAFStemRole::other}};
    Doc::Clip mono = clip("mono", "stereo", E / 4, E / 4);
    mono.sourceChannel = 1;
    mono.muted = true;
    Doc::Clip other = clip("other", "other", E, E / 2);
    other.sourceStart = E / 10;
    other.fadeIn = fade(E / 100, Curve::Interpolation::constant, false);
    // Either curve shape that only interpolation definitions carry.
    other.automation = Curve(external ? Curve::Interpolation::logarithmic : Curve::Interpolation::power,
                             {{{0, 1}, {1, 1}}, {{1, 1}, {1, 8}}});
    effects.clips = {mono, other};
    d.tracks = {dialog, effects};
    d.markers = std::vector<Doc::Marker>{{E / 4, 0, "Door", "slam", std::vector<std::uint16_t>{65535, 0, 0}},
                                         {E, E / 10, std::nullopt, "room tone", std::nullopt}};
    d.media = std::move(media);
    return d;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(AAFWriter, WrittenPlansReadBackExactlyWhatTheyAsked) {
    struct Case {
        const char* name;
        bool external;
        int rates[4];
    };
    for (const Case& c : {Case{"embedded at 48 kHz", false, {48000, 48000, 48000, 48000}},
                          Case{"external at 44.1, 48 and 96 kHz", true, {44100, 44100, 48000, 96000}}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work_);
        fs::remove_all(dir_ / "readback");
        fs::create_directories(work_);
        const Doc plan = planOf({media("left", c.rates[0], 1, 60000), media("right", c.rates[1], 1, 60000),
                                 media("stereo", c.rates[2], 2, 96000), media("other", c.rates[3], 1, 192000)},
                                c.external);
        const auto run = write(plan);
        ASSERT_EQ(run.status, 0) << run.output << run.errors;
        const auto result = nlohmann::json::parse(run.output);
        EXPECT_EQ(result["status"], "written_not_verified");
        EXPECT_EQ(result["writtenClipCount"], 4);
        // The plan's check counts at least the directory entries the writer makes.
        EXPECT_GE(AAFExportReadLimits::directoryEntriesOf(plan), CompoundFile(work_ / "output.aaf").entries().size());
        // Standard error holds progress lines only, their fractions never falling.
        double last = 0;
        for (const auto& line : lines(run.errors)) {
            const auto progress = nlohmann::json::parse(line);
            EXPECT_EQ(progress["type"], "progress");
            EXPECT_GE(progress["fraction"].get<double>(), last);
            last = progress["fraction"].get<double>();
        }

        const auto back = readBack();
        ASSERT_TRUE(back.embeddedMediaSHA256);
        const auto summary = AAFExportVerification::compare(
            plan, back.timeline, AAFExportVerification::digestsByEssence(back.timeline, *back.embeddedMediaSHA256));
        EXPECT_EQ(summary, (AAFExportVerification::Summary{2, 4, 6, 5, 4}));

        // One real difference is found too: another digest for one essence.
        auto digests = AAFExportVerification::digestsByEssence(back.timeline, *back.embeddedMediaSHA256);
        digests.begin()->second = std::string(64, '0');
        EXPECT_THROW(AAFExportVerification::compare(plan, back.timeline, digests), AAFExportVerification::Failure);

        // The container is one that other readers list.
        const fs::path output = work_ / "output.aaf";
        const auto ole = testing::runTool({"/usr/bin/python3", "-c",
                                           "import olefile,sys\no=olefile.OleFileIO(sys.argv[1])\nprint(len(o.listdir()))",
                                           output.string()});
        EXPECT_EQ(ole.exitCode, 0) << ole.output;
        EXPECT_EQ(testing::runTool({"/usr/bin/gsf", "list", output.string()}).exitCode, 0);
        EXPECT_EQ(testing::runTool({"/usr/bin/olecfinfo", output.string()}).exitCode, 0);
        // mediainfo names only files of 512-byte sectors AAF (not the picture
        // editor's either); the signature is checked against that editor's file.
        if (c.external) {
            for (const auto& m : plan.media) {
                const fs::path copy = work_ / *plan.mediaFolder / *m.copyName;
                const auto sum = testing::runTool({"/usr/bin/sha256sum", copy.string()});
                EXPECT_EQ(sum.output.substr(0, 64), m.version.sha256) << copy;
                const auto copyInfo = testing::runTool({"/usr/bin/mediainfo", "--Inform=Audio;%SamplingRate% %Channels%", copy.string()});
                EXPECT_EQ(copyInfo.output.substr(0, copyInfo.output.find('\n')),
                          std::to_string(m.sampleRate) + " " + std::to_string(m.channels));
            }
        } else {
            EXPECT_FALSE(fs::exists(work_ / "Reel 1 Media"));
        }
        // Nothing but the output and its media folder beside the plan.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(work_)) names.insert(entry.path().filename().string());
        std::set<std::string> expected{"plan.json", "output.aaf"};
        if (c.external) expected.insert("Reel 1 Media");
        EXPECT_EQ(names, expected);
    }
}

// The longest texts a property holds, in UTF-16 units with their terminator,
// read back whole: a marker's comment and a track's name beyond the basic plane.
TEST_F(AAFWriter, TheLongestTextsReadBackWhole) {
    Doc plan = planOf({media("left", 48000, 1, 60000), media("right", 48000, 1, 60000), media("stereo", 48000, 2, 96000),
                       media("other", 48000, 1, 192000)},
                      false);
    (*plan.markers)[1].comment = std::string(32766, 'c');
    std::string name;
    for (int i = 0; i < 16383; ++i) name += "\xF0\x9F\x8E\xAC";
    plan.tracks[0].name = name;
    const auto run = write(plan);
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const auto back = readBack();
    ASSERT_TRUE(back.timeline.markers);
    ASSERT_EQ(back.timeline.markers->size(), 2u);
    EXPECT_EQ((*back.timeline.markers)[1].comment, std::string(32766, 'c'));
    ASSERT_FALSE(back.timeline.tracks.empty());
    EXPECT_EQ(back.timeline.tracks[0].name, name);
}

// Hundreds of named markers: their private values pass what one property
// holds and go in several pieces, each whole for pyaaf2, joined when read back.
TEST_F(AAFWriter, MarkersPastOnePropertysSizeReadBackWhole) {
    Doc plan = planOf({media("left", 48000, 1, 60000), media("right", 48000, 1, 60000), media("stereo", 48000, 2, 96000),
                       media("other", 48000, 1, 192000)},
                      false);
    std::vector<Doc::Marker> markers;
    for (std::uint16_t i = 0; i < 700; ++i)
        markers.push_back({plan.editRate * i / 10, 0,
                           "Cue " + std::to_string(i) + " \xF0\x9F\x8E\xAC " + std::string(80, static_cast<char>('a' + i % 26)),
                           std::nullopt, std::vector<std::uint16_t>{i, 0, 65535}});
    plan.markers = markers;
    ASSERT_GT(AAFExportReadLimits::markerValues(markers).dump().size(), AAFExportReadLimits::propertyBytes);
    const auto run = write(plan);
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const auto back = readBack();
    ASSERT_TRUE(back.timeline.markers);
    ASSERT_EQ(back.timeline.markers->size(), markers.size());
    for (std::size_t i = 0; i < markers.size(); ++i) {
        EXPECT_EQ((*back.timeline.markers)[i].name, markers[i].name) << i;
        EXPECT_EQ((*back.timeline.markers)[i].color, markers[i].color) << i;
    }
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    const auto peer = testing::runWithPyAAF2(
        *pyaaf2,
        "import sys, json, aaf2\n"
        "with aaf2.open(sys.argv[1], 'r') as f:\n"
        "    mob = next(f.content.toplevel())\n"
        "    pieces = [c['Value'].value for c in mob['UserComments'] if c['Name'].value == 'TarvelloExportMarkers']\n"
        "    print(len(pieces) > 1, len(json.loads(''.join(pieces))))\n",
        {(work_ / "output.aaf").string()});
    ASSERT_EQ(peer.exitCode, 0) << peer.output;
    EXPECT_EQ(peer.output, "True 700\n");
}

// A value one byte past what a property's 16-bit size holds is refused, not
// written with a size that wraps and shifts the object's other values.
TEST(AAFObjectWriterBound, AValuePastSixtyFourKiBIsRefused) {
    CompoundFileWriter file;
    AAFObjectWriter writer(file);
    auto root = writer.rootObject();
    EXPECT_NO_THROW(writer.setData(*root, 0x7000, std::string(0xFFFF, 'x')));
    EXPECT_THROW(writer.setData(*root, 0x7001, std::string(0x10000, 'x')), std::length_error);
}

// A 5.1 and two 7.1 clips, each on one track: read back, each channel has the
// role its master track names, with no word of an unknown channel order; a
// file whose WAVE mask lays left and right of centre last keeps them there.
TEST_F(AAFWriter, MultichannelClipsReadBackWithTheirChannelsRoles) {
    // WAVE_FORMAT_EXTENSIBLE, 8 channels of 16 bits, mask 0xFF: L R C LFE BL BR FLC FRC.
    const fs::path centre = dir_ / "media" / "centre.wav";
    {
        auto le = [](std::string& out, std::uint32_t v, int width) {
            for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        const std::uint32_t frames = 9600, block = 16, data = frames * block;
        std::string wav = "RIFF";
        le(wav, 4 + 48 + 8 + data, 4);
        wav += "WAVEfmt ";
        le(wav, 40, 4);
        for (auto [value, width] : {std::pair{0xFFFEu, 2}, {8u, 2}, {48000u, 4}, {48000u * block, 4}, {block, 2}, {16u, 2},
                                    {22u, 2}, {16u, 2}, {0xFFu, 4}})
            le(wav, value, width);
        wav += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
        wav += "data";
        le(wav, data, 4);
        wav += std::string(data, '\0');
        testing::writeText(centre, wav);
    }
    Doc plan = planOf({media("surround", 48000, 6, 9600), media("wide", 48000, 8, 9600), recorded("centre", centre, 48000, 8, 9600)},
                      false);
    const std::int64_t E = plan.editRate;
    auto track = [&](const char* id, const char* name, const char* mediaID) {
        return Doc::Track{id, name, {testing::planClip(id, mediaID, 0, E / 5, 0)}, R{1, 1}, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt};
    };
    plan.tracks = {track("t1", "Bed", "surround"), track("t2", "Wide", "wide"), track("t3", "Centre", "centre")};
    plan.markers.reset();
    const auto run = write(plan);
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const auto back = readBack();
    using Role = AAFChannelRole;
    std::map<std::string, std::vector<Role>> roles;
    for (const auto& event : back.timeline.events) {
        roles[event.trackID].push_back(event.channelRole);
        ASSERT_TRUE(event.nativeChannelGroup);
    }
    EXPECT_EQ(roles["aaf-track-1"], (std::vector<Role>{Role::left, Role::right, Role::center, Role::lfe, Role::leftSurround,
                                                        Role::rightSurround}));
    EXPECT_EQ(roles["aaf-track-2"], (std::vector<Role>{Role::left, Role::right, Role::center, Role::lfe, Role::leftSurround,
                                                        Role::rightSurround, Role::leftSurround, Role::rightSurround}));
    EXPECT_EQ(roles["aaf-track-3"], (std::vector<Role>{Role::left, Role::right, Role::center, Role::lfe, Role::leftSurround,
                                                        Role::rightSurround, Role::left, Role::right}));
    for (const auto& feature : back.timeline.unsupportedFeatures) EXPECT_NE(feature.id, "channel-order") << feature.description;
}

TEST_F(AAFWriter, RefusalsCarryTheirCodesAndLeaveNothingBehind) {
    const Doc good = planOf({media("left", 48000, 1, 60000), media("right", 48000, 1, 60000),
                             media("stereo", 48000, 2, 96000), media("other", 48000, 1, 192000)},
                            true);
    testing::writeText(dir_ / "media" / "text.wav", std::string(4096, 'x'));
    Doc::Media surround = media("surround", 48000, 6, 9600);
    surround.copyName = "surround copy.wav";
    // The second track as `count` copies of `model`, one after the other.
    auto manyClips = [](Doc& d, const Doc::Clip& model, std::int64_t count) {
        Doc::Track& track = d.tracks[1];
        track.clips.clear();
        for (std::int64_t i = 0; i < count; ++i) {
            Doc::Clip c = model;
            c.id = "c" + std::to_string(i);
            c.sourceEventIDs = {c.id};
            c.start = i * 200;
            c.length = 100;
            c.sourceStart = 0;
            track.clips.push_back(c);
        }
        d.length = d.timecode.length = count * 200;
    };
    struct Case {
        const char* code;
        std::function<void(Doc&)> mutate;
        std::string digest;
        std::string detail = {};  // where given, the refusal's own words
    };
    const Case cases[] = {
        {"plan_digest_mismatch", [](Doc&) {}, std::string(64, 'a')},
        {"media_format_unsupported", [&](Doc& d) { d.media[3].path = (dir_ / "media" / "text.wav").string(); }, ""},
        {"media_format_mismatch", [](Doc& d) { d.media[2].channels = 1; }, ""},
        {"media_unavailable", [&](Doc& d) { d.media[0].path = (dir_ / "media" / "gone.wav").string(); }, ""},
        {"media_changed", [](Doc& d) { d.media[1].version.sha256 = std::string(64, 'b'); }, ""},
        {"plan_invalid", [](Doc& d) { d.media[0].copyName = "../escape.wav"; }, ""},
        {"plan_overlapping_clips", [](Doc& d) { d.tracks[0].clips[1].start = 1; }, ""},
        {"plan_invalid", [](Doc& d) { d.tracks[1].clips[1].sourceStart = d.editRate * 4; }, ""},
        {"plan_schema_unsupported", [](Doc& d) { d.schemaVersion = 2; }, ""},
        // Longer than the reader takes (2^52 edit units); the plan's frames are the file's.
        {"plan_too_long", [](Doc& d) { d.length = std::numeric_limits<std::int64_t>::max(); }, ""},
        {"plan_too_long", [](Doc& d) { d.length = (std::int64_t{1} << 52) + 1; }, ""},
        {"media_format_mismatch", [](Doc& d) { d.media[3].frames += 1; }, ""},
        {"media_format_mismatch", [](Doc& d) { d.media[3].frames -= 1; }, ""},
        // What our reader would refuse of the written file is refused before it is written.
        {"limit_curve", [](Doc& d) {
             std::vector<Curve::Point> points;
             for (std::int32_t i = 0; i <= 100000; ++i) points.push_back({AAFExportRational::make(i, 100000), {1, 2}});
             d.tracks[1].clips[1].automation = Curve(Curve::Interpolation::linear, points);
         }, ""},
        {"limit_curve_order", [](Doc& d) {
             d.tracks[1].clips[1].automation = Curve(Curve::Interpolation::linear, {{{1, 2}, {1, 1}}, {{1, 4}, {1, 1}}, {{1, 1}, {1, 1}}});
         }, ""},
        {"limit_fade", [](Doc& d) { d.tracks[0].clips[1].fadeIn->length = -1; }, ""},
        // A negative fade-out where the next clip crosses into it is the clip's own fault, not its neighbour's.
        {"limit_fade", [](Doc& d) {
             auto& clips = d.tracks[0].clips;
             clips[0].fadeOut->length = -d.editRate / 100;
             clips[1].start -= d.editRate / 100;
         }, "", "pair: a fade of negative length"},
        {"limit_text", [](Doc& d) { (*d.markers)[0].name = std::string(70000, 'n'); }, ""},
        // A property's size is 16 bits: texts are bounded in UTF-16 units, their terminator included,
        // and the refusal names what holds them.
        {"limit_text", [](Doc& d) { (*d.markers)[1].comment = std::string(40000, 'c'); }, "",
         "marker 2: a marker's comment has 40000 UTF-16 units, at most 32766 are written"},
        {"limit_text", [](Doc& d) {
             std::string name;
             for (int i = 0; i < 16384; ++i) name += "\xF0\x9F\x8E\xAC";  // two units each
             d.tracks[0].name = name;
         }, "", "t1: a track's name has 32768 UTF-16 units, at most 32766 are written"},
        {"limit_text", [](Doc& d) { d.title = std::string("Reel\0One", 8); }, ""},
        // Each name is short; together, in the composition's one list of names, they are not.
        {"limit_text", [](Doc& d) {
             d.markers->assign(10000, Doc::Marker{0, 0, std::string(1024, 'm'), std::nullopt, std::nullopt});
         }, ""},
        // A long-form session's count of 5.1 clips, each with fades and a gain curve.
        {"limit_objects", [&](Doc& d) {
             d.media.push_back(surround);
             Doc::Clip model = d.tracks[1].clips[1];
             model.mediaID = "surround";
             model.fadeIn = model.fadeOut = fade(10, Curve::Interpolation::linear, false);
             manyClips(d, model, 45000);
         }, ""},
        // 5.1 clips under level lines, few enough for the readers, too many for the verification's reading back.
        {"limit_objects", [&](Doc& d) {
             d.media.push_back(surround);
             Doc::Clip model = d.tracks[1].clips[1];
             model.mediaID = "surround";
             std::vector<Curve::Point> line;
             for (int p = 0; p < 100; ++p) line.push_back({R::make(p, 99), R::make(p % 7 + 1, 8)});
             model.automation = Curve(Curve::Interpolation::linear, line);
             model.fadeIn.reset();
             manyClips(d, model, 5000);
             EXPECT_LT(AAFExportReadLimits::directoryEntriesOf(d), AAFExportReadLimits::directoryEntries);
         }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        fs::remove_all(work_);
        fs::create_directories(work_);
        Doc plan = good;
        c.mutate(plan);
        const auto run = testing::runWithInput(writerTool(), request(plan, c.digest));
        EXPECT_EQ(run.status, 2);
        const auto result = nlohmann::json::parse(run.output);
        EXPECT_EQ(result["status"], "failed");
        EXPECT_EQ(result["code"], c.code) << result.dump();
        if (!c.detail.empty()) { EXPECT_EQ(result["privateDiagnostics"]["text"], c.detail); }
        EXPECT_FALSE(fs::exists(work_ / "output.aaf"));
        EXPECT_FALSE(fs::exists(work_ / "Reel 1 Media"));
        EXPECT_FALSE(fs::exists(dir_ / "escape.wav"));
        for (const auto& line : lines(run.errors)) EXPECT_EQ(nlohmann::json::parse(line)["type"], "progress");
    }
    // Embedded media must still be the files the plan recorded.
    fs::remove_all(work_);
    fs::create_directories(work_);
    Doc embedded = good;
    embedded.mediaFolder.reset();
    for (auto& m : embedded.media) m.copyName.reset();
    embedded.media[2].version.fileState.modifiedSeconds -= 1;
    const auto changed = testing::runWithInput(writerTool(), request(embedded));
    EXPECT_EQ(changed.status, 2);
    EXPECT_EQ(nlohmann::json::parse(changed.output)["code"], "media_changed");
    EXPECT_FALSE(fs::exists(work_ / "output.aaf"));

    // An existing output is never replaced.
    fs::remove_all(work_);
    fs::create_directories(work_);
    testing::writeText(work_ / "output.aaf", "mine");
    const auto run = testing::runWithInput(writerTool(), request(good));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(nlohmann::json::parse(run.output)["code"], "io_failure");
    EXPECT_EQ(readFile(work_ / "output.aaf"), "mine");
}

// What a stored file holds, read through the project's own store.
struct Stored {
    explicit Stored(const fs::path& path) : file(path), store(file) {}
    std::set<std::uint16_t> pids(AAFObjectStore::Object object) const {
        std::set<std::uint16_t> out;
        for (const auto& p : store.properties(object)) out.insert(p.pid);
        return out;
    }
    AAFObjectStore::Object at(std::initializer_list<std::uint16_t> path) const {
        AAFObjectStore::Object object = store.root();
        for (std::uint16_t pid : path) object = store.strongReference(object, pid).value();
        return object;
    }
    std::vector<AAFObjectStore::Object> objects() const {
        std::vector<AAFObjectStore::Object> out;
        for (std::uint32_t id = 0; id < file.entries().size(); ++id)
            if ((file.entry(id).type == CompoundFile::EntryType::storage || id == 0) && file.child(id, u"properties"))
                out.push_back(id);
        return out;
    }
    std::vector<AAFObjectStore::Object> mobsOf(std::uint8_t cls) const {
        std::vector<AAFObjectStore::Object> out;
        for (auto mob : store.strongReferences(at({0x0002, AAFModel::Pid::headerContent}), AAFModel::Pid::contentMobs))
            if (store.classOf(mob) == AAFModel::classID(cls)) out.push_back(mob);
        return out;
    }
    // Each class definition's parent and own property ids.
    std::map<std::string, std::pair<std::string, std::set<std::uint16_t>>> classes() const {
        std::map<std::string, std::pair<std::string, std::set<std::uint16_t>>> out;
        for (const auto& [key, definition] : store.strongReferenceSet(at({0x0001}), AAFModel::Pid::metaClassDefinitions)) {
            auto& entry = out[key];
            entry.first = store.weakReferenceKey(definition, AAFModel::Pid::metaParentClass).value_or("");
            for (const auto& [k, property] : store.strongReferenceSet(definition, AAFWriterModel::Pid::metaProperties))
                entry.second.insert(static_cast<std::uint16_t>(store.integer(property, 0x000D).value()));
        }
        return out;
    }
    // Each property id's type, over every class.
    std::map<std::uint16_t, std::string> propertyTypes() const {
        std::map<std::uint16_t, std::string> out;
        for (const auto& [key, definition] : store.strongReferenceSet(at({0x0001}), AAFModel::Pid::metaClassDefinitions))
            for (const auto& [k, property] : store.strongReferenceSet(definition, AAFWriterModel::Pid::metaProperties)) {
                const auto type = store.auid(property, AAFWriterModel::Pid::propertyType).value();
                out[static_cast<std::uint16_t>(store.integer(property, 0x000D).value())] = std::string(type.begin(), type.end());
            }
        return out;
    }
    // The stored size of a type of fixed size; none for any other.
    std::optional<std::size_t> typeSize(const std::string& type) const {
        if (types_.empty())
            for (const auto& [key, definition] : store.strongReferenceSet(at({0x0001}), AAFWriterModel::Pid::metaTypeDefinitions))
                types_.emplace(key, definition);
        const auto found = types_.find(type);
        if (found == types_.end()) return std::nullopt;
        const auto definition = found->second;
        const std::uint8_t kind = store.classOf(definition)[4];
        auto referenced = [&](std::uint16_t pid) { return typeSize(store.weakReferenceKey(definition, pid).value()); };
        switch (kind) {
        case 0x04: return static_cast<std::size_t>(store.integer(definition, 0x000F).value());
        case 0x07: return referenced(0x0014);
        case 0x0E: return referenced(0x001E);
        case 0x20: return 16;
        case 0x08: {
            auto element = referenced(0x0017);
            if (!element) return std::nullopt;
            return *element * static_cast<std::size_t>(store.integer(definition, 0x0018).value());
        }
        case 0x0D: {
            const auto* members = store.property(definition, 0x001C);
            std::u16string name;
            for (std::size_t i = 0; i + 3 < members->value.size(); i += 2)
                name += static_cast<char16_t>(static_cast<std::uint8_t>(members->value[i]) | (static_cast<std::uint8_t>(members->value[i + 1]) << 8));
            const std::string index = file.read(*file.child(definition, name + u" index"), 1 << 16);
            std::size_t size = 0;
            for (std::size_t at = 9; at + 16 <= index.size(); at += 16) {
                auto member = typeSize(index.substr(at, 16));
                if (!member) return std::nullopt;
                size += *member;
            }
            return size;
        }
        default: return std::nullopt;
        }
    }
    // How a value of the type is stored: a reference, a collection of them, a stream or data.
    std::uint16_t storedForm(const std::string& type) const {
        typeSize(type);
        const auto found = types_.find(type);
        if (found == types_.end()) return AAFStoredForm::data;
        const auto definition = found->second;
        auto kindOf = [&](const std::string& key) -> int {
            const auto element = types_.find(key);
            return element == types_.end() ? -1 : store.classOf(element->second)[4];
        };
        switch (store.classOf(definition)[4]) {
        case 0x05: return AAFStoredForm::strongReference;
        case 0x06: return AAFStoredForm::weakReference;
        case 0x0C: return AAFStoredForm::dataStream;
        case 0x09:
        case 0x0A: {
            const bool set = store.classOf(definition)[4] == 0x0A;
            const int element = kindOf(store.weakReferenceKey(definition, set ? 0x001A : 0x0019).value());
            if (element == 0x05) return set ? AAFStoredForm::strongReferenceSet : AAFStoredForm::strongReferenceVector;
            if (element == 0x06) return set ? AAFStoredForm::weakReferenceSet : AAFStoredForm::weakReferenceVector;
            return AAFStoredForm::data;
        }
        default: return AAFStoredForm::data;
        }
    }
    CompoundFile file;
    AAFObjectStore store;
    mutable std::map<std::string, AAFObjectStore::Object> types_;
};

std::string keyOf(const AAFAUID& id) { return std::string(id.begin(), id.end()); }

// The keys of the collection at a referenced-properties path.
std::set<std::string> keysAt(const Stored& s, const std::vector<std::uint16_t>& path) {
    AAFObjectStore::Object object = s.store.root();
    for (std::size_t i = 0; i + 1 < path.size(); ++i) object = s.store.strongReference(object, path[i]).value();
    std::set<std::string> keys;
    for (const auto& [key, element] : s.store.strongReferenceSet(object, path.back())) keys.insert(key);
    return keys;
}

TEST_F(AAFWriter, FilesHoldWhatTheFilesOfOtherApplicationsHold) {
    const auto samples = testing::aafSamplesFolder();
    if (!samples) GTEST_SKIP() << "the AAF files of other applications are not beside the checkout";
    for (bool external : {true, false}) {
        SCOPED_TRACE(external ? "external media" : "embedded media");
        fs::remove_all(work_);
        fs::create_directories(work_);
        const Doc plan = planOf({media("left", 48000, 1, 60000), media("right", 48000, 1, 60000),
                                 media("stereo", 48000, 2, 96000), media("other", 48000, 1, 192000)},
                                external);
        ASSERT_EQ(write(plan).status, 0);
        const Stored ours(work_ / "output.aaf");
        const Stored audio(*samples / "aaf" / "PT_WAV_External.aaf"), picture(*samples / "aaf" / "MC_Audio_Levels.aaf");
        EXPECT_EQ(ours.file.entry(0).clsid, audio.file.entry(0).clsid);
        // The signature of the container goes with its sector size, as in the picture editor's file.
        ASSERT_EQ(ours.file.majorVersion(), picture.file.majorVersion());
        EXPECT_EQ(ours.file.headerCLSID(), picture.file.headerCLSID());

        // Every property both samples give these objects, ours have too.
        auto common = [](const std::set<std::uint16_t>& a, const std::set<std::uint16_t>& b) {
            std::set<std::uint16_t> out;
            for (auto pid : a)
                if (b.contains(pid) && pid < 0x8000) out.insert(pid);
            return out;
        };
        auto expectHolds = [&](const char* what, const std::set<std::uint16_t>& have, const std::set<std::uint16_t>& need) {
            for (auto pid : need) EXPECT_TRUE(have.contains(pid)) << what << " lacks property " << std::hex << pid;
        };
        const auto header = [](const Stored& s) { return s.at({0x0002}); };
        const auto identification = [](const Stored& s) {
            return s.store.strongReferences(s.at({0x0002}), AAFModel::Pid::headerIdentifications).at(0);
        };
        expectHolds("the header", ours.pids(header(ours)), common(audio.pids(header(audio)), picture.pids(header(picture))));
        expectHolds("the identification", ours.pids(identification(ours)),
                    common(audio.pids(identification(audio)), picture.pids(identification(picture))));
        expectHolds("the meta-dictionary", ours.pids(ours.at({0x0001})),
                    common(audio.pids(audio.at({0x0001})), picture.pids(picture.at({0x0001}))));
        for (std::uint8_t cls : {AAFModel::Class::compositionMob, AAFModel::Class::masterMob, AAFModel::Class::sourceMob}) {
            ASSERT_FALSE(ours.mobsOf(cls).empty());
            const auto need = common(audio.pids(audio.mobsOf(cls).at(0)), picture.pids(picture.mobsOf(cls).at(0)));
            for (auto mob : ours.mobsOf(cls)) expectHolds(ours.file.pathOf(mob).c_str(), ours.pids(mob), need);
        }
        // A file's descriptor holds what the workstation's external WAVE descriptor holds (less its locator when embedded).
        const auto descriptorOf = [](const Stored& s, AAFObjectStore::Object mob) {
            return s.store.strongReference(mob, AAFModel::Pid::sourceMobDescriptor);
        };
        std::set<std::uint16_t> wave;
        for (auto mob : audio.mobsOf(AAFModel::Class::sourceMob))
            if (auto d = descriptorOf(audio, mob); d && audio.store.classOf(*d) == AAFModel::classID(AAFModel::Class::wavDescriptor))
                wave = common(audio.pids(*d), audio.pids(*d));
        ASSERT_FALSE(wave.empty());
        if (!external) wave.erase(AAFModel::Pid::descriptorLocator);
        for (auto mob : ours.mobsOf(AAFModel::Class::sourceMob))
            expectHolds(ours.file.pathOf(mob).c_str(), ours.pids(descriptorOf(ours, mob).value()), wave);

        // Every object's class is defined, every property by its class or an
        // ancestor, as the samples define them; the applications' own
        // properties (local ids from 0x8000) each file numbers itself.
        const auto defined = ours.classes(), sampleDefined = audio.classes();
        const auto standardOf = [](const std::set<std::uint16_t>& pids) {
            std::set<std::uint16_t> standard;
            for (auto pid : pids)
                if (pid < 0x8000) standard.insert(pid);
            return standard;
        };
        for (const auto& [id, definition] : defined)
            if (auto sample = sampleDefined.find(id); sample != sampleDefined.end()) {
                EXPECT_EQ(standardOf(definition.second), standardOf(sample->second.second))
                    << ours.file.pathOf(0) << " class " << aafAUIDText(*(AAFAUID*)id.data());
            }
        for (auto object : ours.objects()) {
            if (object == 0) continue;
            const AAFAUID& cls = ours.store.classOf(object);
            std::set<std::uint16_t> allowed;
            for (std::string at = keyOf(cls); defined.contains(at); at = defined.at(at).first) {
                allowed.insert(defined.at(at).second.begin(), defined.at(at).second.end());
                if (defined.at(at).first == at) break;
            }
            ASSERT_FALSE(allowed.empty()) << ours.file.pathOf(object) << " has a class without definition";
            for (auto pid : ours.pids(object))
                EXPECT_TRUE(allowed.contains(pid)) << ours.file.pathOf(object) << " carries property " << std::hex << pid
                                                   << " that its class does not define";
        }

        // Every value of a type of fixed size has that size.
        const auto typeOf = ours.propertyTypes();
        std::size_t sized = 0;
        for (auto object : ours.objects())
            for (const auto& p : ours.store.properties(object)) {
                if (!typeOf.contains(p.pid)) continue;
                EXPECT_EQ(p.form, ours.storedForm(typeOf.at(p.pid))) << ours.file.pathOf(object) << " property " << std::hex << p.pid;
                if (p.form != AAFStoredForm::data) continue;
                if (auto size = ours.typeSize(typeOf.at(p.pid))) {
                    ++sized;
                    EXPECT_EQ(p.value.size(), *size) << ours.file.pathOf(object) << " property " << std::hex << p.pid;
                }
            }
        EXPECT_GT(sized, 100u);

        // Every weak reference resolves through the referenced properties.
        const auto table = ours.file.child(0, u"referenced properties");
        ASSERT_TRUE(table);
        const std::string bytes = ours.file.read(*table, 1 << 16);
        ASSERT_GE(bytes.size(), 7u);
        std::vector<std::vector<std::uint16_t>> paths(1);
        for (std::size_t at = 7; at + 1 < bytes.size(); at += 2) {
            const auto pid = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) | (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
            if (pid) paths.back().push_back(pid);
            else paths.emplace_back();
        }
        paths.pop_back();
        EXPECT_EQ(paths.size(), static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[1]) | (static_cast<std::uint8_t>(bytes[2]) << 8)));
        std::size_t references = 0;
        for (auto object : ours.objects())
            for (const auto& p : ours.store.properties(object)) {
                std::vector<std::string> keys;
                std::size_t tag = 0;
                if (p.form == AAFStoredForm::weakReference) {
                    tag = static_cast<std::uint8_t>(p.value[0]) | (static_cast<std::uint8_t>(p.value[1]) << 8);
                    keys.push_back(p.value.substr(5));
                } else if (p.form == AAFStoredForm::weakReferenceVector || p.form == AAFStoredForm::weakReferenceSet) {
                    std::u16string name;
                    for (std::size_t i = 0; i + 3 < p.value.size(); i += 2) name += static_cast<char16_t>(static_cast<std::uint8_t>(p.value[i]) | (static_cast<std::uint8_t>(p.value[i + 1]) << 8));
                    const std::string index = ours.file.read(*ours.file.child(object, name + u" index"), 1 << 20);
                    tag = static_cast<std::uint8_t>(index[4]) | (static_cast<std::uint8_t>(index[5]) << 8);
                    const std::size_t size = static_cast<std::uint8_t>(index[8]);
                    for (std::size_t at = 9; at + size <= index.size(); at += size) keys.push_back(index.substr(at, size));
                } else {
                    continue;
                }
                ASSERT_LT(tag, paths.size()) << ours.file.pathOf(object);
                const auto targets = keysAt(ours, paths[tag]);
                for (const auto& key : keys) {
                    ++references;
                    EXPECT_TRUE(targets.contains(key)) << ours.file.pathOf(object) << " property " << std::hex << p.pid
                                                       << " names " << aafAUIDText(*(const AAFAUID*)key.data());
                }
            }
        EXPECT_GT(references, 100u);

        // An independent reader of the container sees the same root class and table.
        const auto ole = testing::runTool(
            {"/usr/bin/python3", "-c",
             "import olefile,sys\no=olefile.OleFileIO(sys.argv[1])\nprint(o.root.clsid)\n"
             "print(o.exists('referenced properties'), o.exists('MetaDictionary-1/ClassDefinitions-3 index'))",
             (work_ / "output.aaf").string()});
        EXPECT_EQ(ole.output, "B3B398A5-1C90-11D4-8053-080036210804\nTrue True\n") << ole.output;
    }
}

// A parameter's value: a constant's rational, or a curve's interpolation and points.
struct Layer {
    AAFAUID operation{};
    std::optional<std::pair<std::int32_t, std::int32_t>> constant;
    AAFAUID interpolation{};
    std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, std::pair<std::int32_t, std::int32_t>>> points;
};

std::pair<std::int32_t, std::int32_t> indirectRational(const std::string& value) {
    EXPECT_EQ(value.size(), 25u);
    EXPECT_EQ(value.substr(1, 16), keyOf(AAFModel::Definition::rationalType));
    return {static_cast<std::int32_t>(*AAFObjectStore::signedValue(value, 17, 4)),
            static_cast<std::int32_t>(*AAFObjectStore::signedValue(value, 21, 4))};
}

// The effects from `segment` inwards, and the segment they end in.
std::pair<std::vector<Layer>, AAFObjectStore::Object> layers(const Stored& s, AAFObjectStore::Object segment) {
    std::vector<Layer> out;
    while (s.store.classOf(segment) == AAFModel::classID(AAFModel::Class::operationGroup)) {
        Layer layer;
        layer.operation = *(const AAFAUID*)s.store.weakReferenceKey(segment, AAFModel::Pid::operationDefinition)->data();
        if (layer.operation == AAFWriterModel::Definition::audioChannelCombiner) break;
        const auto parameters = s.store.strongReferences(segment, AAFModel::Pid::operationParameters);
        EXPECT_EQ(parameters.size(), 1u);
        const auto parameter = parameters.at(0);
        const AAFAUID wanted = layer.operation == AAFModel::Definition::monoAudioGain ? AAFModel::Definition::amplitude
                                                                                      : AAFModel::Definition::pan;
        EXPECT_EQ(s.store.auid(parameter, AAFModel::Pid::parameterDefinition), wanted);
        if (const auto* value = s.store.property(parameter, AAFModel::Pid::constantValue)) {
            layer.constant = indirectRational(value->value);
        } else {
            layer.interpolation = *(const AAFAUID*)s.store.weakReferenceKey(parameter, AAFModel::Pid::varyingInterpolation)->data();
            for (auto point : s.store.strongReferences(parameter, AAFModel::Pid::varyingPoints))
                layer.points.push_back({*s.store.rational(point, AAFModel::Pid::controlPointTime),
                                        indirectRational(s.store.property(point, AAFModel::Pid::controlPointValue)->value)});
        }
        out.push_back(layer);
        segment = s.store.strongReferences(segment, AAFModel::Pid::operationInputs).at(0);
    }
    return {out, segment};
}

TEST_F(AAFWriter, GainPanMuteAndFadesAreTheStandardStructures) {
    const Doc plan = planOf({media("left", 48000, 1, 60000), media("right", 48000, 1, 60000),
                             media("stereo", 48000, 2, 96000), media("other", 48000, 1, 192000)},
                            false);
    ASSERT_EQ(write(plan).status, 0);
    const Stored s(work_ / "output.aaf");
    namespace D = AAFModel::Definition;
    using P = std::pair<std::int32_t, std::int32_t>;
    const auto composition = s.mobsOf(AAFModel::Class::compositionMob).at(0);
    const auto slots = s.store.strongReferences(composition, AAFModel::Pid::mobSlots);
    // No private values for what the standard structures carry.
    for (auto object : s.objects())
        for (auto comment : s.store.strongReferences(object, AAFModel::Pid::componentUserComments)) {
            const auto text = indirectTextValue(s.store.property(comment, AAFModel::Pid::taggedValue)->value);
            const auto values = nlohmann::json::parse(text.value());
            for (const char* moved : {"gain", "automation", "muted"}) EXPECT_FALSE(values.contains(moved)) << *text;
        }
    for (auto comment : s.store.strongReferences(composition, AAFModel::Pid::mobUserComments))
        EXPECT_NE(s.store.string(comment, AAFModel::Pid::taggedName), AAFModel::Private::tracks);

    // Dialog: unity and centre, so no effect over the track.
    const auto dialog = s.store.strongReference(slots.at(0), AAFModel::Pid::slotSegment).value();
    EXPECT_EQ(s.store.classOf(dialog), AAFModel::classID(AAFModel::Class::sequence));
    const auto dialogClips = s.store.strongReferences(dialog, AAFModel::Pid::sequenceComponents);
    // A clip of several channels combines one source clip per channel, each
    // with the clip's fades: the pair from its two files, the stereo clip from
    // the two tracks of its master.
    auto combined = [&](AAFObjectStore::Object combiner) {
        EXPECT_EQ(s.store.classOf(combiner), AAFModel::classID(AAFModel::Class::operationGroup));
        EXPECT_EQ(s.store.weakReferenceKey(combiner, AAFModel::Pid::operationDefinition),
                  keyOf(AAFWriterModel::Definition::audioChannelCombiner));
        std::vector<std::pair<std::string, std::int64_t>> inputs;
        for (auto input : s.store.strongReferences(combiner, AAFModel::Pid::operationInputs)) {
            EXPECT_EQ(s.store.classOf(input), AAFModel::classID(AAFModel::Class::sourceClip));
            EXPECT_EQ(s.store.integer(input, AAFModel::Pid::componentLength), s.store.integer(combiner, AAFModel::Pid::componentLength));
            const auto masters = s.mobsOf(AAFModel::Class::masterMob);
            const auto master = std::find_if(masters.begin(), masters.end(), [&](auto mob) {
                return s.store.mobID(mob, AAFModel::Pid::mobID) == s.store.mobID(input, AAFModel::Pid::sourceID);
            });
            EXPECT_NE(master, masters.end());
            if (master == masters.end()) continue;
            inputs.push_back({s.store.string(*master, AAFModel::Pid::mobName).value_or(""),
                              s.store.integer(input, AAFModel::Pid::sourceMobSlotID).value_or(0)});
        }
        return inputs;
    };
    using Inputs = std::vector<std::pair<std::string, std::int64_t>>;
    // Masters are named after their media; the clips' fades are the transitions around them.
    const std::int64_t E = plan.editRate;
    const std::vector<std::pair<std::uint8_t, std::int64_t>> dialogLayout{
        {AAFModel::Class::operationGroup, E / 2}, {AAFModel::Class::transition, E / 50},
        {AAFModel::Class::filler, E / 50 + E / 100}, {AAFModel::Class::transition, E / 100},
        {AAFModel::Class::operationGroup, E / 2}, {AAFModel::Class::filler, E}};
    ASSERT_EQ(dialogClips.size(), dialogLayout.size());
    for (std::size_t i = 0; i < dialogLayout.size(); ++i) {
        EXPECT_EQ(s.store.classOf(dialogClips[i]), AAFModel::classID(dialogLayout[i].first)) << i;
        EXPECT_EQ(s.store.integer(dialogClips[i], AAFModel::Pid::componentLength), dialogLayout[i].second) << i;
    }
    // A fade-out cuts where it starts, a fade-in where it ends; the dissolve's
    // level follows the fade's curve.
    for (auto [at, cut, interpolation] : {std::tuple{1, E / 50, D::linearInterpolation}, std::tuple{3, std::int64_t{0}, D::powerInterpolation}}) {
        EXPECT_EQ(s.store.integer(dialogClips[at], AAFModel::Pid::transitionCutPoint), cut);
        const auto dissolve = s.store.strongReference(dialogClips[at], AAFModel::Pid::transitionOperation).value();
        EXPECT_EQ(s.store.weakReferenceKey(dissolve, AAFModel::Pid::operationDefinition), keyOf(D::monoAudioDissolve));
        EXPECT_TRUE(s.store.strongReferences(dissolve, AAFModel::Pid::operationInputs).empty());
        const auto level = s.store.strongReferences(dissolve, AAFModel::Pid::operationParameters).at(0);
        EXPECT_EQ(s.store.auid(level, AAFModel::Pid::parameterDefinition), D::level);
        EXPECT_EQ(s.store.weakReferenceKey(level, AAFModel::Pid::varyingInterpolation), keyOf(interpolation));
    }
    EXPECT_EQ(combined(dialogClips.at(0)), (Inputs{{"left", 1}, {"right", 1}}));
    // The stereo clip's fixed gain wraps its automation.
    const auto [stereoLayers, stereoCombiner] = layers(s, dialogClips.at(4));
    ASSERT_EQ(stereoLayers.size(), 2u);
    EXPECT_EQ(stereoLayers[0].operation, D::monoAudioGain);
    EXPECT_EQ(stereoLayers[0].constant, (P{1, 2}));
    EXPECT_EQ(stereoLayers[1].interpolation, D::linearInterpolation);
    EXPECT_EQ(stereoLayers[1].points, (decltype(stereoLayers[1].points){{{0, 1}, {1, 1}}, {{1, 2}, {1, 4}}, {{1, 1}, {1, 1}}}));
    EXPECT_EQ(combined(stereoCombiner), (Inputs{{"stereo", 1}, {"stereo", 2}}));
    // No fade on a source clip as well: a reader of both would fade twice.
    for (auto object : s.objects())
        if (s.store.classOf(object) == AAFModel::classID(AAFModel::Class::sourceClip)) {
            for (std::uint16_t pid : {AAFModel::Pid::fadeInLength, AAFModel::Pid::fadeOutLength})
                EXPECT_FALSE(s.store.property(object, pid)) << s.file.pathOf(object);
        }

    // A master's slot per channel of its one file, numbered as that channel,
    // over the file's one track: the media once, each slot pointing at its channel.
    for (auto master : s.mobsOf(AAFModel::Class::masterMob)) {
        const auto masterSlots = s.store.strongReferences(master, AAFModel::Pid::mobSlots);
        for (std::size_t c = 0; c < masterSlots.size(); ++c) {
            EXPECT_EQ(s.store.integer(masterSlots[c], AAFModel::Pid::slotPhysicalTrack), static_cast<std::int64_t>(c + 1));
            const auto clip = s.store.strongReference(masterSlots[c], AAFModel::Pid::slotSegment).value();
            EXPECT_EQ(s.store.integer(clip, AAFModel::Pid::sourceMobSlotID), 1);
        }
    }
    for (auto file : s.mobsOf(AAFModel::Class::sourceMob)) {
        const auto fileSlots = s.store.strongReferences(file, AAFModel::Pid::mobSlots);
        ASSERT_EQ(fileSlots.size(), 1u);
        EXPECT_EQ(s.store.integer(fileSlots[0], AAFModel::Pid::slotPhysicalTrack), 1);
    }

    // Effects: pan automation over the gain over its automation over the sequence.
    const auto [trackLayers, sequence] = layers(s, s.store.strongReference(slots.at(1), AAFModel::Pid::slotSegment).value());
    ASSERT_EQ(trackLayers.size(), 3u);
    EXPECT_EQ(trackLayers[0].operation, D::monoAudioPan);
    EXPECT_EQ(trackLayers[0].interpolation, D::constantInterpolation);
    EXPECT_EQ(trackLayers[0].points, (decltype(trackLayers[0].points){{{0, 1}, {0, 1}}, {{1, 2}, {1, 1}}}));
    EXPECT_EQ(trackLayers[1].operation, D::monoAudioGain);
    EXPECT_EQ(trackLayers[1].constant, (P{3, 4}));
    EXPECT_EQ(trackLayers[2].points, (decltype(trackLayers[2].points){{{0, 1}, {1, 1}}, {{1, 1}, {1, 2}}}));
    for (auto group : {s.store.strongReference(slots.at(1), AAFModel::Pid::slotSegment).value(), sequence})
        EXPECT_EQ(s.store.integer(group, AAFModel::Pid::componentLength), plan.length);
    // The muted clip is the unplayed alternative of a filler as long as itself,
    // inside a gain of its own (unity here) that ends where the clip does.
    const auto effects = s.store.strongReferences(sequence, AAFModel::Pid::sequenceComponents);
    const auto [mutedLayers, muted] = layers(s, effects.at(1));
    ASSERT_EQ(mutedLayers.size(), 1u);
    EXPECT_EQ(mutedLayers[0].constant, (P{1, 1}));
    ASSERT_EQ(s.store.classOf(muted), AAFModel::classID(AAFModel::Class::selector));
    const auto selected = s.store.strongReference(muted, AAFWriterModel::Pid::selectorSelected).value();
    EXPECT_EQ(s.store.classOf(selected), AAFModel::classID(AAFModel::Class::filler));
    EXPECT_EQ(s.store.integer(selected, AAFModel::Pid::componentLength), plan.editRate / 4);
    const auto alternates = s.store.strongReferences(muted, AAFWriterModel::Pid::selectorAlternates);
    ASSERT_EQ(alternates.size(), 1u);
    // ... marked as a disabled clip, the applications' 32-bit flag.
    const auto attributes = s.store.strongReferences(muted, AAFWriterModel::Pid::componentAttributeList);
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(s.store.string(attributes[0], AAFModel::Pid::taggedName), "_DISABLE_CLIP_FLAG");
    EXPECT_EQ(s.store.property(attributes[0], AAFModel::Pid::taggedValue)->value,
              "\x4c" + keyOf(AAFWriterModel::Definition::int32Type) + std::string("\x01\0\0\0", 4));

    // Markers are descriptive markers with the name and colour where the picture editors keep them.
    const auto markers = s.store.strongReferences(s.store.strongReference(slots.back(), AAFModel::Pid::slotSegment).value(),
                                                  AAFModel::Pid::sequenceComponents);
    ASSERT_EQ(markers.size(), 2u);
    for (auto marker : markers) EXPECT_EQ(s.store.classOf(marker), AAFModel::classID(AAFModel::Class::descriptiveMarker));
    EXPECT_EQ(s.store.string(markers[0], AAFWriterModel::Pid::commentMarkerUser), "Door");
    EXPECT_EQ(s.store.property(markers[0], AAFWriterModel::Pid::commentMarkerColor)->value, std::string("\xff\xff\0\0\0\0", 6));
    EXPECT_FALSE(s.store.property(markers[1], AAFWriterModel::Pid::commentMarkerUser));
    EXPECT_FALSE(s.store.property(markers[1], AAFWriterModel::Pid::commentMarkerColor));
    EXPECT_EQ(s.store.classOf(alternates[0]), AAFModel::classID(AAFModel::Class::sourceClip));
    EXPECT_EQ(s.store.integer(alternates[0], AAFModel::Pid::componentLength), plan.editRate / 4);
}

TEST_F(AAFWriter, AIFCMediaReadBackAsWritten) {
    // Big-endian samples, as the AIFF muxer writes them.
    const fs::path path = dir_ / "media" / "other.aif";
    const auto made = testing::runTool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=48000:duration=4", "-c:a", "pcm_s16be",
                                        "-bitexact", path.string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Doc::Media aifc = recorded("other", path, 48000, 1, 192000);
    const Doc plan = planOf({media("left", 48000, 1, 60000), media("right", 48000, 1, 60000),
                             media("stereo", 48000, 2, 96000), aifc},
                            false);
    const auto run = write(plan);
    ASSERT_EQ(run.status, 0) << run.output;
    const auto back = readBack();
    ASSERT_TRUE(back.embeddedMediaSHA256);
    EXPECT_EQ(AAFExportVerification::compare(
                  plan, back.timeline, AAFExportVerification::digestsByEssence(back.timeline, *back.embeddedMediaSHA256)),
              (AAFExportVerification::Summary{2, 4, 6, 5, 4}));
    const auto essence = std::find_if(back.timeline.essences.begin(), back.timeline.essences.end(),
                                      [](const auto& e) { return e.codec == "AIFC"; });
    ASSERT_NE(essence, back.timeline.essences.end());
    EXPECT_EQ(essence->channelCount, 1);
    EXPECT_EQ(essence->bitDepth, 16);
}

TEST_F(AAFWriter, MediaAddressesAreValidFileURLs) {
    // The folder's address as the export gives it, with and without its escapes.
    const fs::path folder = dir_ / "Dest #1 100%" / "Reel 1 Media";
    for (const std::string& base : {fileURLString(folder, true), "file://" + folder.string() + "/"}) {
        SCOPED_TRACE(base);
        fs::remove_all(work_);
        fs::create_directories(work_);
        Doc plan = planOf({media("left", 48000, 1, 60000), media("right", 48000, 1, 60000),
                           media("stereo", 48000, 2, 96000), media("other", 48000, 1, 192000)},
                          true);
        plan.media[0].copyName = "left #2 50%.wav";
        plan.mediaLocatorBase = base;
        ASSERT_EQ(write(plan).status, 0);
        const Stored s(work_ / "output.aaf");
        std::set<fs::path> named;
        for (auto mob : s.mobsOf(AAFModel::Class::sourceMob)) {
            const auto descriptor = s.store.strongReference(mob, AAFModel::Pid::sourceMobDescriptor).value();
            const auto locators = s.store.strongReferences(descriptor, AAFModel::Pid::descriptorLocator);
            ASSERT_EQ(locators.size(), 1u);
            const std::string url = s.store.string(locators[0], AAFModel::Pid::locatorURL).value();
            EXPECT_EQ(url.find_first_of(" #"), std::string::npos) << url;
            for (auto at = url.find('%'); at != std::string::npos; at = url.find('%', at + 1))
                EXPECT_TRUE(at + 2 < url.size() && std::isxdigit(url[at + 1]) && std::isxdigit(url[at + 2])) << url;
            named.insert(pathFromFileURL(url).value());
        }
        std::set<fs::path> expected;
        for (const auto& m : plan.media) expected.insert(folder / *m.copyName);
        EXPECT_EQ(named, expected);
    }
}

}  // namespace aafwriter
}  // namespace tarvello

namespace tarvello {
namespace aafwriter {

// The writer processes this test started (a child of this process).
std::vector<pid_t> writerProcesses() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.find("(tarvello-aaf-wr)") == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        if (parent == ::getpid() && state != 'Z') found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

TEST_F(AAFWriter, AWriterKilledMidCopyIsRefused) {
    // A long mono file whose samples are a hole: quick to make, slow enough to embed.
    const fs::path path = dir_ / "media" / "long.wav";
    const std::uint32_t dataBytes = 400u << 20;
    std::string header = "RIFF";
    auto le = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le(36 + dataBytes, 4);
    header += "WAVEfmt ";
    le(16, 4), le(1, 2), le(1, 2), le(48000, 4), le(96000, 4), le(2, 2), le(16, 2);
    header += "data";
    le(dataBytes, 4);
    testing::writeText(path, header);
    fs::resize_file(path, header.size() + dataBytes);
    const Doc::Media m = recorded("long", path, 48000, 1, dataBytes / 2);
    Doc plan = planOf({media("left", 48000, 1, 60000), media("right", 48000, 1, 60000), media("stereo", 48000, 2, 96000), m},
                      false);
    for (auto& track : plan.tracks)
        for (auto& clip : track.clips)
            if (clip.mediaID == "other") clip.mediaID = "long";
    const std::string bytes = plan.canonicalJSON();
    testing::writeText(work_ / "plan.json", bytes);
    Client::Request request;
    request.planPath = (work_ / "plan.json").string();
    request.planSHA256 = sha256Hex(bytes);
    request.outputPath = (work_ / "output.aaf").string();
    fs::create_directories(dir_ / "run");
    bool killed = false;
    try {
        Client().write(request, dir_ / "run", 120, nullptr, [&](const Client::Progress& p) {
            if (killed || p.phase != Client::Progress::Phase::media || p.fraction <= 0) return;
            for (pid_t pid : writerProcesses()) killed = ::kill(pid, SIGKILL) == 0 || killed;
        });
        ADD_FAILURE() << "the killed writer's run was accepted";
    } catch (const Client::FailureError& error) {
        EXPECT_EQ(error.failure(), Client::Failure::protocolFailure);
    }
    EXPECT_TRUE(killed);
    EXPECT_TRUE(writerProcesses().empty());
}

}  // namespace aafwriter
}  // namespace tarvello
