#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SoundlessSamples.h"

namespace tarvello {

// One sound track read by frame position into planes of 32-bit floats, or of
// 32-bit integers where the stream holds 32-bit integer samples. Reading moves
// forwards; a position a little behind is served from the frames kept, only a
// position further back seeks. Float samples that hold no sound
// (holdsNoSound) are read as silence, as every road reads them.
class PlanarSoundFile {
public:
    enum class SampleForm { float32, int32 };

    struct Block {
        SampleForm form = SampleForm::float32;
        std::int64_t frames = 0;
        std::vector<std::vector<float>> floats;        // per channel, when float32
        std::vector<std::vector<std::int32_t>> ints;   // per channel, when int32
    };

    // Throws MediaError (a FIFO or device is refused before it is opened).
    explicit PlanarSoundFile(const std::filesystem::path& path, std::stop_token stop = {});
    ~PlanarSoundFile();
    PlanarSoundFile(const PlanarSoundFile&) = delete;
    PlanarSoundFile& operator=(const PlanarSoundFile&) = delete;

    const MediaTrack& track() const { return track_; }
    int channels() const { return track_.channels; }
    double sampleRate() const { return double(track_.sampleRate); }
    // The sample depth the stream states; none for lossy sound.
    std::optional<int> bitDepth() const;
    // Frames the file states (or holds, when it states nothing); for lossy
    // sound outside MPEG-4, the frames the decoder delivers, without the
    // encoder delay and padding the container marks. MPEG-4's statement is
    // exact: reading ends there, before the encoder's padding.
    std::int64_t length() const { return length_; }
    // The length when it was found by decoding the whole stream (reading then
    // starts after a seek back, which a lossy decoder's first frames depend on).
    std::optional<std::int64_t> decodedLength() const {
        return lengthDecoded_ ? std::optional<std::int64_t>(length_) : std::nullopt;
    }
    // Whether the stated length is more than the file's bytes can hold.
    bool lengthExceedsFile() const { return lengthExceedsFile_; }
    // Reading ends at `frames` where they are fewer than stated: a copy cut
    // short of its header is read in the whole frames its facts found.
    void endAt(std::int64_t frames);
    SampleForm form() const { return form_; }

    std::int64_t framePosition() const { return position_; }
    void setFramePosition(std::int64_t frame) { position_ = frame < 0 ? 0 : frame; }

    // Up to `frames` frames from the position into `block`; the position moves
    // on by what arrived (fewer at the end). Throws MediaError when reading fails.
    std::int64_t read(std::int64_t frames, Block& block);

    // Where given, the samples read as silence for holding no sound are
    // counted there, each once however often its frames are read again.
    void countSoundlessInto(SoundlessSampleCount* count) { soundless_ = count; }

private:
    struct State;
    void decodeUntil(std::int64_t end);
    // Silences the samples of the last `appended` frames decoded that hold no sound.
    void silenceSoundless(std::int64_t appended);
    void seekTo(std::int64_t frame);
    std::int64_t countByDecoding();

    std::unique_ptr<State> state_;
    MediaTrack track_;
    SampleForm form_ = SampleForm::float32;
    std::int64_t length_ = 0;
    bool lengthExceedsFile_ = false;
    bool lengthDecoded_ = false;
    std::int64_t position_ = 0;
    SoundlessSampleCount* soundless_ = nullptr;
    std::int64_t soundlessCountedTo_ = 0;  // the frames decoded so far whose silenced samples were counted
};

}  // namespace tarvello
