#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/Media/MediaSample.h"
#include "Platform/Media/MovieSample.h"

namespace tarvello {

namespace ffmpeg {
class GuardedInput;
}

// Decoded pictures of one video track, turned upright by the track's display
// rotation, scaled to a render size and converted to a pixel format; either at
// the source's own frame times or on a fixed grid of frame times.
class FrameReader {
public:
    // How the pictures are laid out in time and space.
    struct Composition {
        int renderWidth = 0;
        int renderHeight = 0;
        double rotationDegrees = 0;  // clockwise, as the track displays it
        MediaTime frameDuration;     // the grid step
        // true: one picture per source frame at its own time; false: one picture
        // per grid step from time zero, each the source frame showing then.
        bool keepsSourceTiming = true;
        MediaTime duration;  // nothing at or after this time when valid
        // Source timing only: when valid, reading starts near it and nothing that
        // ends at or before it is handed out (the frame showing then comes first).
        MediaTime start;
        // When valid, every time in and out counts from here (the movie's start
        // in the stream's own times), so that `start`, `duration` and the
        // pictures' times are those a player shows.
        MediaTime origin{};
    };
    // The pictures asked for: pixel format ('420v', '420f', '2vuy', 'v210', 'BGRA') and size.
    struct Settings {
        std::uint32_t pixelFormat = 0;
        std::optional<int> width;
        std::optional<int> height;
        // Interlaced pictures come out deinterlaced even at their own height,
        // for an encoder that codes whole frames only.
        bool deinterlace = false;
        // Only a few pictures are read (a scan of the head or the tail): a
        // small picture then decodes on one thread, sooner than the decoder's
        // frame threads can start and stop.
        bool briefRead = false;
        // For a reader that never logs: the decoder's messages on damaged
        // pictures are kept back; the damage still shows in what it reads.
        bool quietDecoder = false;
        // For a reader whose pictures go into a delivery: the first shown
        // picture that is damaged ends the read (pictureDamaged with its time)
        // whatever the machine's processors, and pictures no player shows
        // (before an edit, leading a key picture) may fail.
        bool refusesDamage = false;
    };

    static bool supportsPixelFormat(std::uint32_t pixelFormat);

    // Throws MediaError when the track cannot be decoded or the settings do not fit.
    FrameReader(std::unique_ptr<ffmpeg::GuardedInput> input, int streamIndex, const Composition& composition,
                const Settings& settings);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The next picture, none at the end. Throws MediaError, or CancellationError when stopped.
    std::optional<MovieSample> next();
    // From any thread: a blocked read returns at once.
    void interrupt();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvello
