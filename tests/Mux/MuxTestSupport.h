#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "Platform/Media/FloatSoundOutput.h"
#include "Platform/Media/MovieFile.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "support/MediaFixtures.h"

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

}  // namespace tarvello::testing
