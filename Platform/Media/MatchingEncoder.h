#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Media/MovieSample.h"

struct AVCodecContext;
struct AVFrame;

namespace tarvello {

// Encodes pictures in the codec of a compressed picture stream, so that they
// can be appended to a copy of that stream: H.264 (libx264) and HEVC (libx265)
// without frame reordering, key frame first and parameter sets in band (for a
// stream stored as 'hvc1', which allows none in its samples, out of band: each
// sample then names the codec set-up that decodes it); AV1 (libaom) likewise
// with its sequence header out of band; MPEG-2 and MPEG-4 Visual as a closed
// group of pictures with its own headers (MPEG-4's saying pictures may be
// reordered where the stream's are), VP9 (libvpx) without hidden frames,
// each at the stream's sampling and profile; ProRes (prores_ks) at the
// stream's own profile; Photo-JPEG; DV. Raster and colour follow the stream,
// and so do the fields of interlaced H.264, MPEG-2 and ProRes.
class MatchingEncoder {
public:
    // None when the stream's codec has no matching encoder here or it refuses.
    static std::unique_ptr<MatchingEncoder> open(const StreamFormat& source, MediaTime frameDuration);
    ~MatchingEncoder();
    MatchingEncoder(const MatchingEncoder&) = delete;
    MatchingEncoder& operator=(const MatchingEncoder&) = delete;

    // `count` copies of `picture` (black when null) at 0, d, 2d, ..., the first
    // one a key frame, in presentation order. Empty when encoding fails.
    std::vector<MovieSample> encode(const AVFrame* picture, int count);
    // Whether the encoder makes one intra-only picture per call (ProRes, JPEG).
    bool isIntraOnly() const { return intraOnly_; }

private:
    MatchingEncoder() = default;
    std::shared_ptr<AVFrame> convert(const AVFrame* picture);

    AVCodecContext* context_ = nullptr;
    MediaTime frameDuration_;
    // NAL length size of a stream stored length-prefixed (avcC, hvcC); 0 for start codes.
    int nalLengthSize_ = 0;
    bool intraOnly_ = false;
    // HEVC whose parameter sets stay in the extradata, and the set-up that holds them.
    bool parameterSetsApart_ = false;
    std::shared_ptr<const AVCodecParameters> ownCodec_;
    std::uint32_t sourceTag_ = 0;
    int fieldOrder_ = 0;  // 0 whole frames, 1 top field first, 2 bottom field first
    // MPEG-4 Visual pictures joining a stream whose pictures are reordered.
    bool joinsReorderedPictures_ = false;
};

// The display matrix of a picture track (QuickTime's fixed point); none without one.
std::optional<std::array<std::int32_t, 9>> readDisplayMatrix(const std::filesystem::path& path, int trackIndex,
                                                              std::stop_token stop = {});

// An opaque black picture (BGRA 00 00 00 FF); none for a size that is not positive.
std::shared_ptr<const AVFrame> blackPicture(int width, int height);

// The ProRes profile number of prores_ks for a ProRes code ('apco' 0 ... 'ap4x' 5).
std::optional<int> proResProfile(std::uint32_t fourCC);

// The sample of a track with the greatest presentation time at or after
// `fromSeconds` (the first of equals), with its bytes copied. None when the
// track has none or cannot be read. Throws CancellationError when stopped.
std::optional<MovieSample> lastTrackSample(const std::filesystem::path& path, int trackIndex, double fromSeconds,
                                           std::stop_token stop = {});

// The presentation times of a track's last pictures, however they come in
// (reordered or not), from which the length of pictures added after them is
// read.
class LastPictureTimes {
public:
    void add(MediaTime presentation, MediaTime statedLength);
    // The length pictures added after the last one go on at: the middle of
    // the steps between the last few shown pictures (a gap where a cut left
    // pictures out, or one late picture, is no rate), else the length the last
    // sample states where the samples come in the order they are shown. A
    // last sample's length is no rate: a muxer guesses it, an edit's end cuts
    // it short or draws it out, and a reordered picture's is a decoding step.
    // None without a plausible one (0.5 ms to 1 s).
    std::optional<MediaTime> extensionStep() const;
    bool reordered() const { return reordered_; }

private:
    std::vector<MediaTime> times_;  // ascending, the last few
    MediaTime lastStated_ = MediaTime::invalid();
    bool reordered_ = false;
};

// How long the last picture of a track shows (LastPictureTimes), read from its
// samples at or after `fromSeconds`: pictures that follow the track are
// spaced by it, so a rate that changes within the track goes on at its last
// one. Throws CancellationError when stopped.
std::optional<MediaTime> lastPictureLength(const std::filesystem::path& path, int trackIndex, double fromSeconds,
                                           std::stop_token stop = {});

// The decoded picture with the greatest presentation time at or after
// `fromSeconds`, in the decoder's own pixel format. None when nothing decodes.
// Throws CancellationError when stopped.
std::shared_ptr<const AVFrame> lastDecodedPicture(const std::filesystem::path& path, int trackIndex,
                                                  double fromSeconds, std::stop_token stop = {});

}  // namespace tarvello
