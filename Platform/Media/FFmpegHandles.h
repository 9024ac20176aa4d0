#pragma once

// Owning wrappers of the codec library's objects, shared by the media layer.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Files/OpenedFile.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/ShownPictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace tarvello::ffmpeg {

// Closes an input of openInput() together with the file it reads.
struct InputCloser {
    void operator()(AVFormatContext* context) const;
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketCloser {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameCloser {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;

// Opens a file and reads its stream information; throws MediaError. Only a
// regular file is opened (a FIFO or device is refused with notRegularFile before
// anything waits on it); the library reads it through our own descriptor, and
// every read and every wait of the library ends once `stop` is requested
// (CancellationError).
InputPtr openInput(const std::string& path, std::stop_token stop = {});
// The same over a file opened before: its readers share the one opening, each
// at a position of its own.
InputPtr openInput(const OpenedFilePtr& file, std::stop_token stop = {});
// Opens a file for the readers of one road; MediaError as openInput names it
// (notRegularFile, cannotOpen).
OpenedFilePtr openForReading(const std::string& path);

// Reads the stream information of an input just opened on `fd`. A 16-bit
// WAV's first packets are probed for compressed sound written as samples (DTS
// or AC-3 in a CD-style WAV): left alone the library reads 32 packets for it,
// trying every format at each doubling, most of a WAV's opening time. The
// probe is bounded, and a file already found to hold plain samples (same
// device, inode, size and change time) is not probed again.
// Fails with unvouchedSampleWords for a WAV whose samples no reading can
// vouch for (see readWavSamplesAsTheirFormat).
int findStreamInfo(AVFormatContext* input, int fd);
inline constexpr int unvouchedSampleWords = FFERRTAG('W', 'O', 'R', 'D');
// The text of a failure of findStreamInfo, to name beside the file.
std::string streamInfoErrorText(int code);
// The frames the compressed sound carried in a WAV's samples (IEC 61937
// bursts, raw DTS or AC-3 words) decodes to, counted once per file when an
// input of openInput() was opened; its stream and the file state the same
// length. None for every other input, and where the sound could not be
// decoded to its end.
std::optional<std::int64_t> codedSoundFrames(const AVFormatContext* input);

// Hears the sound a WAV of coded sound decodes to while its frames are
// counted as it is opened, so that the one decode also serves what else wants
// that sound (its loudness). Not called where the file's length was known
// from an earlier opening.
class DecodedSoundListener {
public:
    virtual ~DecodedSoundListener() = default;
    // Before the first frame: `input` is the opening whose streams were found,
    // its first the coded sound, its length not yet stated.
    virtual void begin(const AVFormatContext& input) noexcept { (void)input; }
    // Each decoded frame, in order; a throw ends the listening, not the count.
    // It may take the frame's buffers (av_frame_move_ref): the decode is done
    // with them, and taking them costs no allocation.
    virtual void hear(AVFrame& frame) = 0;
    // The decode came to the end of the sound (true) or broke off.
    virtual void end(bool whole) noexcept = 0;
};

// While one lives, the openings made on this thread tell `listener` the coded
// sound they count.
class ListenToCodedSound {
public:
    explicit ListenToCodedSound(DecodedSoundListener& listener);
    ~ListenToCodedSound();
    ListenToCodedSound(const ListenToCodedSound&) = delete;
    ListenToCodedSound& operator=(const ListenToCodedSound&) = delete;

private:
    DecodedSoundListener* previous_;
};

// Whether findStreamInfo found the file, as it is now, a WAV of plain PCM
// samples: its sound data then decodes to the values its bytes code.
bool isKnownPlainSampleFile(const std::string& path);
bool isKnownPlainSampleFile(const OpenedFile& file);

// The opening an input of openInput() reads through; none for other inputs.
OpenedFilePtr openingOf(const AVFormatContext* input);

// Whether the stop of an input of openInput() was requested: a failure then is
// a cancellation, not a damaged file.
bool stopRequested(const AVFormatContext* input);
// Throws CancellationError when the input's stop was requested, else MediaError.
[[noreturn]] void throwReadFailure(const AVFormatContext* input, MediaError::Case errorCase, const std::string& path,
                                   int code);

// A decoded sound frame whose channel count or rate differs from what the
// reader was set up for; throws MediaError (formatChanged) naming the change.
void requireSameSoundFormat(const AVFrame* frame, int channels, int sampleRate, const std::string& path);

// The stream's own start in its ticks; 0 when it states none. Positions in a
// stream count from here, so a transport stream that starts at 1.4 s reads its
// first sample as position 0.
std::int64_t streamStartTicks(const AVStream* stream);

// A decoder for one stream, opened with the stream's parameters; throws MediaError.
// `errorRecognition` adds to the decoder's checks (AV_EF_EXPLODE: damage is an error).
CodecPtr openDecoder(const std::string& path, const AVStream* stream, int errorRecognition = 0);

// The stream to use: `requested` when it is of the wanted type, the first
// stream of that type for `firstStreamOfType`, or the library's best stream of
// that type for -1; throws MediaError (noTrack) otherwise.
inline constexpr int firstStreamOfType = -2;
int selectStream(AVFormatContext* input, AVMediaType type, int requested, const std::string& path);

// The facts of one stream as the media layer reports them.
MediaTrack describeStream(const AVStream* stream, const AVFormatContext* container = nullptr);

// A picture stream's rate: the one step all its samples follow at, where
// its container's average says otherwise (a last sample that runs on to the
// end of an edit, or pictures an edit hides before its start, weigh in the
// average of a stream-copy cut), else that average. `changes`: its samples
// follow at no one step (a rate that changes, a late picture), and the
// average is theirs. Read from an index of every sample; without one, the
// container's average as it stands.
struct PictureRate {
    AVRational rate;
    bool changes = false;
};
PictureRate pictureRateOf(const AVStream* stream);

// QuickTime and MP4 state the true length of compressed sound in their edit
// list, but the demuxer here only trims the priming, not the padding at the end:
// the stated frame count, to cut decoded sound to; none for other sources.
std::optional<std::int64_t> statedAudioFrames(const AVFormatContext* input, const AVStream* stream);

// Cuts a PCM packet torn inside a frame to whole frames of `blockAlign` bytes
// (0: not PCM, left alone); false when no whole frame is left to decode (an
// empty packet would read as the end of the stream).
bool trimToWholeFrames(AVPacket* packet, int blockAlign);

PacketPtr makePacket();
FramePtr makeFrame();

// Labels a decoded picture with the range its stream states, where its decoder
// cannot know one (ProRes and DNx hold none of their own) and says limited.
void keepStatedRange(const AVStream* stream, AVFrame* frame);

// Reads packets of one stream and decodes them, one frame at a time; a
// sound frame the decoder refuses as damaged is skipped, as players skip it.
class FrameDecoder {
public:
    // blockAlign > 0 (PCM): a packet torn inside a frame is cut to whole frames.
    FrameDecoder(AVFormatContext* input, int streamIndex, AVCodecContext* decoder, std::string path, int blockAlign = 0);
    ~FrameDecoder();
    // The next frame into `frame`; false at the end. Throws MediaError; a
    // picture that cannot be decoded is named by its time (pictureDamaged).
    bool next(AVFrame* frame);
    // After a seek of the input: forget buffered frames and any end seen.
    void restart();
    // From now on pictures are judged as a player shows them (ShownPictures):
    // the first shown picture that is damaged, marked so by the decoder or
    // never given back ends the read naming its own time, whatever the
    // decoder's threads; a picture no player shows may fail.
    void judgeAsShown();

    // Whether the decoder of `codec` marks the pictures it conceals only when
    // it decodes on one thread (its frame threads hand a picture on before its
    // damage is known).
    static bool concealsOnlyOnOneThread(AVCodecID codec);

private:
    AVFormatContext* input_;
    int streamIndex_;
    AVCodecContext* decoder_;
    std::string path_;
    int blockAlign_;
    PacketPtr packet_;
    bool inputEnded_ = false;
    bool decoderEnded_ = false;
    // The presentation time of the last picture handed to the decoder.
    std::int64_t sentTime_ = AV_NOPTS_VALUE;
    std::unique_ptr<ShownPictures> shown_;
    // The times of the last pictures handed over, where frame threads may still hold them.
    std::vector<std::int64_t> inFlight_;
    MediaError failure(int code) const;
    MediaError damagedAt(std::int64_t ticks, const std::string& detail) const;
    // A refusal of the decoder, judged as shown; throws when a shown picture is damaged.
    void judgeRefusal(int code);
    void throwIfDamaged(const char* detail) const;
};

// Keeps the library's own console output to errors, once per process.
void quietLibraryLog();

// While one lives on a thread, the library's messages from that thread go
// nowhere, for readers that never log (a damaged file's opening and reading).
// A decoder's own threads need its context's level too (FrameReader's quietDecoder).
class SilentLibraryLog {
public:
    SilentLibraryLog();
    ~SilentLibraryLog();
    SilentLibraryLog(const SilentLibraryLog&) = delete;
    SilentLibraryLog& operator=(const SilentLibraryLog&) = delete;
};

}  // namespace tarvello::ffmpeg
