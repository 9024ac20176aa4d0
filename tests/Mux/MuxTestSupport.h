#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Media/FloatSoundOutput.h"
#include "Platform/Media/MovieFile.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Platform/Localization/Localization.h"
#include "support/MediaFixtures.h"
#include "support/NoteKeys.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// A picture and a processed sound file opened for one mux, with the request
// that copies the picture and writes the sound as 24-bit PCM.
struct MuxSources {
    std::unique_ptr<MovieFile> picture;
    std::unique_ptr<MovieFile> sound;
    PassthroughMuxer::RunRequest request;

    MuxSources(const std::filesystem::path& picturePath, const std::filesystem::path& soundPath,
               const std::filesystem::path& output) {
        picture = MovieFile::open(picturePath);
        sound = MovieFile::open(soundPath);
        const MediaTrack& video = *picture->tracksOf(TrackKind::video).front();
        const MediaTrack& audio = *sound->tracksOf(TrackKind::audio).front();
        auto& setUp = request.setUp;
        setUp.pictureAsset = picture.get();
        setUp.audioAsset = sound.get();
        setUp.videoOutputCandidates = {MovieReader::trackOutput(video.index)};
        setUp.videoFormatHint = picture->format(video.index);
        setUp.audioOutput = std::make_shared<FloatSoundOutput>(audio.index);
        setUp.outputURL = output;
        setUp.audioSampleRate = audio.sampleRate;
        setUp.audioChannels = audio.channels;
        setUp.audioEncoded = true;
    }

    const MediaTrack& videoTrack() const { return *picture->tracksOf(TrackKind::video).front(); }
};

// A movie's sound as 24-bit PCM at `lufs` by a plain gain under a -1 dBTP ceiling.
inline AudioConversionPlan plainGainPCMPlan(double lufs) {
    AudioConversionPlan pcm;
    pcm.codec = AudioConversionPlan::Codec::pcm();
    pcm.pcmBitDepth = 24;
    pcm.loudness = LoudnessTarget{LoudnessTarget::Mode::integratedLUFS, lufs, -1.0, false, false, ""};
    return pcm;
}

// Lanes go back to their pool shortly after a session closes; a pool must not
// go while a close still drains on its lanes.
inline bool lanesReturned(MediaIO::Pool& pool) {
    for (int i = 0; i < 2000; ++i) {
        if (std::int64_t(pool.availableCount()) == pool.laneCount()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Runs the mux on a two-lane session of its own pool.
inline void runMuxOnOwnPool(PassthroughMuxer::RunRequest request, std::int64_t lanes = 2, std::stop_token stop = {}) {
    MediaIO::Pool pool(lanes);
    // The pool must outlive the lanes' last blocks, on every exit.
    struct WaitForLanes {
        MediaIO::Pool& pool;
        ~WaitForLanes() { lanesReturned(pool); }
    } waitForLanes{pool};
    MediaIO::withSession(pool, 2, stop, [&](MediaIO::Session& session) {
        PassthroughMuxer::runMux(session, std::move(request), stop);
    });
}

// A mix written as 24-bit PCM.
inline AudioConversionPlan pcm24Plan() {
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::pcm();
    plan.pcmBitDepth = 24;
    return plan;
}

// One road a master takes into a movie with its mix.
struct MasterRoad {
    const char* output;
    std::optional<LengthResolution> resolution;
    std::optional<VideoConversionPlan::Codec> codec;
};

// Every road that copies a master's pictures: as they are, extended with
// black or the last picture held, and through the DNx movies.
inline const std::vector<MasterRoad>& copyingRoads() {
    static const std::vector<MasterRoad> roads = {
        {"copied.mov", std::nullopt, std::nullopt},
        {"black.mov", LengthResolution::extendWithBlack(), std::nullopt},
        {"held.mov", LengthResolution::freezeLastFrame(), std::nullopt},
        {"dnx.mov", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::dnxhdMOV},
        {"dnx.mxf", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::dnxhdMXF},
    };
    return roads;
}

// Lays `mix` into `master` by the road as 24-bit PCM; the notes the job is told.
inline std::vector<std::string> layMixInto(const std::filesystem::path& master, const std::filesystem::path& mix,
                                           const std::filesystem::path& output, const MasterRoad& road) {
    std::optional<VideoConversionPlan> plan;
    if (road.codec) {
        plan.emplace();
        plan->codec = *road.codec;
    }
    std::vector<std::string> notes;
    MediaIO::Pool pool(2);
    struct WaitForLanes {
        MediaIO::Pool& pool;
        ~WaitForLanes() { lanesReturned(pool); }
    } waitForLanes{pool};
    PassthroughMuxer::SoundCeiling ceiling;
    ceiling.note = [&notes](const std::string& text) { notes.push_back(text); };
    PassthroughMuxer::mux(master, mix, output, pcm24Plan(), plan, road.resolution, 0, {}, {}, {}, pool, ceiling);
    return notes;
}

// The notes of a road that must lay the mix in; none, and a test failure
// naming why, where it is refused.
inline std::optional<std::vector<std::string>> laidIn(const std::filesystem::path& master,
                                                      const std::filesystem::path& mix,
                                                      const std::filesystem::path& output, const MasterRoad& road) {
    try {
        return layMixInto(master, mix, output, road);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "refused: " << error.what();
        return std::nullopt;
    }
}

// What ffmpeg says when it decodes the whole movie, stopping at the first
// error; empty when every picture and sample decodes.
inline std::string decodingComplaints(const std::filesystem::path& movie) {
    const auto run = runTool({ffmpegTool().string(), "-hide_banner", "-nostdin", "-v", "error", "-xerror", "-i",
                              movie.string(), "-f", "null", "-"},
                             std::chrono::seconds(120));
    return run.exitCode == 0 ? run.output : "exit " + std::to_string(run.exitCode) + ": " + run.output.substr(0, 400);
}

// What a refused piece of work says; a test failure when it is not refused.
inline std::string refusalOf(const std::function<void()>& work) {
    try {
        work();
        ADD_FAILURE() << "delivered";
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// A refusal for damaged pictures that names the master, as the user knows it.
inline void expectDamageNamingMaster(const std::string& text, const std::string& master) {
    EXPECT_TRUE(isTextOf(text, "error.mux.masterPicturesDamaged") || isTextOf(text, "error.media.pictureDamaged"))
        << text;
    EXPECT_NE(text.find("“" + master + "”"), std::string::npos) << text;
}

// A case of a table run in English, in a folder of its own.
template <class Row>
class EnglishTableCase : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override { setLanguageOverride("en"); }
    void TearDown() override { setLanguageOverride(""); }
    TempDir dir;
};

// A row's file name as a case name.
template <class Row>
std::string caseNameOf(const ::testing::TestParamInfo<Row>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

}  // namespace tarvello::testing
