/*
 * Opens a finished media file through FFmpeg and judges from its tracks and their last seconds
 * whether it was written to the end. Both tail checks follow one path: openTrack picks the track
 * and its window, the check finds where the samples in that window end, and reachesEnd compares
 * this with the end the track states. One check takes the samples from packets, the other from the
 * demuxer's index. A file that cannot be opened gives false or unreadable facts, and only a
 * cancellation is passed on as an exception.
 */
#include "Tarvello/Jobs/OutputDelivery/OutputTailReads.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/PictureDecodeCheck.h"

namespace tarvello::OutputTransaction {
namespace {

// Rounds to the nearest 1/600 s: 1.2345 s is 740.7 steps, so it becomes 741/600 = 1.235 s.
double onGrid(double seconds) { return std::round(seconds * 600.0) / 600.0; }

double ticksToSeconds(std::int64_t ticks, AVRational base) { return double(ticks) * av_q2d(base); }

// Cover art is stored as a video stream with the attached-picture flag; without the second test a
// sound file with a cover would count as having a picture track.
bool isPicture(const AVStream* stream) {
    return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

bool isOfKind(const AVStream* stream, TailMediaKind kind) {
    return kind == TailMediaKind::video ? isPicture(stream) : stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

// Both values are positions on the timeline in seconds; end is not a length.
struct TrackRange {
    double start = 0;
    double end = 0;
};

// The track's place on the file's timeline; the container's length stands in
// for a stream that states none.
std::optional<TrackRange> trackRange(const AVFormatContext* input, const AVStream* stream) {
    // A zero denominator or numerator would make the tick conversion, or the later division by the
    // time base, meaningless.
    if (stream->time_base.num <= 0 || stream->time_base.den <= 0) return std::nullopt;
    const double start =
        stream->start_time != AV_NOPTS_VALUE ? ticksToSeconds(stream->start_time, stream->time_base) : 0.0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return TrackRange{start, start + ticksToSeconds(stream->duration, stream->time_base)};
    // The container states its length in AV_TIME_BASE units, so 12,500,000 means 12.5 s.
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0)
        return TrackRange{start, double(input->duration) / AV_TIME_BASE};
    return std::nullopt;
}

// The stream belongs to the context held by input, so the pointer is valid only as long as that
// handle lives.
struct OpenTrack {
    ffmpeg::InputPtr input;
    AVStream* stream = nullptr;
    TrackRange range;
    TailTimeRange window;
};

// The first track of the kind with its tail window; none on any failure.
std::optional<OpenTrack> openTrack(const std::filesystem::path& path, TailMediaKind kind,
                                   std::optional<double> minimumDuration, double tolerance) {
    OpenTrack track;
    try {
        track.input = ffmpeg::openInput(path.string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (unsigned i = 0; i < track.input->nb_streams; ++i) {
        AVStream* stream = track.input->streams[i];
        // The first match wins. Everything else, later tracks of the same kind included, is marked
        // for discarding so the demuxer can skip its packets.
        if (!track.stream && isOfKind(stream, kind)) track.stream = stream;
        else stream->discard = AVDISCARD_ALL;
    }
    if (!track.stream) return std::nullopt;
    const auto range = trackRange(track.input.get(), track.stream);
    if (!range) return std::nullopt;
    const auto window = tailWindow(range->start, range->end, minimumDuration, tolerance);
    if (!window) return std::nullopt;
    track.range = *range;
    track.window = *window;
    return track;
}

// With an end of 10 s and a tolerance of 0.1 s the samples must reach 9.75 s; a tolerance of 0.5 s
// lowers that to 9.5 s. Without a timed sample largestEnd is still minus infinity and the test
// fails.
bool reachesEnd(std::int64_t counted, double largestEnd, const TrackRange& range, double tolerance) {
    return counted > 0 && largestEnd >= range.end - std::max(tolerance, 0.25);
}

}  // namespace

std::optional<TailTimeRange> tailWindow(double trackStart, double trackEnd, std::optional<double> minimumDuration,
                                        double tolerance) {
    if (!std::isfinite(trackStart) || !std::isfinite(trackEnd) || !(trackStart < trackEnd)) return std::nullopt;
    // The minimum is compared with the end position, not with the length: for 60 s and a tolerance
    // of 0.1 s, an end at 59.95 s passes and one at 59.8 s does not.
    if (minimumDuration && trackEnd < *minimumDuration - tolerance) return std::nullopt;
    // A track from 0 to 10 s gives a window starting at 8 s and lasting 2 s; one from 0 to 0.02 s
    // starts at 0 and is widened to 0.05 s.
    const double start = std::max(trackStart, trackEnd - 2.0);
    const double duration = std::max(trackEnd - start, 0.05);
    return TailTimeRange{onGrid(start), onGrid(duration)};
}

OutputAssetFacts loadOutputAsset(const std::filesystem::path& path, std::stop_token stop) {
    OutputAssetFacts facts;
    ffmpeg::InputPtr input;
    try {
        input = ffmpeg::openInput(path.string(), stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Opening may fail with an ordinary error while a stop is pending; that has to surface as
        // a cancellation, not as an unreadable file.
        throwIfCancelled(stop);
        return facts;
    }
    facts.readable = true;
    double streamsEnd = 0;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        // Subtitle, timecode and other data tracks need no decoder and do not affect the result.
        if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO) continue;
        facts.hasAudio = facts.hasAudio || type == AVMEDIA_TYPE_AUDIO;
        facts.hasVideo = facts.hasVideo || isPicture(stream);
        try {
            ffmpeg::openDecoder(path.string(), stream);
        } catch (const std::exception&) {
            // The loop goes on after a decoder fails, so the track kinds and the length are still
            // filled in for an unreadable file.
            facts.readable = false;
        }
        if (const auto range = trackRange(input.get(), stream)) streamsEnd = std::max(streamsEnd, range->end);
    }
    // The container's length takes precedence, then the latest end among the tracks. With neither,
    // the length stays empty.
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0)
        facts.durationSeconds = double(input->duration) / AV_TIME_BASE;
    else if (streamsEnd > 0 && std::isfinite(streamsEnd))
        facts.durationSeconds = streamsEnd;
    return facts;
}

bool readTailPayload(const std::filesystem::path& path, TailMediaKind kind, std::optional<double> minimumDuration,
                     double tolerance) {
    auto track = openTrack(path, kind, minimumDuration, tolerance);
    if (!track) return false;
    AVFormatContext* input = track->input.get();
    AVStream* stream = track->stream;
    const AVRational base = stream->time_base;
    // Seeking counts in ticks of the stream: a window starting at 8 s with a base of 1/25 gives
    // 200. Rounding down keeps the target from falling after the window's start.
    const std::int64_t target = std::int64_t(std::floor(track->window.start / av_q2d(base)));
    // A failed seek leaves the reader at the start: slower, same answer.
    av_seek_frame(input, stream->index, target, AVSEEK_FLAG_BACKWARD);

    auto packet = ffmpeg::makePacket();
    std::int64_t counted = 0;
    double largestEnd = -std::numeric_limits<double>::infinity();
    bool completed = false;
    while (true) {
        // The same packet is reused on each pass, so its previous data has to be released before
        // the next read.
        av_packet_unref(packet.get());
        const int rc = av_read_frame(input, packet.get());
        if (rc == AVERROR_EOF) {
            completed = true;
            break;
        }
        // Only a clean end of file sets completed; a read error makes the result false even if
        // samples near the end were already counted.
        if (rc < 0) break;
        if (packet->stream_index != stream->index) continue;
        if (packet->flags & AV_PKT_FLAG_CORRUPT) break;  // a sample cut off by the end of the file
        const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        // A packet without any timestamp counts as read but cannot show how far the track reaches,
        // so such packets alone never pass.
        if (pts == AV_NOPTS_VALUE) {
            ++counted;
            continue;
        }
        const double duration = packet->duration > 0 ? ticksToSeconds(packet->duration, base) : 0.0;
        const double end = ticksToSeconds(pts, base) + duration;
        if (end < track->window.start) continue;  // before the window: the seek lands on a key frame
        ++counted;
        // Packets arrive in decoding order, and with reordered pictures the last one read need not
        // end last; hence the maximum.
        largestEnd = std::max(largestEnd, end);
    }
    return completed && reachesEnd(counted, largestEnd, track->range, tolerance);
}

bool readTailSampleReferences(const std::filesystem::path& path, TailMediaKind kind,
                              std::optional<double> minimumDuration, double tolerance) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || status.st_size <= 0) return false;
    const std::int64_t fileSize = status.st_size;
    auto track = openTrack(path, kind, minimumDuration, tolerance);
    if (!track) return false;
    AVStream* stream = track->stream;
    const AVRational base = stream->time_base;
    const int entries = avformat_index_get_entries_count(stream);
    // Without index entries there is nothing to judge by, which counts as a failure.
    if (entries <= 0) return false;

    std::int64_t counted = 0;
    double largestEnd = -std::numeric_limits<double>::infinity();
    std::int64_t previousStep = 0;
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        if (!entry) return false;
        // The index holds no durations: a sample lasts until the next one starts,
        // the last as long as the one before it.
        const AVIndexEntry* next = i + 1 < entries ? avformat_index_get_entry(stream, i + 1) : nullptr;
        // Timestamps 0, 1024 and 2048 give steps of 1024 and 1024; the last entry reuses 1024 and
        // ends at 3072. A single entry gets a step of 0.
        const std::int64_t step = next ? next->timestamp - entry->timestamp : previousStep;
        previousStep = step;
        // A timestamp lower than its predecessor gives a negative step; the clamp keeps a sample
        // from ending before it starts.
        const double end = ticksToSeconds(entry->timestamp + std::max<std::int64_t>(step, 0), base);
        if (end < track->window.start) continue;
        if (entry->pos < 0 || entry->pos >= fileSize) return false;
        // In a file of 1000 bytes, a sample of 20 bytes at position 990 has only 10 bytes left and
        // fails. An entry without a size is checked by its position alone.
        if (entry->size >= 1 && fileSize - entry->pos < std::int64_t(entry->size)) return false;
        ++counted;
        largestEnd = std::max(largestEnd, end);
    }
    return reachesEnd(counted, largestEnd, track->range, tolerance);
}

}  // namespace tarvello::OutputTransaction

namespace tarvello::OutputTransaction {

// The helper reports a picture that cannot be decoded, so finding none is the success case.
bool picturesDecode(const std::filesystem::path& path, std::stop_token stop) {
    return !undecodablePictureAt(path, std::move(stop));
}

}  // namespace tarvello::OutputTransaction
