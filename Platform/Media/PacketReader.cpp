/*
 * Opens one track of a media file and hands out its compressed packets without decoding them. The
 * constructor picks the track and copies its format and set-up bytes; each next() then refills the
 * one packet held in State, so a MediaPacket has to be used, or turned into a sample with
 * sampleOf, before the following call. The index queries look only at what the demuxer already
 * holds and leave the read position alone.
 */
#include "Platform/Media/PacketReader.h"

#include <algorithm>
#include <cstring>

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MediaError.h"

namespace tarvello {

struct PacketReader::State {
    ffmpeg::InputPtr input;
    ffmpeg::PacketPtr packet;
    int streamIndex = -1;
    int read = 0;  // packets of the track read so far
};

PacketReader::PacketReader(const std::filesystem::path& path, TrackKind kind, int trackIndex, std::stop_token stop)
    : state_(std::make_unique<State>()), path_(path) {
    std::string name = path.string();
    AVMediaType type = kind == TrackKind::video ? AVMEDIA_TYPE_VIDEO
                       : kind == TrackKind::audio ? AVMEDIA_TYPE_AUDIO
                       : kind == TrackKind::subtitle ? AVMEDIA_TYPE_SUBTITLE
                                                     : AVMEDIA_TYPE_DATA;
    state_->input = ffmpeg::openInput(name, std::move(stop));
    state_->streamIndex = ffmpeg::selectStream(state_->input.get(), type, trackIndex, name);
    AVStream* stream = state_->input->streams[state_->streamIndex];
    // Marks the other streams as unwanted so that the demuxer can drop their packets; next() still
    // checks the stream index of whatever arrives.
    for (unsigned i = 0; i < state_->input->nb_streams; ++i)
        if (int(i) != state_->streamIndex) state_->input->streams[i]->discard = AVDISCARD_ALL;
    track_ = ffmpeg::describeStream(stream);
    format_.description.mediaType =
        kind == TrackKind::video ? FormatDescription::MediaType::video : FormatDescription::MediaType::audio;
    format_.description.subtype = track_.fourCC;
    format_.codec = copyCodecParameters(stream->codecpar);
    format_.timeBaseNum = stream->time_base.num;
    format_.timeBaseDen = stream->time_base.den;
    // A null pointer or a zero size skips the copy, which leaves extradata_ empty.
    if (stream->codecpar->extradata && stream->codecpar->extradata_size > 0)
        extradata_.assign(stream->codecpar->extradata, stream->codecpar->extradata + stream->codecpar->extradata_size);
    state_->packet = ffmpeg::makePacket();
}

// Defaulted here and not in the header because unique_ptr needs the complete State to delete it.
PacketReader::~PacketReader() = default;

OpenedFilePtr PacketReader::opening() const { return ffmpeg::openingOf(state_->input.get()); }

std::optional<MediaPacket> PacketReader::next() {
    AVPacket* packet = state_->packet.get();
    // Releases the bytes lent out by the previous call, which ends the life of that MediaPacket's
    // data.
    av_packet_unref(packet);
    while (true) {
        int rc = av_read_frame(state_->input.get(), packet);
        if (rc == AVERROR_EOF) {
            // A torn QuickTime or MPEG-4 file ends quietly where its data ends, but
            // its index still names every sample: fewer read means a damaged source.
            const AVFormatContext* input = state_->input.get();
            const char* demuxer = input->iformat ? input->iformat->name : "";
            // The demuxer name is a comma-separated list, hence the substring test. With 500 index
            // entries and 480 packets read this throws; with 500 read it is an ordinary end.
            if (std::strstr(demuxer, "mp4") &&
                state_->read < avformat_index_get_entries_count(input->streams[state_->streamIndex]))
                throw MediaError(MediaError::Case::readFailed, path_.string(), ffmpegErrorText(AVERROR_INVALIDDATA));
            return std::nullopt;
        }
        if (rc < 0) ffmpeg::throwReadFailure(state_->input.get(), MediaError::Case::readFailed, path_.string(), rc);
        if (packet->stream_index == state_->streamIndex) break;
        av_packet_unref(packet);
    }
    ++state_->read;
    return ffmpeg::borrowedPacket(*packet);
}

std::optional<PacketReader::IndexCensus> PacketReader::indexCensus() const {
    const AVFormatContext* input = state_->input.get();
    if (!input->iformat || !std::strstr(input->iformat->name, "mp4")) return std::nullopt;
    AVStream* stream = input->streams[state_->streamIndex];
    IndexCensus census;
    const int entries = avformat_index_get_entries_count(stream);
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        // Samples an edit list leaves out are never presented.
        if (!entry || (entry->flags & AVINDEX_DISCARD_FRAME)) continue;
        if (entry->size == 0) {
            // samples has not yet counted this entry, so it is the entry's position from 0; later
            // empty entries leave firstEmpty alone. Sizes 10, 0, 0 give samples 3, empty 2 and
            // firstEmpty 1.
            if (census.empty++ == 0) census.firstEmpty = census.samples;
        }
        ++census.samples;
    }
    return census;
}

std::optional<std::vector<std::int64_t>> PacketReader::indexedTimes() const {
    const AVFormatContext* input = state_->input.get();
    if (!input->iformat || !std::strstr(input->iformat->name, "mp4")) return std::nullopt;
    AVStream* stream = input->streams[state_->streamIndex];
    std::vector<std::int64_t> times;
    const int entries = avformat_index_get_entries_count(stream);
    times.reserve(std::size_t(std::max(entries, 0)));
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        if (entry && !(entry->flags & AVINDEX_DISCARD_FRAME)) times.push_back(entry->timestamp);
    }
    return times;
}

bool PacketReader::reordersPictures() const {
    return state_->input->streams[state_->streamIndex]->codecpar->video_delay > 0;
}

std::optional<MovieSample> PacketReader::sampleOf(const MediaPacket& packet) const {
    const int num = format_.timeBaseNum, den = format_.timeBaseDen;
    // Multiplies by the numerator and keeps the denominator as the time scale: 3 ticks at
    // 1001/30000 become 3003/30000 s. A time base that is not positive, or a product beyond 64
    // bits, gives an invalid time instead of a wrong one.
    auto time = [&](std::int64_t ticks) {
        std::int64_t value = 0;
        if (num <= 0 || den <= 0 || __builtin_mul_overflow(ticks, std::int64_t(num), &value)) return MediaTime::invalid();
        return MediaTime::make(value, den);
    };
    auto sample = MovieSample::copyingBytes(packet.data, std::size_t(std::max(packet.size, 0)), time(packet.pts),
                                            time(packet.duration), packet.keyFrame);
    // A decoding time is stored only when it exists and differs from pts. Where borrowedPacket
    // filled a missing pts from dts the two are equal, so decodeTime is left as it was.
    if (sample && packet.dts != packet.pts && packet.dts != AV_NOPTS_VALUE) sample->decodeTime = time(packet.dts);
    return sample;
}

MediaPacket ffmpeg::borrowedPacket(const AVPacket& packet) {
    MediaPacket result;
    result.data = packet.data;
    result.size = packet.size;
    result.dts = packet.dts;
    // The result can still be AV_NOPTS_VALUE, when the packet stores neither time.
    result.pts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    result.duration = packet.duration > 0 ? packet.duration : 0;
    result.keyFrame = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    return result;
}

}  // namespace tarvello
