/*
 * Wraps the C bridge's MXF audio reader, DNx decoder and DNx packet reader in objects that hand
 * out sample buffers, frames and packets. Opening creates the object first, opens its handle with
 * an interrupt made from the object's stop token, then copies the stream's facts and gives nothing
 * if they are unusable; destruction closes the handle. The calls for the next item read a return
 * code of 0 as the end, turn a cancelled read into CancellationError, and log and throw other
 * failures. Probing a file goes through a cache shared by the whole process and guarded by its own
 * lock.
 */
#include "Tarvello/Media/DNxMediaSources.h"

#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/ColorConstants.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Bridges/FFmpeg/StopInterrupt.h"
#include "Tarvello/Media/DNxMuxError.h"

namespace tarvello {

namespace {
const Logger& dnxSourcesLog() {
    static const Logger logger("processing");
    return logger;
}

// A handle that did not open: a stop is no reason of the file's.
template <class Handle>
Handle* opened(Handle* handle, const std::stop_token& stop) {
    if (!handle) throwIfCancelled(stop);
    return handle;
}

// Called before the general error branch, so that a stop is not logged and reported as a failed
// read.
void throwIfCancelledRead(int rc) {
    if (rc == DNX_ERR_CANCELLED) throw CancellationError();
}
}  // namespace

// ---- DNxAudioSource ----

std::unique_ptr<DNxAudioSource> DNxAudioSource::open(const std::filesystem::path& path, std::stop_token stop) {
    std::unique_ptr<DNxAudioSource> source(new DNxAudioSource);
    source->stop_ = std::move(stop);
    // Built from the token stored in the object, because the parameter was moved from. The object
    // is on the heap, so the token's address stays the same when the unique_ptr is returned.
    const dnx_interrupt interrupt = bridge::interruptFor(source->stop_);
    dnx_audio_reader* reader = opened(dnx_audio_open_cancellable(path.c_str(), &interrupt), source->stop_);
    if (!reader) return nullptr;
    // From here on the destructor closes the handle, which covers the early return on unusable
    // facts below.
    source->reader_ = reader;
    source->channels = dnx_audio_channels(reader);
    source->sampleRate = dnx_audio_sample_rate(reader);
    source->bitsPerSample = dnx_audio_bits(reader);
    source->isFloat = dnx_audio_is_float(reader) != 0;
    if (source->channels <= 0 || source->sampleRate <= 0 || source->bitsPerSample <= 0) return nullptr;
    auto format = std::make_shared<FormatDescription>();
    format->mediaType = FormatDescription::MediaType::audio;
    format->subtype = fourCharacterCode("lpcm");
    format->sampleRate = source->sampleRate;
    format->formatFlags = (source->isFloat ? FormatDescription::flagFloat : FormatDescription::flagSignedInteger) |
                          FormatDescription::flagPacked;
    format->framesPerPacket = 1;
    // A packet is a single frame, so both sizes are equal: 24-bit stereo gives 24 x 2 / 8 = 6
    // bytes.
    format->bytesPerFrame = format->bytesPerPacket = std::uint32_t(source->bitsPerSample * source->channels / 8);
    format->channelsPerFrame = std::uint32_t(source->channels);
    format->bitsPerChannel = std::uint32_t(source->bitsPerSample);
    source->formatDescription = std::move(format);
    return source;
}

DNxAudioSource::~DNxAudioSource() { dnx_audio_close(reader_); }

std::optional<SampleBuffer> DNxAudioSource::nextSampleBuffer() {
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0, frames = 0;
    int rc = dnx_audio_next(reader_, &data, &size, &frames, nullptr);
    if (rc == 0) return std::nullopt;
    throwIfCancelledRead(rc);
    if (rc < 0 || !data || size <= 0 || frames <= 0) {
        dnxSourcesLog().error("MXF audio read failed (" + std::to_string(rc) + "): " + logPrivate(dnx_last_error()));
        throw MuxError::readerFailed(localizedFormat("error.mxf.audioReadError", {std::int64_t(rc)}));
    }
    SampleBuffer buffer;
    buffer.format = formatDescription;
    // The bytes are copied, so the buffer does not depend on the reader's memory.
    buffer.data.assign(data, data + size);
    buffer.sampleCount = frames;
    // Times come from the running count of delivered frames, not from the file. After 48000 frames
    // at 48000 Hz the next buffer starts at one second, so samplePosition may only advance once
    // this time is set.
    buffer.presentationTime = MediaTime::make(samplePosition, sampleRate);
    buffer.duration = MediaTime::make(frames, sampleRate);
    buffer.decodeTime = MediaTime::invalid();
    samplePosition += frames;
    return buffer;
}

// ---- DNxMediaSource ----

namespace {
// These are two-plane formats: the codes with an x hold ten bits a sample, the others eight. An
// unlisted layout is treated as eight-bit 4:2:0. The fullRange flag has no influence on the
// choice.
std::uint32_t pixelFormatFor(int layout) {
    switch (layout) {
    case DNX_OUT_P010LE: return fourCharacterCode("x420");
    case DNX_OUT_NV16: return fourCharacterCode("422v");
    case DNX_OUT_P210LE: return fourCharacterCode("x422");
    default: return fourCharacterCode("420v");
    }
}
}  // namespace

std::unique_ptr<DNxMediaSource> DNxMediaSource::open(const std::filesystem::path& path, std::stop_token stop) {
    std::unique_ptr<DNxMediaSource> source(new DNxMediaSource);
    source->stop_ = std::move(stop);
    const dnx_interrupt interrupt = bridge::interruptFor(source->stop_);
    dnx_decoder* decoder = opened(dnx_decoder_open_cancellable(path.c_str(), 1, &interrupt), source->stop_);
    if (!decoder) return nullptr;
    source->decoder_ = decoder;
    source->width = dnx_decoder_width(decoder);
    source->height = dnx_decoder_height(decoder);
    int fpsDen = dnx_decoder_fps_den(decoder);
    // 30000 over 1001 gives about 29.97. Without a usable denominator 25 is assumed, so that no
    // division by zero occurs.
    source->frameRate = fpsDen > 0 ? double(dnx_decoder_fps_num(decoder)) / fpsDen : 25.0;
    int tbDen = dnx_decoder_timebase_den(decoder);
    // Zero stands for an unknown time base. The duration then stays unset, and nextFrame takes
    // frame lengths from the frame rate.
    source->timeBase = tbDen > 0 ? double(dnx_decoder_timebase_num(decoder)) / tbDen : 0.0;
    std::int64_t ticks = dnx_decoder_duration(decoder);
    // A negative tick count leaves the duration unset, while zero is kept as a known length. With
    // a time base of 1/25, 250 ticks make 10 seconds.
    if (ticks >= 0 && source->timeBase > 0) source->durationSeconds = source->timeBase * double(ticks);
    source->outputFormat = dnx_decoder_output_format(decoder);
    source->outputsTenBit = source->outputFormat == DNX_OUT_P010LE || source->outputFormat == DNX_OUT_P210LE;
    source->fullRange = dnx_decoder_full_range(decoder) != 0;
    if (source->width <= 0 || source->height <= 0) return nullptr;
    return source;
}

DNxMediaSource::~DNxMediaSource() { dnx_decoder_close(decoder_); }

std::optional<DNxMediaSource::Frame> DNxMediaSource::nextFrame() {
    // The buffer is made before the decoder is asked, because the decoder writes its picture
    // straight into it. At the end of the stream it is simply dropped. Both planes must have
    // memory before the call.
    auto buffer = PixelBuffer::create(pixelFormatFor(outputFormat), width, height);
    if (!buffer || !buffer->baseAddress(0) || !buffer->baseAddress(1)) throw MuxError(MuxError::Case::cannotCreateReader);
    std::int64_t pts = 0, duration = 0;
    int rc = dnx_decoder_next_frame(decoder_, *buffer, &pts, &duration);
    if (rc == 0) return std::nullopt;
    throwIfCancelledRead(rc);
    if (rc < 0) {
        dnxSourcesLog().error("DNx decoding failed (" + std::to_string(rc) + "): " + logPrivate(dnx_last_error()));
        throw MuxError::readerFailed(localizedFormat("error.dnx.decoderError", {std::int64_t(rc)}));
    }
    Frame frame;
    frame.pixelBuffer = std::move(buffer);
    frame.presentationSeconds = timeBase * double(pts);
    // Prefers the frame's own length: 1001 ticks of 1/30000 give about 0.033 seconds. The
    // fallbacks keep the length above zero, the last one being a frame at 25 per second.
    if (timeBase > 0 && duration > 0) frame.durationSeconds = timeBase * double(duration);
    else if (frameRate > 0) frame.durationSeconds = 1.0 / frameRate;
    else frame.durationSeconds = 0.04;
    return frame;
}

// Mixes in the three fields that cacheKey fills. Keys that compare equal must hash equal, so a
// field that equality ignores must not be added here.
std::size_t DNxMediaSource::ProbeCacheKeyHash::operator()(const ProbeCacheKey& key) const {
    std::size_t h = std::hash<std::string>()(key.path);
    h ^= std::hash<std::int64_t>()(key.fileSize) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= std::hash<double>()(key.modificationTime) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

DNxMediaSource::ProbeCacheStorage& DNxMediaSource::probeCache() {
    // Created on first use, which the language makes thread-safe; access to the values afterwards
    // needs the storage's lock.
    static ProbeCacheStorage storage;
    return storage;
}

namespace {
std::optional<DNxMediaSource::ProbeCacheKey> cacheKey(const std::filesystem::path& path) {
    struct stat info {};
    // No key means that the result is not cached, not that the probe fails.
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (error) return std::nullopt;
    DNxMediaSource::ProbeCacheKey key;
    // Makes the path absolute and folds dot segments, so "a/../b.mxf" and "b.mxf" share an entry.
    // Symbolic links are not resolved, so a link and its target are cached separately.
    key.path = absolute.lexically_normal().string();
    key.fileSize = std::int64_t(info.st_size);
    // Size and modification time belong to the key, so a file that was rewritten normally misses
    // its old entry and is probed afresh.
    key.modificationTime = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
    return key;
}
}  // namespace

std::optional<DNxMediaSource::Probe> DNxMediaSource::probe(const std::filesystem::path& path, std::stop_token stop) {
    auto key = cacheKey(path);
    auto& cache = probeCache();
    if (key) {
        // The lock covers the lookup and later the store, but not the slow opening between them.
        // Two threads may therefore probe the same file at once, and the later result replaces the
        // earlier.
        std::lock_guard guard(cache.lock);
        if (auto found = cache.values.find(*key); found != cache.values.end()) return found->second;
    }
    auto source = open(path, std::move(stop));
    // Failures are not stored, so the next call tries the file again.
    if (!source) return std::nullopt;
    Probe result{source->width, source->height, source->frameRate, source->durationSeconds, source->outputsTenBit};
    // Closes the decoder before the lock is waited for.
    source.reset();
    if (key) {
        std::lock_guard guard(cache.lock);
        // A full cache is emptied as a whole instead of dropping single entries; the only cost is
        // that files are probed again.
        if (cache.values.size() >= cache.limit) cache.values.clear();
        cache.values.insert_or_assign(*key, result);
    }
    return result;
}

// ---- DNxPacketPassthrough ----

FieldOrder statedFieldOrder(const std::filesystem::path& path, std::stop_token stop) {
    try {
        const auto probed = MediaAsset::probe(path, stop);
        // Only an interlaced answer settles the matter. Progressive may merely mean that nothing
        // was stated, so in that case the first frame is looked at. Exceptions other than
        // MediaError leave the function.
        if (const auto* track = probed.firstTrack(TrackKind::video); track && isInterlaced(track->fieldOrder))
            return track->fieldOrder;
    } catch (const MediaError&) {
        // Unreadable here, it fails where it is read.
        return FieldOrder::progressive;
    }
    // A container of another tool may state nothing: the first frame's header
    // says whether it holds fields (bit 1) and whether the bottom one is first (bit 0).
    std::error_code notAFile;
    // The error_code form does not throw, and a path that cannot be examined counts as not being a
    // regular file.
    if (!std::filesystem::is_regular_file(path, notAFile)) return FieldOrder::progressive;
    const dnx_interrupt interrupt = bridge::interruptFor(stop);
    dnx_packet_reader* reader = dnx_packets_open_cancellable(path.c_str(), &interrupt);
    if (!reader) return FieldOrder::progressive;
    FieldOrder coded = FieldOrder::progressive;
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0;
    std::int64_t pts = 0, duration = 0;
    // The four leading bytes must match before the flags are believed, and the size test comes
    // before data[5] is read. Low bits of 2 mean top field first and 3 bottom field first; without
    // bit 1 the frame stays progressive.
    if (dnx_packets_next(reader, &data, &size, &pts, &duration) > 0 && data && size > 5 && data[0] == 0 &&
        data[1] == 0 && data[2] == 2 && data[3] == 0x80 && (data[5] & 2))
        coded = (data[5] & 1) ? FieldOrder::bottomFirst : FieldOrder::topFirst;
    dnx_packets_close(reader);
    return coded;
}

void addFieldExtensions(std::map<std::string, std::string>& extensions, FieldOrder order) {
    // Progressive material adds nothing and leaves entries already in the map alone. Below, an
    // interlaced order other than topFirst is written as bottom field first.
    if (!isInterlaced(order)) return;
    extensions[std::string(ColorConstants::fieldCountKey)] = "2";
    extensions[std::string(ColorConstants::fieldDetailKey)] =
        order == FieldOrder::topFirst ? ColorConstants::fieldDetailTopFirst : ColorConstants::fieldDetailBottomFirst;
}

std::unique_ptr<DNxPacketPassthrough> DNxPacketPassthrough::open(
    const std::filesystem::path& path, const std::optional<std::map<std::string, std::string>>& colorExtensions,
    std::stop_token stop) {
    std::unique_ptr<DNxPacketPassthrough> source(new DNxPacketPassthrough);
    source->stop_ = std::move(stop);
    const dnx_interrupt interrupt = bridge::interruptFor(source->stop_);
    dnx_packet_reader* reader = opened(dnx_packets_open_cancellable(path.c_str(), &interrupt), source->stop_);
    if (!reader) return nullptr;
    source->reader_ = reader;
    source->width = dnx_packets_width(reader);
    source->height = dnx_packets_height(reader);
    source->timeBaseNum = dnx_packets_timebase_num(reader);
    source->timeBaseDen = dnx_packets_timebase_den(reader);
    // nextPacket multiplies by the numerator and uses the denominator as its time scale, so both
    // have to be positive.
    if (source->width <= 0 || source->height <= 0 || source->timeBaseNum <= 0 || source->timeBaseDen <= 0)
        return nullptr;
    source->isDNxHR = dnx_packets_is_dnxhr(reader) != 0;
    auto format = std::make_shared<FormatDescription>();
    format->mediaType = FormatDescription::MediaType::video;
    format->subtype = source->isDNxHR ? fourCharacterCode("AVdh") : fourCharacterCode("AVdn");
    format->width = source->width;
    format->height = source->height;
    // Colour comes only from the caller; nothing about it is read from the file here.
    if (colorExtensions) format->extensions = *colorExtensions;
    source->formatDescription = std::move(format);
    return source;
}

DNxPacketPassthrough::~DNxPacketPassthrough() { dnx_packets_close(reader_); }

std::optional<DNxPacketPassthrough::Packet> DNxPacketPassthrough::nextPacket() {
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0;
    std::int64_t pts = 0, duration = 0;
    int rc = dnx_packets_next(reader_, &data, &size, &pts, &duration);
    if (rc == 0) return std::nullopt;
    throwIfCancelledRead(rc);
    if (rc < 0 || !data || size <= 0) {
        dnxSourcesLog().error(std::string("DNx passthrough read failed: ") + logPrivate(dnx_last_error()));
        throw MuxError::readerFailed(localized("error.reader.generic"));
    }
    Packet packet;
    // Only the pointer is handed on, unlike the copy in nextSampleBuffer. The bytes stay the
    // reader's, so a caller that wants to keep them needs its own copy.
    packet.data = data;
    packet.size = size;
    // Ticks below one count as one tick. A damaged file can carry times whose product overflows.
    std::int64_t value = 0, length = 0;
    // With a time base of 1001/30000, a time of 10 ticks becomes 10010/30000 seconds, and a
    // duration of 0 becomes 1001/30000. Keeping whole numbers over the denominator avoids the
    // rounding that seconds in floating point would bring.
    if (__builtin_mul_overflow(pts, std::int64_t(timeBaseNum), &value) ||
        __builtin_mul_overflow(std::max<std::int64_t>(duration, 1), std::int64_t(timeBaseNum), &length)) {
        dnxSourcesLog().error("DNx passthrough read failed: packet time out of range");
        throw MuxError::readerFailed(localized("error.reader.generic"));
    }
    packet.presentationTime = MediaTime::make(value, timeBaseDen);
    packet.duration = MediaTime::make(length, timeBaseDen);
    return packet;
}

}  // namespace tarvello
