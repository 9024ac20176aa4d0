/*
 * Turns a start timecode between three forms: a label of hours to frames, a running frame count,
 * and the bytes of a timecode sample. On the way in, load finds the track and hands its bytes to
 * fromSample, which goes through fromFrameNumber, while probe takes a text and goes through parse.
 * On the way out, makeTimecodeSample takes the count from frameNumber and packs it under the
 * format that makeTimecodeTrackInput returned. Input that holds no usable timecode gives an empty
 * optional, whereas writeTimecodeTrack throws, because by then the movie is already being written.
 */
#include "Tarvello/Media/Video/SourceTimecode.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/MovieFile.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/Video/VideoSourceFiles.h"

namespace tarvello {

namespace {

// Folds the bytes in from the most significant one. Eight bytes fill the result, so a longer span
// would lose its leading bytes; the callers pass 4 or 8.
std::uint64_t bigEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t b : bytes) value = (value << 8) | b;
    return value;
}

}  // namespace

bool SourceTimecode::isTimecodeEntry(std::uint32_t subtype) {
    return subtype == fourCharacterCode("tmcd") || subtype == fourCharacterCode("tc64");
}

// Goes through the frame count, so drop-frame gaps and carries come out right: 23:59:59:24 plus 1
// at 25 fps becomes 00:00:00:00. If the new number cannot be counted, the timecode stays as it
// was.
SourceTimecode SourceTimecode::advanced(std::int64_t frames) const {
    return fromFrameNumber(frameNumber() + frames, fps, dropFrame).value_or(*this);
}

SourceTimecode SourceTimecode::converted(int toFPS) const {
    if (toFPS <= 0 || toFPS == fps || fps <= 0) return *this;
    SourceTimecode result = *this;
    // Truncation keeps the frame below the new rate: frame 24 of 25 becomes 28 at 30 fps (28.8
    // cut), never 30. Hours, minutes and seconds stay untouched, so this relabels and does not
    // preserve the frame count.
    result.frames = int(std::int64_t(frames) * toFPS / fps);
    result.fps = toFPS;
    result.dropFrame = dropFrame && toFPS % 30 == 0;
    return result;
}

std::string SourceTimecode::text() const {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d%s%02d", hours, minutes, seconds, dropFrame ? ";" : ":",
                  frames);
    return buffer;
}

std::int64_t SourceTimecode::frameNumber() const {
    const std::int64_t totalMinutes = std::int64_t(hours) * 60 + minutes;
    std::int64_t number = (totalMinutes * 60 + seconds) * std::int64_t(fps) + frames;
    // Drop-frame skips labels, not pictures: fps / 15 of them (2 at 30, 4 at 60) at the start of
    // each minute except every tenth. So 00:01:00;02 at 30 fps is 1802 - 2 = 1800. This must stay
    // the inverse of fromFrameNumber.
    if (dropFrame) number -= std::int64_t(fps / 15) * (totalMinutes - totalMinutes / 10);
    return number;
}

std::optional<SourceTimecode> SourceTimecode::fromFrameNumber(std::int64_t frameNumber, int fps, bool dropFrame) {
    if (fps <= 0) return std::nullopt;
    const std::int64_t rate = fps;
    std::int64_t number = std::max<std::int64_t>(frameNumber, 0);
    if (dropFrame) {
        const std::int64_t dropped = rate / 15;
        const std::int64_t perMinute = rate * 60 - dropped;
        // At 30 fps a minute with skipped labels has 1798 frames, and ten minutes have 17982,
        // because the first minute of the ten skips nothing and gets its 2 frames back.
        const std::int64_t perTenMinutes = perMinute * 10 + dropped;
        const std::int64_t blocks = number / perTenMinutes;
        const std::int64_t remainder = number - blocks * perTenMinutes;
        std::int64_t added = 0;
        // A damaged 64-bit sample can lie beyond what the counting can carry: no timecode then.
        if (__builtin_mul_overflow(9 * dropped, blocks, &added) || __builtin_add_overflow(number, added, &number))
            return std::nullopt;
        // Puts the skipped labels back so that the plain division below works. At 30 fps, frame
        // 1800 lies in block 0 and gains 2 * (1798 / 1798) = 2, which reads as 00:01:00;02; frame
        // 1799 gains nothing and stays 00:00:59;29. Frame 17982 is one full block, gains 9 * 2 =
        // 18 and reads as 00:10:00;00.
        if (remainder > dropped &&
            __builtin_add_overflow(number, dropped * ((remainder - dropped) / perMinute), &number))
            return std::nullopt;
    }
    const std::int64_t totalSeconds = number / rate;
    SourceTimecode result;
    result.hours = int((totalSeconds / 3600) % 24);
    result.minutes = int((totalSeconds / 60) % 60);
    result.seconds = int(totalSeconds % 60);
    result.frames = int(number % rate);
    result.fps = fps;
    result.dropFrame = dropFrame;
    return result;
}

std::optional<SourceTimecode> SourceTimecode::parse(std::string_view text, int fps) {
    // The fixed length makes the subscripts below valid: fields begin at 0, 3, 6 and 9, with
    // separators at 2, 5 and 8.
    if (text.size() != 11 || fps <= 0) return std::nullopt;
    if (text[2] != ':' || text[5] != ':' || (text[8] != ':' && text[8] != ';')) return std::nullopt;
    int fields[4];
    for (int i = 0; i < 4; ++i) {
        const char tens = text[std::size_t(i) * 3], ones = text[std::size_t(i) * 3 + 1];
        // Two digits exactly: signs are no part of a timecode.
        if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return std::nullopt;
        fields[i] = (tens - '0') * 10 + (ones - '0');
    }
    // The frame field is checked against the rate, so the same text can pass at 30 fps and fail at
    // 25, for example 10:00:00:27.
    if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59 || fields[3] >= fps) return std::nullopt;
    return SourceTimecode{fields[0], fields[1], fields[2], fields[3], fps, text[8] == ';'};
}

int SourceTimecode::nominalFramesPerSecond(std::int64_t timescale, std::int64_t value) {
    if (timescale <= 0 || value <= 0) return 0;
    const std::int64_t whole = timescale / value;
    const std::int64_t rest = timescale % value;
    // Halves round away from zero.
    const std::int64_t rounded = whole + (rest >= value - rest ? 1 : 0);
    return int(std::min<std::int64_t>(rounded, std::numeric_limits<int>::max()));
}

std::optional<SourceTimecode> SourceTimecode::fromSample(std::uint32_t subtype, std::span<const std::uint8_t> description,
                                                         std::span<const std::uint8_t> sample) {
    // Description payload: reserved, flags, timescale, frame duration (32 bits each), frames per second (8 bits).
    if (!isTimecodeEntry(subtype) || description.size() < 17) return std::nullopt;
    // The sample may be longer than the counter; only its leading 4 or 8 bytes are read.
    const std::size_t valueSize = subtype == fourCharacterCode("tc64") ? 8 : 4;
    if (sample.size() < valueSize) return std::nullopt;
    // The counter's own rate comes from the description, not from the picture track. Zero is
    // refused here because it could not be divided by.
    const int quanta = description[16];
    if (quanta == 0) return std::nullopt;
    const bool dropFrame = bigEndian(description.subspan(4, 4)) & TimecodeFormat::flagDropFrame;
    // Negative 64-bit values count as frame 0.
    const auto value = std::int64_t(bigEndian(sample.first(valueSize)));
    return fromFrameNumber(value, quanta, dropFrame);
}

std::optional<SourceTimecode> SourceTimecode::load(const std::filesystem::path& movie, std::stop_token stop,
                                                   MediaIO::Pool& pool) {
    // Whatever is thrown inside, a stop included, ends as "no timecode", so a caller that must
    // tell a stop apart has to look at its own token.
    try {
        return runOnMediaIOLane(pool, stop, [&]() -> std::optional<SourceTimecode> {
            auto file = MovieFile::open(movie, stop);
            const MediaTrack* track = nullptr;
            for (const MediaTrack* candidate : file->tracksOf(TrackKind::data))
                if (isTimecodeEntry(candidate->fourCC)) {
                    track = candidate;
                    break;
                }
            if (!track) return std::nullopt;
            auto description = file->sampleDescriptionPayload(track->index);
            if (!description) return std::nullopt;
            const std::size_t valueSize = track->fourCC == fourCharacterCode("tc64") ? 8 : 4;
            std::optional<std::vector<std::uint8_t>> value;
            file->readSamples(track->index, [&](const std::uint8_t* data, std::size_t size) {
                if (!data || size < valueSize) return false;  // skipped: the next sample may hold it
                // The bytes are copied because they are decoded only after the reading has ended.
                value.emplace(data, data + valueSize);
                return true;
            });
            if (!value) return std::nullopt;
            return fromSample(track->fourCC, *description, *value);
        });
    } catch (...) {
        // Reading never fails: the output is then written without a timecode track.
        return std::nullopt;
    }
}

std::optional<SourceTimecode> SourceTimecode::probe(const std::filesystem::path& url, std::int64_t rateNumerator,
                                                    std::int64_t rateDenominator) {
    if (!isRegularInputFile(url)) return std::nullopt;
    // The probe reports colour and timecode in one call; the three colour codes are needed for the
    // call but not used here.
    int primaries = 2, transfer = 2, matrix = 2;
    char buffer[32] = {};
    if (dnx_probe_video_info(url.c_str(), &primaries, &transfer, &matrix, buffer, int(sizeof buffer)) != 0)
        return std::nullopt;
    // The search is bounded by the buffer, so a text that fills all 32 bytes without a terminator
    // is still read within it.
    std::string text(buffer, std::find(buffer, buffer + sizeof buffer, '\0'));
    if (text.empty()) return std::nullopt;
    // A rate with a zero or negative part becomes 0 here, which parse refuses, so no separate
    // check is needed.
    return parse(text, nominalFramesPerSecond(rateNumerator, rateDenominator));
}

std::optional<std::pair<std::shared_ptr<MovieWriter::Input>, TimecodeFormat>> makeTimecodeTrackInput(
    MovieWriter& writer, MediaTime frameDuration, const SourceTimecode& timecode) {
    // Both the tick and the counter rate must be positive. They are separate values: 29.97 has a
    // frame duration of 1001 / 30000 but counts 30 labels a second.
    if (!frameDuration.valid || frameDuration.timescale <= 0 || frameDuration.value <= 0 || timecode.fps <= 0)
        return std::nullopt;
    TimecodeFormat format;
    format.frameQuanta = std::uint32_t(timecode.fps);
    format.flags = TimecodeFormat::flag24HourMax | (timecode.dropFrame ? TimecodeFormat::flagDropFrame : 0u);
    format.frameDurationValue = frameDuration.value;
    format.frameDurationTimescale = frameDuration.timescale;
    auto input = writer.makeTimecodeInput(format);
    if (!input) return std::nullopt;
    input->expectsMediaDataInRealTime = false;
    // The format travels with the input so that the sample is later built for the very format the
    // track was created with.
    return std::make_pair(std::move(input), format);
}

std::optional<MovieSample> makeTimecodeSample(const TimecodeFormat& format, MediaTime duration,
                                              const SourceTimecode& timecode) {
    if (format.frameQuanta == 0) return std::nullopt;
    // The payload is the 32-bit big-endian form: 01:00:00:00 at 25 fps is frame 90000, stored as
    // 00 01 5F 90. The one sample starts at 0 and spans the given duration; later frames are
    // counted on from it.
    const auto number = std::uint32_t(timecode.frameNumber());
    const std::uint8_t payload[4] = {std::uint8_t(number >> 24), std::uint8_t(number >> 16), std::uint8_t(number >> 8),
                                     std::uint8_t(number)};
    return MovieSample::copyingBytes(payload, sizeof payload, MediaTime::make(0, 1), duration);
}

void writeTimecodeTrack(const std::shared_ptr<MovieWriter::Input>& input, const MovieSample& sample) {
    // No input means the movie has no timecode track, which is not an error.
    if (!input) return;
    for (int attempt = 0; attempt < 2000 && !input->isReadyForMoreMediaData(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool appended = input->isReadyForMoreMediaData() && input->append(sample);
    // The input is finished before any throw, so a failed append does not leave it open.
    input->markAsFinished();
    if (!appended) throw MuxError::writerFailed(localized("error.video.timecodeWriteFailed"));
}

}  // namespace tarvello
