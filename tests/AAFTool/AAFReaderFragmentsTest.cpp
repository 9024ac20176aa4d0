// A digital audio workstation writes the frame that holds a sample-accurate
// edit as a fragment of its own and a fade as a rendered clip; the reader's
// two request options merge them back into the clips they belong to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "AAFBuilder.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "support/AAFPeers.h"
#include "support/AAFSamples.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using testing::AAFBuilder;

// A session as the workstation writes it, at 30 frames a second over 48 kHz
// media (1600 samples a frame): clips of recordings, and the pieces it renders
// from the timeline at their place in it, each a file of its own.
class WorkstationSession {
public:
    static constexpr std::int64_t frame = 1600;

    explicit WorkstationSession(bool identified = true) : identified_(identified) {
        files_.push_back({tape_, "Session", AAFBuilder::Media::tape, 48000, 1, 24, {}, {}, {}, {}, {}});
    }
    // Before anything is laid: another frame rate, and a session that starts at
    // a timecode, from which its tape counts.
    WorkstationSession& startingAt(int rate, std::int64_t timecodeFrames) {
        rate_ = rate;
        frame_ = 48000 / rate;
        timecode_ = timecodeFrames;
        return *this;
    }

    WorkstationSession& gap(std::int64_t frames) {
        track_.push_back(AAFBuilder::filler(frames));
        at_ += frames;
        return *this;
    }
    // `frames` of a recording `mediaFrames` long, from `start` frames into it.
    WorkstationSession& clip(const std::string& name, std::int64_t frames, std::int64_t start, std::int64_t mediaFrames) {
        return piece(name, frames, start, mediaFrames * frame_, 0);
    }
    // The last piece laid, under a clip gain that runs from `from` to `to`.
    WorkstationSession& withGain(double from, double to) {
        track_.back() = AAFBuilder::curve(AAFBuilder::Seg::Kind::gain, {{{0, 1}, from}, {{1, 1}, to}}, track_.back());
        return *this;
    }
    // One frame and one sample, rendered where it sits.
    WorkstationSession& fragment(const std::string& name = "Sample accurate edit") {
        return piece(name, 1, 0, frame_ + 1, (timecode_ + at_) * frame_);
    }
    // Rendered with a frame before it and a frame and a sample after it.
    WorkstationSession& fade(std::int64_t frames, const std::string& name = "Fade ") {
        return piece(name, frames, 1, (frames + 2) * frame_ + 1, (timecode_ + at_ - 1) * frame_);
    }

    AAFTimeline read(bool fades, bool fragments = false) {
        AAFBuilder aaf;
        if (identified_) aaf.identify("Digidesign, Inc.", "ProTools");
        for (const auto& file : files_) aaf.addFileMob(file);
        for (const auto& [file, samples, tapeStart] : spans_) aaf.setMediaSpan(file, samples, tapeStart);
        for (const auto& [master, name, file] : masters_) aaf.addMasterMob(master, name, file);
        aaf.addComposition(AAFBuilder::mobID(1), "Session", {{"Audio 1", {rate_, 1}, AAFBuilder::sequence(track_), 3}},
                           std::pair{timecode_, false}, rate_);
        const auto file = *dir_ / ("session-" + std::to_string(++reads_) + ".aaf");
        aaf.write(file);
        AAFWorkerProtocol::Request request;
        request.aafPath = file.string();
        request.workDirectory = dir_->path().string();
        request.recoverProToolsTrueFades = fades;
        request.removeProToolsSampleAccurateEditFragments = fragments;
        return AAFReader::process(request).timeline;
    }

private:
    WorkstationSession& piece(const std::string& name, std::int64_t frames, std::int64_t start, std::int64_t samples,
                              std::int64_t tapeStart) {
        const AAFMobID file = AAFBuilder::mobID(next_++), master = AAFBuilder::mobID(next_++);
        files_.push_back({file, name + ".wav", AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, "x.wav", tape_, {}});
        spans_.emplace_back(file, samples, tapeStart);
        masters_.emplace_back(master, name, file);
        track_.push_back(AAFBuilder::clip(master, frames, start));
        at_ += frames;
        return *this;
    }

    std::unique_ptr<testing::TempDir> dir_ = std::make_unique<testing::TempDir>();
    bool identified_;
    std::vector<AAFBuilder::FileMob> files_;
    std::vector<std::tuple<AAFMobID, std::string, AAFMobID>> masters_;
    std::vector<std::tuple<AAFMobID, std::int64_t, std::int64_t>> spans_;
    const AAFMobID tape_ = AAFBuilder::mobID(2);
    std::vector<AAFBuilder::Seg> track_;
    std::int64_t at_ = 0;
    int rate_ = 30;
    std::int64_t frame_ = frame, timecode_ = 0;
    std::uint8_t next_ = 10;
    int reads_ = 0;
};

AAFRational frames(std::int64_t n) { return AAFRational(n, 30); }

// An event's place in frames: its start, length and start in its media, and
// the lengths of its fades (0: none).
void expectPlaced(const AAFClipEvent& event, std::int64_t start, std::int64_t length, std::int64_t source,
                  std::int64_t fadeIn = 0, std::int64_t fadeOut = 0) {
    EXPECT_EQ(event.timelineStart, frames(start));
    EXPECT_EQ(event.duration, frames(length));
    EXPECT_EQ(event.sourceStartSample, source * WorkstationSession::frame);
    EXPECT_EQ(event.fadeIn ? std::optional(event.fadeIn->duration) : std::nullopt,
              fadeIn ? std::optional(frames(fadeIn)) : std::nullopt);
    EXPECT_EQ(event.fadeOut ? std::optional(event.fadeOut->duration) : std::nullopt,
              fadeOut ? std::optional(frames(fadeOut)) : std::nullopt);
}

std::vector<const AAFUnsupportedFeature*> noticesOf(const AAFTimeline& timeline, const std::string& id) {
    std::vector<const AAFUnsupportedFeature*> found;
    for (const auto& feature : timeline.unsupportedFeatures)
        if (feature.id == id) found.push_back(&feature);
    return found;
}

// Fragment | fade | fragment | take | fragment | fade | fragment, in the names of one language.
WorkstationSession takeWithRenderedFades(bool identified, const std::string& fragment, const std::string& fade) {
    WorkstationSession session(identified);
    session.gap(30).fragment(fragment).fade(9, fade).fragment(fragment);
    session.clip("Take", 29, 60, 200).fragment(fragment).fade(11, fade).fragment(fragment);
    return session;
}

TEST(AAFReaderFragments, RenderedFadesInEveryLanguageBecomeTheTakesOwn) {
    struct Language {
        const char* fragment;
        const char* fade;
    };
    const Language languages[] = {
        {"Sample accurate edit", "Fade "},
        {"Samplegenaue Bearbeitung", "Fade "},
        {"サンプル精度編集", "Fade "},
        {"Edición con precisión de muestra", "Fundido "},
        {"Modification à l'échantillon près", "Fondu "},
        {"샘플 단위 정밀 편집", "페이드"},
        {"精确采样编辑", "淡变 "},
        {"精確取樣編輯", "淡變 "},
    };
    for (const Language& language : languages) {
        SCOPED_TRACE(language.fragment);
        // A file another application saved: the names confirm what the structure says.
        auto session = takeWithRenderedFades(false, language.fragment, language.fade);
        EXPECT_EQ(session.read(false).events.size(), 7u);

        // A fragment joins what it follows, else what it leads into: fade 11, take 30, fade 12 frames.
        const auto merged = session.read(false, true);
        ASSERT_EQ(merged.events.size(), 3u);
        EXPECT_EQ(merged.events[0].duration, frames(11));
        EXPECT_EQ(merged.events[1].timelineStart, frames(41));
        EXPECT_EQ(merged.events[1].duration, frames(30));
        EXPECT_EQ(merged.events[2].duration, frames(12));

        // The rendered fades become the take's own, which starts as much earlier in its media.
        const auto recovered = session.read(true);
        ASSERT_EQ(recovered.events.size(), 1u);
        EXPECT_EQ(recovered.events[0].clipName, "Take");
        expectPlaced(recovered.events[0], 30, 53, 60 - 11, 11, 12);
        EXPECT_TRUE(recovered.unsupportedFeatures.empty());
    }
    // The workstation's own file in a language the table does not hold: the structure says it.
    EXPECT_EQ(takeWithRenderedFades(true, "Modifica precisa al campione", "Dissolvenza ").read(true).events.size(), 1u);
    // Neither the file nor the names say so: every piece stays.
    EXPECT_EQ(takeWithRenderedFades(false, "Modifica precisa al campione", "Dissolvenza ").read(true).events.size(), 7u);
}

TEST(AAFReaderFragments, ASessionThatStartsAtATimecodeRendersFromIt) {
    // 25 fps from 01:00:00:00: its tape places the rendered pieces an hour in.
    WorkstationSession session;
    session.startingAt(25, 90000).gap(25).fragment().fade(9).fragment().clip("Take", 29, 60, 200);
    const auto timeline = session.read(true);
    ASSERT_EQ(timeline.events.size(), 1u);
    const AAFClipEvent& take = timeline.events[0];
    EXPECT_EQ(take.timelineStart, AAFRational(1));
    EXPECT_EQ(take.duration, AAFRational(40, 25));
    EXPECT_EQ(take.sourceStartSample, (60 - 11) * 1920);
    ASSERT_TRUE(take.fadeIn);
    EXPECT_EQ(take.fadeIn->duration, AAFRational(11, 25));
}

TEST(AAFReaderFragments, ClipsNamedLikeRenderedPiecesStayClips) {
    // A user's "Fader ride 01" after a rendered fade, a "Fade " and a one-frame
    // "Sample accurate edit" of recordings of their own.
    WorkstationSession session;
    session.gap(30).fragment().fade(9).fragment().clip("Fader ride 01", 29, 60, 200);
    session.gap(10).clip("Fade ", 9, 5, 100).clip("Sample accurate edit", 1, 0, 1);
    const auto timeline = session.read(true);
    ASSERT_EQ(timeline.events.size(), 3u);
    EXPECT_EQ(timeline.events[0].clipName, "Fader ride 01");
    expectPlaced(timeline.events[0], 30, 40, 60 - 11, 11);
    expectPlaced(timeline.events[1], 80, 9, 5);
    expectPlaced(timeline.events[2], 89, 1, 0);
}

TEST(AAFReaderFragments, APieceStaysWhereTheClipHasNoMediaForIt) {
    struct Case {
        const char* name;
        std::function<void(WorkstationSession&)> lay;
        bool fades;
        std::string notice, says;
        // The clip "Take" as it must stay: start, length, source start in frames.
        std::int64_t start, length, source;
        std::size_t events;
    };
    const Case cases[] = {
        {"a fade-in before a take that starts at its media's start",
         [](WorkstationSession& s) { s.gap(30).fragment().fade(9).fragment().clip("Take", 29, 0, 200); }, true,
         "rendered-fade", "\"Take\" has no media before its start", 41, 29, 0, 2},
        {"a fade-out after a take that ends at its media's end",
         [](WorkstationSession& s) { s.clip("Take", 29, 60, 89).fragment().fade(11).fragment(); }, true, "rendered-fade",
         "\"Take\" has no media after its end", 0, 29, 60, 2},
        {"a fragment between a take at its media's end and a clip at its media's start",
         [](WorkstationSession& s) { s.clip("Take", 29, 60, 89).fragment().clip("Next", 20, 0, 100); }, false,
         "edit-fragment", "the clips beside it have no media there", 0, 29, 60, 3},
        {"two rendered fades that touch between clips with media",
         [](WorkstationSession& s) { s.clip("Take", 29, 60, 200).fade(5).fade(5).clip("Next", 20, 50, 100); }, true,
         "rendered-fade", "it touches another rendered piece that stays", 0, 29, 60, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkstationSession session;
        c.lay(session);
        const auto timeline = session.read(c.fades, true);
        ASSERT_EQ(timeline.events.size(), c.events);
        const auto take = std::find_if(timeline.events.begin(), timeline.events.end(),
                                       [](const auto& e) { return e.clipName == "Take"; });
        ASSERT_NE(take, timeline.events.end());
        expectPlaced(*take, c.start, c.length, c.source);
        const auto notices = noticesOf(timeline, c.notice);
        ASSERT_FALSE(notices.empty());
        EXPECT_NE(notices[0]->description.find(c.says), std::string::npos) << notices[0]->description;
        for (const auto* notice : notices) {
            EXPECT_EQ(notice->severity, AAFUnsupportedFeature::Severity::informational);
            EXPECT_NE(notice->description.find("stays a clip of its own"), std::string::npos);
        }
    }
}

TEST(AAFReaderFragments, ARenderedFadeBetweenTwoClipsBecomesACrossFade) {
    auto session = [](std::int64_t nextStart) {
        WorkstationSession s;
        s.clip("A", 30, 10, 200).fragment().fade(10).fragment().clip("B", 30, nextStart, 200);
        return s;
    };
    // The fragment before joins A, the one after the fade: A plays 11 frames
    // longer, B starts 11 frames earlier in the track and in its media.
    const auto crossed = session(40).read(true);
    ASSERT_EQ(crossed.events.size(), 2u);
    expectPlaced(crossed.events[0], 0, 42, 10, 0, 11);
    expectPlaced(crossed.events[1], 31, 41, 40 - 11, 11);
    EXPECT_TRUE(crossed.unsupportedFeatures.empty());

    // B has only 5 frames before its start: the rendered cross-fade stays, and nothing moves.
    const auto kept = session(5).read(true);
    ASSERT_EQ(kept.events.size(), 3u);
    expectPlaced(kept.events[0], 0, 31, 10);
    expectPlaced(kept.events[1], 31, 11, 1);
    expectPlaced(kept.events[2], 42, 30, 5);
    const auto notices = noticesOf(kept, "rendered-fade");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0]->description.find("cross-fade"), std::string::npos) << notices[0]->description;
    EXPECT_NE(notices[0]->description.find("\"B\" has no media before its start"), std::string::npos);
}

TEST(AAFReaderFragments, AClipsGainCurveKeepsItsPlaceWhenTheClipGrows) {
    WorkstationSession session;
    session.gap(30).fragment().fade(9).fragment().clip("Take", 29, 60, 200).withGain(0.5, 1.0);
    const auto timeline = session.read(true);
    ASSERT_EQ(timeline.events.size(), 1u);
    expectPlaced(timeline.events[0], 30, 40, 60 - 11, 11);
    // 11 frames earlier of 40: the curve starts where it started, 11/40 into the clip.
    ASSERT_TRUE(timeline.events[0].clipGainAutomation);
    const auto& points = timeline.events[0].clipGainAutomation->points;
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].timelineOffset, AAFRational(11, 40));
    EXPECT_EQ(points[0].value, 0.5);
    EXPECT_EQ(points[1].timelineOffset, AAFRational(1));
}

// Sessions of the same shape written by another AAF library (pyaaf2, from
// shared/peers) into `dir`; false where pyaaf2 is not there.
bool writeSessionsWithAnotherLibrary(const testing::TempDir& dir) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) return false;
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const auto made = testing::runTool({"/usr/bin/env", "PYTHONPATH=" + pyaaf2->string(), "/usr/bin/python3",
                                        (std::filesystem::path(root ? root : ".") / "tests/AAFTool/workstation_session.py").string(),
                                        dir.path().string()});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return made.exitCode == 0;
}

AAFTimeline readSession(const testing::TempDir& dir, const std::string& name, bool fades, bool fragments = false) {
    AAFWorkerProtocol::Request request;
    request.aafPath = (dir / name).string();
    request.workDirectory = dir.path().string();
    request.recoverProToolsTrueFades = fades;
    request.removeProToolsSampleAccurateEditFragments = fragments;
    return AAFReader::process(request).timeline;
}

// Read as LibAAF's aaftool reads them with --pt-true-fades, in samples at 48 kHz.
TEST(AAFReaderFragments, SessionsAnotherLibraryWroteReadAsAnIndependentReaderReadsThem) {
    testing::TempDir dir;
    if (!writeSessionsWithAnotherLibrary(dir)) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    auto read = [&](const std::string& name) { return readSession(dir, name, true); };
    auto at48k = [](const AAFRational& seconds) { return (seconds * AAFRational(48000)).roundedInt64(); };

    const auto crossed = read("crossfade.aaf");
    ASSERT_EQ(crossed.events.size(), 2u);
    const AAFClipEvent &a = crossed.events[0], &b = crossed.events[1];
    EXPECT_EQ(at48k(a.timelineStart), 0);
    EXPECT_EQ(at48k(a.duration), 67200);
    EXPECT_EQ(a.sourceStartSample, 16000);
    EXPECT_EQ(at48k(b.timelineStart), 49600);
    EXPECT_EQ(at48k(b.duration), 65600);
    EXPECT_EQ(b.sourceStartSample, 46400);
    ASSERT_TRUE(a.fadeOut && b.fadeIn);
    EXPECT_EQ(at48k(a.fadeOut->duration), 17600);
    EXPECT_EQ(at48k(b.fadeIn->duration), 17600);

    const auto kept = read("short.aaf");
    ASSERT_EQ(kept.events.size(), 2u);
    EXPECT_EQ(at48k(kept.events[0].duration), 46400);
    EXPECT_EQ(kept.events[0].sourceStartSample, 96000);
    EXPECT_FALSE(kept.events[0].fadeOut);
    EXPECT_EQ(at48k(kept.events[1].timelineStart), 46400);
    EXPECT_EQ(at48k(kept.events[1].duration), 20800);
    EXPECT_EQ(noticesOf(kept, "rendered-fade").size(), 1u);

    // Everything but its place says the fragment is one: it joins the clip it follows.
    const auto moved = read("moved.aaf");
    ASSERT_EQ(moved.events.size(), 2u);
    EXPECT_EQ(at48k(moved.events[0].duration), 31 * 1600);
    EXPECT_EQ(at48k(moved.events[1].timelineStart), 31 * 1600);
    EXPECT_EQ(moved.unsupportedFeatures.size(), 0u);
}

// The pieces rendered on a multichannel track name no channel: each plays the
// channels of the clip it follows, else of the one it leads into, read as an
// import reads (fragments removed), with nothing removed and with fades recovered.
TEST(AAFReaderFragments, RenderedPiecesPlayTheChannelsOfTheirClip) {
    testing::TempDir dir;
    if (!writeSessionsWithAnotherLibrary(dir)) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    using R = AAFChannelRole;
    const std::vector<R> wide = {R::left, R::left, R::center, R::right, R::right, R::leftSurround, R::rightSurround, R::lfe};
    const std::vector<R> smpte = {R::left, R::right, R::center, R::lfe, R::leftSurround, R::rightSurround};
    const std::vector<R> film = {R::left, R::center, R::right, R::leftSurround, R::rightSurround, R::lfe};
    struct Case {
        std::string file;
        bool fragments, fades;
        std::size_t clips;  // how many multichannel clips the track reads as
        std::vector<R> roles;
    };
    const Case cases[] = {
        // 7.1 with left and right of centre: the rendered fade-out stays, holding the fragment after it.
        {"surround.aaf", true, false, 3, wide},
        {"surround.aaf", false, false, 5, wide},
        {"surround.aaf", true, true, 2, wide},
        // 5.1 in SMPTE order: a fragment that leads into the clip, one that follows it.
        {"smpte.aaf", false, false, 3, smpte},
        // No name says a role: the workstation's own order stays.
        {"unnamed.aaf", false, false, 3, film},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + (c.fragments ? ", fragments removed" : "") + (c.fades ? ", fades recovered" : ""));
        const AAFTimeline timeline = readSession(dir, c.file, c.fades, c.fragments);
        ASSERT_EQ(timeline.events.size(), c.clips * c.roles.size());
        for (std::size_t e = 0; e < timeline.events.size(); ++e) {
            const auto& event = timeline.events[e];
            const std::size_t channel = e % c.roles.size();
            ASSERT_TRUE(event.nativeChannelGroup);
            EXPECT_EQ(event.nativeChannelGroup->index, static_cast<std::int64_t>(channel));
            EXPECT_EQ(event.channelRole, c.roles[channel]) << "clip " << e / c.roles.size() + 1 << ", channel " << channel + 1;
        }
    }
}

// The workstation's session with fades, a cross-fade on a mono and on a stereo
// track: the clips as an independent reader (LibAAF's aaftool, with
// --pt-remove-sae, and with --pt-true-fades) places them, in samples at 44.1 kHz.
TEST(AAFReaderFragments, TheWorkstationsSampleSessionReadsAsAnIndependentReaderReadsIt) {
    const auto folder = testing::aafSamplesFolder();
    if (!folder) GTEST_SKIP() << "the AAF files of other applications (shared/aaf-samples) are not beside the checkout";
    struct Expected {
        std::int64_t start, length, source, fadeIn = 0, fadeOut = 0;
    };
    struct Reading {
        bool fades;
        std::vector<std::vector<Expected>> tracks;
    };
    const Reading readings[] = {
        // The fragments gone: each fade a clip of its own between the clips.
        {false,
         {{{1295070, 22050, 0}, {1317120, 60270, 22050}, {1377390, 30870, 1470}, {1408260, 82320, 32340},
           {1490580, 19110, 1470}},
          {{1347990, 16170, 0}, {1364160, 11760, 16170}, {1375920, 32340, 1470}, {1408260, 13230, 45570},
           {1421490, 16170, 1470}}}},
        // The fades recovered: a fade-in, a cross-fade over which the two clips overlap, a fade-out.
        {true,
         {{{1295070, 113190, 0, 22050, 30870}, {1377390, 132300, 1470, 30870, 19110}},
          {{1347990, 60270, 0, 16170, 32340}, {1375920, 61740, 13230, 32340, 16170}}}},
    };
    testing::TempDir work;
    auto samples = [](const AAFRational& seconds) { return (seconds * AAFRational(44100)).roundedInt64(); };
    auto fade = [&](const std::optional<AAFFade>& f) { return f ? samples(f->duration) : 0; };
    for (const Reading& reading : readings) {
        SCOPED_TRACE(reading.fades ? "fades recovered" : "fragments removed");
        AAFWorkerProtocol::Request request;
        request.aafPath = (*folder / "aaf" / "PT_Fades.aaf").string();
        request.workDirectory = work.path().string();
        request.recoverProToolsTrueFades = reading.fades;
        request.removeProToolsSampleAccurateEditFragments = true;
        const AAFTimeline timeline = AAFReader::process(request).timeline;
        ASSERT_EQ(timeline.tracks.size(), reading.tracks.size());
        for (std::size_t t = 0; t < reading.tracks.size(); ++t) {
            SCOPED_TRACE("track " + std::to_string(t + 1));
            std::vector<const AAFClipEvent*> clips;
            for (const auto& event : timeline.events)
                if (event.trackID == timeline.tracks[t].id) clips.push_back(&event);
            const std::size_t channels = t == 0 ? 1 : 2;
            ASSERT_EQ(clips.size(), reading.tracks[t].size() * channels);
            for (std::size_t c = 0; c < clips.size(); ++c) {
                SCOPED_TRACE("clip " + std::to_string(c + 1));
                const Expected& want = reading.tracks[t][c / channels];
                EXPECT_EQ(samples(clips[c]->timelineStart), want.start);
                EXPECT_EQ(samples(clips[c]->duration), want.length);
                EXPECT_EQ(clips[c]->sourceStartSample, want.source);
                EXPECT_EQ(fade(clips[c]->fadeIn), want.fadeIn);
                EXPECT_EQ(fade(clips[c]->fadeOut), want.fadeOut);
            }
        }
        EXPECT_TRUE(noticesOf(timeline, "rendered-fade").empty());
        EXPECT_TRUE(noticesOf(timeline, "edit-fragment").empty());
    }
}

}  // namespace
}  // namespace tarvello
