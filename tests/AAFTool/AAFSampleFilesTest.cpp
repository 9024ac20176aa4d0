// The AAF files of other editing applications (shared beside the checkout)
// read as the dump an independent AAF library made of each says: every clip's
// place, length, source offset and channels, its gain, automation and fades,
// the tracks' pan and the markers.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>

#include "OutsideTools/AAFStore/AAFReader.h"
#include "support/AAFSamples.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// One clip line of the dump, with every position already turned into seconds, so the test compares
// it with the reader's values whichever way the dump counts. Fields the line does not give keep
// their defaults, and an absent fade is nullopt rather than a fade of zero length.
struct DumpClip {
    double start = 0, length = 0, offset = 0;  // seconds
    std::int64_t channels = 1;
    // Stays 0 when the line has no gain. The test compares it with 20 * log10 of the reader's
    // linear gain, so a factor of 1 answers to 0 dB and 0.5 to about -6.02 dB.
    double gainDB = 0;
    std::optional<double> fadeIn, fadeOut;
    bool powerFadeIn = false, powerFadeOut = false;  // "CURV_PWR" rather than linear
    std::vector<std::pair<double, double>> automation;  // relative time, linear value
};
struct DumpTrack {
    std::optional<double> pan;
    bool solo = false;
    std::vector<DumpClip> clips;
};
struct Dump {
    // Sets the test's tolerance: about 0.0000227 s for samples at 44100, but 0.04 s for timecode
    // at 25 frames per second.
    double unit = 0;  // seconds of one position unit: a sample, or a frame in timecode dumps
    double compositionStart = 0;
    std::vector<DumpTrack> tracks;
    std::vector<std::pair<double, double>> markers;  // start, length
    std::vector<std::pair<std::string, std::string>> markerLabels;  // label, "#rrrrggggbbbb", where given
};

// The dump's own text: "Key : value" lines, then one line per track, clip,
// crossfade, automation point and marker. Positions are samples of
// `sampleRate`, or timecode.
Dump parseDump(const fs::path& file, std::optional<double> sampleRate) {
    static const std::regex editRateLine(R"(TC EditRrate\s*: (\d+)/(\d+))");
    static const std::regex fpsLine(R"(TC FPS\s*: (\d+) (N?DF))");
    static const std::regex startLine(R"(Composition Start\s+: (\S+))");
    static const std::regex rateLine(R"(Dominant Sample Rate\s*: (\d+))");
    static const std::regex trackLine(R"(AudioTrack\[\d+\] ::)");
    static const std::regex panField(R"(Pan: ([\d.]+))");
    // The end is matched but not captured. The last group takes the rest of the line, where gain
    // and fades are each searched for separately, so any of them may be missing.
    static const std::regex clipLine(R"(Clip \(\d+\):\s+Start: (\S+)\s+Len: (\S+)\s+End: \S+\s+SourceOffset: (\S+)\s+Channels: (\d+)(.*))");
    static const std::regex gainField(R"(Gain: ([+-][\d.]+) dB)");
    // The length in brackets is digits only, so seconds() reads it as samples even where the
    // clip's position is timecode: 480 at 48000 is 0.01 s.
    static const std::regex fadeInField(R"(FadeIn: (\S+) \((\d+)\))");
    static const std::regex fadeOutField(R"(FadeOut: (\S+) \((\d+)\))");
    static const std::regex crossfadeLine(R"(X-FADE: (\S+)\s+Length: (\S+))");
    static const std::regex pointLine(R"(_time: ([\d.]+)\s+_value: ([\d.]+))");
    static const std::regex markerLine(R"(Marker\[\d+\]:.*Start: (\S+)\s+Length: (\S+))");
    std::ifstream in(file);
    std::string line;
    Dump dump;
    // Two rates are kept for timecode: fps is the whole number its labels count by, frameRate is
    // how fast the frames really pass. At 30 labels and 30000/1001 frames per second, 00:00:10:00
    // is 300 frames and lasts 10.01 s. Both stay at 25 if the dump names neither.
    double frameRate = 25, rate = 0;
    std::int64_t fps = 25;
    bool drop = false;
    std::string startTimecode;
    // Held in memory because the text is gone through twice: the rates must be known before any
    // position can be converted, wherever in the dump they stand.
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    std::smatch m;
    for (const auto& l : lines) {
        if (std::regex_search(l, m, editRateLine))
            frameRate = std::stod(m[1]) / std::stod(m[2]);
        if (std::regex_search(l, m, fpsLine)) {
            fps = std::stoll(m[1]);
            // The group captures "NDF" or "DF" whole, so only an exact "DF" turns drop-frame
            // counting on.
            drop = m[2] == "DF";
        }
        // Kept as text for now, since its conversion depends on the frame rate and the drop flag,
        // which a later line may still set.
        if (std::regex_search(l, m, startLine)) startTimecode = m[1];
        if (std::regex_search(l, m, rateLine)) rate = std::stod(m[1]);
    }
    const double framesPerSecond = frameRate;
    // The separators are read as any character, so both ":" and ";" pass. Empty text leaves all
    // four numbers at zero and gives 0 s.
    auto timecodeSeconds = [&](const std::string& text) {
        int h = 0, mi = 0, s = 0, f = 0;
        char a, b, c;
        std::sscanf(text.c_str(), "%d%c%d%c%d%c%d", &h, &a, &mi, &b, &s, &c, &f);
        std::int64_t frames = (static_cast<std::int64_t>(h) * 3600 + mi * 60 + s) * fps + f;
        // Drop-frame timecode skips labels, not frames: at 30 labels per second two are skipped
        // each minute, except every tenth. 00:01:00:02 counts 1802, less 2 * (1 - 0), which is
        // frame 1800. 00:10:00:00 takes off 2 * (10 - 1) = 18.
        if (drop) {
            const std::int64_t minutes = static_cast<std::int64_t>(h) * 60 + mi;
            frames -= (fps / 15) * (minutes - minutes / 10);
        }
        return static_cast<double>(frames) / framesPerSecond;
    };
    // A rate given by the caller wins over the one the dump names. This has to come before the
    // first call of seconds(), which captures rate by reference and divides by it.
    rate = sampleRate.value_or(rate);
    dump.compositionStart = timecodeSeconds(startTimecode);
    auto seconds = [&](const std::string& text) {
        return text.find(':') != std::string::npos ? timecodeSeconds(text) : std::stod(text) / rate;
    };
    bool timecodeDump = false;
    // A crossfade stands between two clips, so its length and curve wait here until the next clip
    // line takes them.
    std::optional<double> pendingFadeIn;
    bool pendingPower = false;
    for (const auto& l : lines) {
        if (std::regex_search(l, m, trackLine)) {
            dump.tracks.emplace_back();
            if (std::regex_search(l, m, panField)) dump.tracks.back().pan = std::stod(m[1]);
            dump.tracks.back().solo = l.find("Solo: SOLO") != std::string::npos;
            // A crossfade at the end of one track must not become the fade-in of the next track's
            // first clip.
            pendingFadeIn.reset();
        } else if (std::regex_search(l, m, clipLine)) {
            if (dump.tracks.empty()) dump.tracks.emplace_back();
            DumpClip clip;
            timecodeDump = timecodeDump || std::string(m[1]).find(':') != std::string::npos;
            clip.start = seconds(m[1]);
            clip.length = seconds(m[2]);
            clip.offset = seconds(m[3]);
            clip.channels = std::stoll(m[4]);
            // Copied into a string of its own because r keeps iterators into the text it searched,
            // and that text has to outlive the matches read from it.
            const std::string rest = m[5];
            std::smatch r;
            if (std::regex_search(rest, r, gainField)) clip.gainDB = std::stod(r[1]);
            if (std::regex_search(rest, r, fadeInField)) {
                clip.fadeIn = seconds(r[2]);
                clip.powerFadeIn = r[1] == "CURV_PWR";
            }
            if (std::regex_search(rest, r, fadeOutField)) {
                clip.fadeOut = seconds(r[2]);
                clip.powerFadeOut = r[1] == "CURV_PWR";
            }
            // A crossfade just before the clip takes precedence over a fade-in given on the clip's
            // own line. It is cleared afterwards, so it reaches one clip only.
            if (pendingFadeIn) {
                clip.fadeIn = pendingFadeIn;
                clip.powerFadeIn = pendingPower;
            }
            pendingFadeIn.reset();
            dump.tracks.back().clips.push_back(clip);
        } else if (std::regex_search(l, m, crossfadeLine)) {
            // A crossfade fades out the clip before it and fades in the one after.
            pendingFadeIn = seconds(m[2]);
            pendingPower = m[1] == "CURV_PWR";
            // A crossfade that opens a track has no clip to fade out and only sets the fade-in of
            // the clip after it.
            if (!dump.tracks.empty() && !dump.tracks.back().clips.empty()) {
                dump.tracks.back().clips.back().fadeOut = pendingFadeIn;
                dump.tracks.back().clips.back().powerFadeOut = pendingPower;
            }
        } else if (std::regex_search(l, m, pointLine)) {
            // A point carries no clip number: it belongs to the clip line read last.
            dump.tracks.back().clips.back().automation.emplace_back(std::stod(m[1]), std::stod(m[2]));
        } else if (std::regex_search(l, m, markerLine)) {
            dump.markers.emplace_back(seconds(m[1]), seconds(m[2]));
            // The delimiter "re" is needed because the pattern itself contains a bracket followed
            // by a quote, which would end a plain raw string early.
            static const std::regex labelFields(R"re(Color: #([0-9a-f]{12})\s+Label: "([^"]*)")re");
            if (std::smatch f; std::regex_search(l, f, labelFields)) dump.markerLabels.emplace_back(f[2], f[1]);
        }
    }
    // A single clip start with a colon makes the whole dump count as timecode, and so be compared
    // to the frame.
    dump.unit = timecodeDump ? 1 / framesPerSecond : 1 / rate;
    return dump;
}

// Our events as the dump counts clips: the channels of one multichannel clip are one clip.
struct ReadClip {
    // Points into the timeline's own events, so the timeline must outlive the list and its events
    // must not be changed meanwhile.
    const AAFClipEvent* event;
    std::int64_t channels;
};
std::vector<ReadClip> clipsOf(const AAFTimeline& timeline, const std::string& trackID) {
    std::vector<ReadClip> clips;
    for (const auto& event : timeline.events) {
        if (event.trackID != trackID) continue;
        // Only the channel with index 0 stands for its group. Six events of one 5.1 clip thus
        // become one entry with 6 channels, while an event without a group counts as 1.
        if (event.nativeChannelGroup && event.nativeChannelGroup->index > 0) continue;
        clips.push_back({&event, event.nativeChannelGroup ? event.nativeChannelGroup->count : 1});
    }
    return clips;
}

struct SampleFile {
    const char* name;
    bool recoverFades = false;
    bool removeFragments = false;
    std::optional<double> dumpRate = std::nullopt;  // where the dump counts samples at another rate
    // A clip that plays a sub-clip: the dump gives the sub-clip's own offset,
    // the reader the place in the media the sub-clip starts at.
    std::optional<std::tuple<std::size_t, std::size_t, double>> subClipOffset = std::nullopt;
};

// Each name selects a pair of files, aaf/NAME.aaf and expected/NAME.aaf.expected. The flags set
// the reader's options for that file alone; dumpRate changes only how the dump is read.
const SampleFile sampleFiles[] = {
    {.name = "DR_Empty"},
    {.name = "DR_Mono_Clip_Positioning"},
    {.name = "DR_Multichannel_5.1_single_source"},
    {.name = "MC_Audio_Levels",
     .subClipOffset = std::tuple<std::size_t, std::size_t, double>{2, 0, 1.001}},
    {.name = "MC_Fades"},
    {.name = "MC_Markers"},
    {.name = "MC_TC_25"},
    {.name = "MC_TC_29.97_DF"},
    {.name = "PR_Audio_Pan-noBTM"},
    {.name = "PR_WAV_Internal"},
    {.name = "PT_Fades"},
    {.name = "PT_Multichannel_stereo_multi_source", .removeFragments = true},
    {.name = "PT_PCM_Internal", .dumpRate = 44100.0},
    {.name = "PT_WAV_External"},
    {.name = "PT_lang_en", .recoverFades = true},
};

TEST(AAFSampleFiles, EveryFileReadsAsItsDump) {
    const auto folder = testing::aafSamplesFolder();
    if (!folder) GTEST_SKIP() << "the AAF files of other applications (shared/aaf-samples) are not beside the checkout";
    testing::TempDir work;
    for (const SampleFile& sample : sampleFiles) {
        SCOPED_TRACE(sample.name);
        const fs::path file = *folder / "aaf" / (std::string(sample.name) + ".aaf");
        const Dump dump = parseDump(*folder / "expected" / (std::string(sample.name) + ".aaf.expected"), sample.dumpRate);
        AAFWorkerProtocol::Request request;
        request.aafPath = file.string();
        request.workDirectory = work.path().string();
        request.recoverProToolsTrueFades = sample.recoverFades;
        request.removeProToolsSampleAccurateEditFragments = sample.removeFragments;
        const AAFTimeline timeline = AAFReader::process(request).timeline;

        // Within a sample (or a frame, in timecode), as both sides round.
        const double near = dump.unit * 1.01;
        auto seconds = [](const AAFRational& r) { return r.doubleValue(); };
        // The counts are asserted, not merely expected, because the loops index both sides
        // together. A mismatch ends the whole test, so the samples after it are not read in that
        // run.
        ASSERT_EQ(timeline.tracks.size(), dump.tracks.size());
        for (std::size_t t = 0; t < dump.tracks.size(); ++t) {
            SCOPED_TRACE("track " + std::to_string(t + 1));
            const auto& expected = dump.tracks[t];
            const auto& track = timeline.tracks[t];
            // Pan is compared only where the dump gives one; a pan the reader finds on another
            // track goes unchecked.
            if (expected.pan) {
                ASSERT_TRUE(track.fixedPan);
                EXPECT_NEAR(*track.fixedPan, *expected.pan, 1e-3);
            }
            EXPECT_EQ(track.solo, expected.solo);
            const auto clips = clipsOf(timeline, track.id);
            ASSERT_EQ(clips.size(), expected.clips.size());
            for (std::size_t c = 0; c < clips.size(); ++c) {
                SCOPED_TRACE("clip " + std::to_string(c + 1));
                const AAFClipEvent& event = *clips[c].event;
                const DumpClip& want = expected.clips[c];
                const auto essence = std::find_if(timeline.essences.begin(), timeline.essences.end(),
                                                  [&](const auto& e) { return e.id == event.essenceID; });
                ASSERT_NE(essence, timeline.essences.end());
                // The reader counts from the start of the composition, the dump from its start
                // timecode: with a start of 01:00:00:00 at 25 frames, an event at 2 s answers to
                // 3602 s.
                EXPECT_NEAR(dump.compositionStart + seconds(event.timelineStart), want.start, near);
                EXPECT_NEAR(seconds(event.duration), want.length, near);
                double offset = want.offset;
                // The tuple holds the track and clip, both counted from zero, then the offset in
                // seconds: {2, 0, 1.001} replaces the offset of the third track's first clip.
                if (sample.subClipOffset && std::get<0>(*sample.subClipOffset) == t && std::get<1>(*sample.subClipOffset) == c)
                    offset = std::get<2>(*sample.subClipOffset);
                // The source start is a whole sample at the media's own rate, which may be coarser
                // than the dump's unit. The larger of the two steps is allowed.
                EXPECT_NEAR(static_cast<double>(event.sourceStartSample) / seconds(essence->sampleRate), offset,
                            std::max(near, 1.01 / seconds(essence->sampleRate)));
                EXPECT_EQ(clips[c].channels, want.channels);
                // A clip edited in from a bin clip plays its own level, as the dump gives it.
                EXPECT_NEAR(20 * std::log10(event.fixedClipGain), want.gainDB, 0.051);
                // Comparing presence first catches a fade on either side alone and makes the
                // dereferences below valid.
                ASSERT_EQ(event.fadeIn.has_value(), want.fadeIn.has_value());
                using Curve = AAFAutomationInterpolation::Case;
                if (want.fadeIn) {
                    EXPECT_NEAR(seconds(event.fadeIn->duration), *want.fadeIn, near);
                    EXPECT_EQ(event.fadeIn->curve.kind(), want.powerFadeIn ? Curve::power : Curve::linear);
                }
                ASSERT_EQ(event.fadeOut.has_value(), want.fadeOut.has_value());
                if (want.fadeOut) {
                    EXPECT_NEAR(seconds(event.fadeOut->duration), *want.fadeOut, near);
                    EXPECT_EQ(event.fadeOut->curve.kind(), want.powerFadeOut ? Curve::power : Curve::linear);
                }
                ASSERT_EQ(event.clipGainAutomation.has_value(), !want.automation.empty());
                // Goes on to the next clip, so a check that concerns every clip has to stand above
                // this line.
                if (want.automation.empty()) continue;
                ASSERT_EQ(event.clipGainAutomation->points.size(), want.automation.size());
                for (std::size_t p = 0; p < want.automation.size(); ++p) {
                    EXPECT_NEAR(seconds(event.clipGainAutomation->points[p].timelineOffset), want.automation[p].first, 1e-5);
                    EXPECT_NEAR(event.clipGainAutomation->points[p].value, want.automation[p].second, 1e-5);
                }
            }
        }
        // The one recording the samples share lies in "res" one folder up, whatever
        // path the other machine recorded for it.
        for (const auto& essence : timeline.essences) {
            if (essence.originalPath && essence.originalPath->ends_with("/1000hz-18dbs16b44.1k.wav")) {
                // canonical() resolves links and throws if the file does not exist, so the
                // recording itself must be present.
                EXPECT_EQ(essence.fileURL, fs::canonical(*folder / "res" / "1000hz-18dbs16b44.1k.wav")) << *essence.originalPath;
            }
        }
        const auto markers = timeline.markers.value_or(std::vector<AAFMarker>{});
        ASSERT_EQ(markers.size(), dump.markers.size());
        for (std::size_t i = 0; i < markers.size(); ++i) {
            EXPECT_NEAR(dump.compositionStart + seconds(markers[i].start), dump.markers[i].first, near);
            EXPECT_NEAR(seconds(markers[i].duration), dump.markers[i].second, near);
            // Labels are paired with markers by index; markers past the last label are checked for
            // place and length only.
            if (i >= dump.markerLabels.size()) continue;
            EXPECT_EQ(markers[i].name, dump.markerLabels[i].first);
            // The dump turns each colour component's two bytes around (pyaaf2 reads
            // the file's little-endian record as we do, and "yellow" is yellow only so).
            std::vector<std::uint16_t> colour;
            for (std::size_t c = 0; c < 3; ++c) {
                // The stored text is the twelve hex digits without the "#", so the components
                // begin at 0, 4 and 8. "00ff" reads as 0x00FF and is turned into 0xFF00.
                const auto swapped = static_cast<std::uint16_t>(std::stoul(dump.markerLabels[i].second.substr(4 * c, 4), nullptr, 16));
                colour.push_back(static_cast<std::uint16_t>(swapped >> 8 | (swapped & 0xFF) << 8));
            }
            EXPECT_EQ(markers[i].color, colour);
        }
    }
}

}  // namespace
}  // namespace tarvello
