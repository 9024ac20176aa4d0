/*
 * Rewrites a plan's media as WAV files at one sample rate, as one mono file per channel, or both,
 * and points the clips at the results. prepare() first collects names, ids and the channels the
 * clips use, then makes the files entry by entry, and last moves each clip leg to its prepared
 * file. A Run carries this shared state, and its lookup from original id and channel to prepared
 * media links the second step with the third. For an entry that needs both changes, conversion
 * comes before channel extraction. Work goes in chunks, with a cancellation check before each.
 */
#include "Tarvello/AAF/ExportPlan/AAFExportMediaPreparation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Media/AudioResampler.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Platform/Media/SoundlessSamples.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Foundation/Output/OutputFileName.h"
#include "Tarvello/Media/AIFFPCMInspector.h"
#include "Tarvello/Media/Export/WavFileWriter.h"
#include "Tarvello/Media/WAVPCMInspector.h"

namespace tarvello::AAFExportMediaPreparation {

namespace {

namespace fs = std::filesystem;
using Media = AAFExportDocument::Media;
// Frames per read in both copy loops, and so also the distance between two cancellation checks. A
// stereo 24-bit file takes 16384 × 6 = 98304 bytes per chunk.
constexpr std::int64_t chunkFrames = 16384;

[[noreturn]] void fail(FailureCase failureCase) { throw Failure(failureCase); }

// An empty function means the caller cannot cancel, so it is tested before it is called.
void checkPreparationCancelled(const IsCancelled& isCancelled) {
    if (isCancelled && isCancelled()) throw CancellationError();
}

// Appends the low bytes of the value, lowest first. Higher bytes are dropped without an error, so
// callers must keep sizes within the field: 0x1234 in two bytes gives 34 12.
void putLE(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putTag(std::vector<std::uint8_t>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

// The mono header of a channel file: integer PCM with a 16-byte fmt chunk, or
// float with an 18-byte one and a fact chunk.
std::vector<std::uint8_t> monoHeader(bool isFloat, std::uint32_t rate, int bits, std::uint64_t frames) {
    const std::uint64_t bytesPerSample = static_cast<std::uint64_t>(bits / 8);
    const std::uint64_t dataSize = frames * bytesPerSample;
    std::vector<std::uint8_t> h;
    putTag(h, "RIFF");
    // The RIFF size counts all that follows it: 4 for WAVE, 24 for fmt, 8 for the data header, or
    // 26 for fmt and 12 more for fact with float. The pad byte counts here but not in the data
    // size. Three 24-bit frames give 9 data bytes and 36 + 9 + 1 = 46.
    putLE(h, dataSize + (isFloat ? 50 : 36) + (dataSize % 2), 4);
    putTag(h, "WAVEfmt ");
    putLE(h, isFloat ? 18 : 16, 4);
    putLE(h, isFloat ? 3 : 1, 2);
    putLE(h, 1, 2);
    putLE(h, rate, 4);
    putLE(h, rate * bytesPerSample, 4);
    putLE(h, bytesPerSample, 2);
    putLE(h, static_cast<std::uint64_t>(bits), 2);
    if (isFloat) {
        // The length of the fmt extension, which is empty; these two bytes make the chunk 18 long
        // instead of 16.
        putLE(h, 0, 2);
        putTag(h, "fact");
        putLE(h, 4, 4);
        putLE(h, frames, 4);
    }
    putTag(h, "data");
    putLE(h, dataSize, 4);
    return h;
}

// Names a prepared file by the original media id and the zero-based channel taken from it. No
// channel stands for a file that keeps all its channels.
struct Key {
    std::string id;
    std::optional<int> channel;
    friend auto operator<=>(const Key&, const Key&) = default;
};

// Cut by whole UTF-8 characters to at most `limit` bytes.
std::string cutToBytes(std::string text, std::size_t limit) {
    while (text.size() > limit) {
        // Steps back over continuation bytes to the lead byte, so that the cut takes off one whole
        // character per round. "aé" is three bytes; with a limit of 2 it becomes "a", not "a" and
        // half a character.
        std::size_t end = text.size() - 1;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
    }
    return text;
}

// The state of one prepare() call. It borrows the plan, the request and the cancel function, and
// the index points into the plan's media, so the plan must stay unchanged and alive as long as the
// Run.
struct Run {
    const AAFExportDocument& plan;
    const AAFExportDocument::MediaPreparation& request;
    fs::path folder;
    const IsCancelled& isCancelled;
    std::map<std::string, const Media*> index;
    // Zero-based channels by media id. The set keeps them ascending and free of duplicates, so a
    // channel used by many clips is extracted once.
    std::map<std::string, std::set<int>> channelsInUse;
    // Names are held in case-folded, decomposed form, so that two that differ only in case or in
    // how an accent is encoded count as the same. Ids are compared as they stand.
    std::set<std::string> takenNames, takenIDs;
    std::map<Key, Media> prepared;
    std::vector<Media> media;

    // A mono entry does not split even when splitting is asked for, so its clips keep the channel
    // they name.
    bool splits(const Media& entry) const { return request.splitChannels && entry.channels > 1; }

    // Builds a copy name not yet taken and reserves it. "Door.wav" with the suffix "_ch2" gives
    // "Door_ch2.wav", and if that is taken "Door_ch2_2.wav". The stem is cut before the suffix
    // goes on, so suffix and counter stay whole.
    std::string wavName(const Media& entry, const std::string& suffix) {
        std::string stem = entry.copyName ? *entry.copyName : fs::path(entry.path).filename().string();
        stem = cutToBytes(OutputPlanner::baseNameAndExtension(stem).first, 180);
        std::string name = stem + suffix + ".wav";
        for (int n = 2; takenNames.contains(unicode::caseFoldedDecomposed(name)); ++n)
            name = stem + suffix + "_" + std::to_string(n) + ".wav";
        takenNames.insert(unicode::caseFoldedDecomposed(name));
        return name;
    }

    // Lengthens the id until no original or prepared entry has it, then reserves it.
    std::string preparedID(std::string id) {
        while (takenIDs.contains(id)) id += "-prepared";
        takenIDs.insert(id);
        return id;
    }

    void prepareEntry(const Media& entry, std::size_t i) {
        const std::int64_t rate = request.sampleRate.value_or(entry.sampleRate);
        const bool split = splits(entry);
        // Nothing to change: the entry goes on with its own id, path and version, and no file is
        // written. It still gets a place in the lookup, since preparedSource() fails for media it
        // does not find there.
        if (!split && rate == entry.sampleRate) {
            media.push_back(entry);
            prepared[{entry.id, std::nullopt}] = entry;
            return;
        }
        const std::string index = std::to_string(i);
        std::string extension = fs::path(entry.path).extension().string();
        // The file name below adds its own dot, so the extension must come without one.
        if (!extension.empty()) extension.erase(0, 1);
        const fs::path snapshot = folder / ("snapshot-" + index + "." + extension);
        // The steps below read the snapshot and not the entry's path, so later changes to the
        // source do not reach them.
        entry.version.recapture(entry.path, snapshot, isCancelled);
        fs::path working = snapshot;
        // Converting before splitting runs the resampler once per entry, however many channels are
        // taken out. The channels then come from the converted float file.
        if (rate != entry.sampleRate) {
            working = folder / ("converted-" + index + ".wav");
            convertSampleRate(snapshot, working, rate, isCancelled);
        }
        std::vector<std::optional<int>> outputs;
        if (split) {
            // An entry that no clip uses has an empty set here, so it gets no outputs and drops
            // out of the resulting media.
            for (const int c : channelsInUse[entry.id]) outputs.emplace_back(c);
        } else {
            outputs.emplace_back(std::nullopt);
        }
        for (const auto& channel : outputs) {
            checkPreparationCancelled(isCancelled);
            fs::path output = working;
            if (channel) {
                // File names count channels from 1 while the ids below count from 0: channel 1 of
                // entry 0 is "source-0-channel-2.wav" with the id "prepared-0-1".
                output = folder / ("source-" + index + "-channel-" + std::to_string(*channel + 1) + ".wav");
                extractChannel(working, *channel, output, isCancelled);
            }
            // Channel and frame counts are read back from the written file instead of being worked
            // out again. A file without a frame fails here.
            const auto info = WAVPCMInspector::inspect(output);
            if (!info || info->sampleRate != static_cast<double>(rate) || info->sampleFrames < 1)
                fail(FailureCase::invalidFormat);
            Media out;
            out.id = preparedID("prepared-" + index + "-" + (channel ? std::to_string(*channel) : std::string("all")));
            out.name = entry.name;
            out.path = output.string();
            // Captured only now that the file is complete; the original's version would not match
            // the new content.
            out.version = AAFMediaVersion::capture(output, std::nullopt, std::nullopt, isCancelled);
            out.sampleRate = rate;
            out.channels = info->channels;
            out.frames = static_cast<std::int64_t>(info->sampleFrames);
            // Copy names matter only to a plan with a media folder. A split file is marked by its
            // channel even when its rate changed too; otherwise the rate is the mark, as in
            // "_48000hz".
            if (plan.mediaFolder)
                out.copyName = wavName(entry, channel ? "_ch" + std::to_string(*channel + 1) : "_" + std::to_string(rate) + "hz");
            media.push_back(out);
            // Filed under the original id, because the clips still carry that one when
            // preparedSource() looks them up.
            prepared[{entry.id, channel}] = out;
        }
    }

    // One clip leg on its prepared file: the entry's id, the new channel and start.
    std::tuple<std::string, std::optional<std::int64_t>, std::int64_t> preparedSource(
        const std::string& mediaID, std::optional<std::int64_t> channel, std::int64_t sourceStart, std::int64_t length) {
        const auto found = index.find(mediaID);
        if (found == index.end() || sourceStart < 0) fail(FailureCase::invalidFormat);
        const Media& entry = *found->second;
        const bool split = splits(entry);
        // A leg on split media must say which channel it plays, since there is no longer a file
        // with all of them. prepare() has already given plain stereo clips their two legs.
        if (split && !channel) fail(FailureCase::invalidFormat);
        const auto target = prepared.find({entry.id, split ? std::optional<int>(static_cast<int>(*channel)) : std::nullopt});
        if (target == prepared.end()) fail(FailureCase::invalidFormat);
        const Media& out = target->second;
        // A split file is mono, so its one channel is 0 whatever number it had in the source.
        const std::optional<std::int64_t> newChannel = split ? std::optional<std::int64_t>(0) : channel;
        // Starts are in edit units, not samples, so without a rate change the position holds as it
        // is.
        if (out.sampleRate == entry.sampleRate) return {out.id, newChannel, sourceStart};
        const __int128 e = plan.editRate, s = out.sampleRate, f = out.frames, l = length;
        // The start as a frame of the new file, rounded to the nearest. With 96000 units a second
        // and a 48000 Hz file, unit 1001 is frame 500.5, which becomes 501 and goes back as unit
        // 1002.
        const __int128 q1 = (static_cast<__int128>(sourceStart) * s + e / 2) / e;
        // What the file has left beyond the clip's length, scaled by the edit rate to stay whole.
        // Below zero the clip is longer than the file.
        const __int128 d = f * e - s * l;
        if (d < 0) fail(FailureCase::invalidCoordinates);
        const __int128 q2 = d / e;
        // q2 is the last frame at which the whole clip still fits. Rounding may overshoot it by
        // one frame, which the minimum below takes back; more than that is a wrong position.
        if (q1 > q2 + 1) fail(FailureCase::invalidCoordinates);
        // The quotient is whole because prepare() accepts only a sample rate that divides the edit
        // rate.
        const __int128 start = std::min(q1, q2) * (e / s);
        if (start > INT64_MAX) fail(FailureCase::invalidCoordinates);
        return {out.id, newChannel, static_cast<std::int64_t>(start)};
    }
};

}  // namespace

std::string_view rawValue(FailureCase failureCase) {
    switch (failureCase) {
        case FailureCase::unsupportedPCM: return "unsupportedPCM";
        case FailureCase::invalidFormat: return "invalidFormat";
        case FailureCase::conversion: return "conversion";
        case FailureCase::truncated: return "truncated";
        case FailureCase::tooLarge: return "tooLarge";
        case FailureCase::invalidCoordinates: return "invalidCoordinates";
    }
    // Reached only by a value outside the enumerators.
    return "invalidFormat";
}

Failure::Failure(FailureCase failureCase) : std::runtime_error(std::string(rawValue(failureCase))), case_(failureCase) {}

AAFExportDocument prepare(const AAFExportDocument& plan, const fs::path& workDirectory, const IsCancelled& isCancelled) {
    AAFExportDocument result = plan;
    const auto& request = plan.mediaPreparation;
    // With nothing asked for, only the request is removed, and no folder is made.
    if (!request || (!request->splitChannels && !request->sampleRate)) {
        result.mediaPreparation.reset();
        return result;
    }
    if (request->sampleRate) {
        const std::int64_t rate = *request->sampleRate;
        // A sample of the new rate must span a whole number of edit units. An edit rate of 96000
        // takes 48000, at 2 units a sample, but not 44100.
        if ((rate != 44100 && rate != 48000 && rate != 96000) || plan.editRate % rate != 0)
            fail(FailureCase::invalidCoordinates);
    }
    const fs::path folder = workDirectory / "prepared-media";
    // Fails when the folder already exists, so each call needs a work directory that has not been
    // prepared before.
    if (::mkdir(folder.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), folder.string());

    Run run{plan, *request, folder, isCancelled, {}, {}, {}, {}, {}, {}};
    // Every original name and id is reserved before the first file is made, so a new one cannot
    // collide with an entry that comes later. Two entries with one id fail, as clips could not
    // tell them apart.
    for (const Media& entry : plan.media) {
        if (entry.copyName) run.takenNames.insert(unicode::caseFoldedDecomposed(*entry.copyName));
        run.takenIDs.insert(entry.id);
        if (!run.index.emplace(entry.id, &entry).second) fail(FailureCase::invalidFormat);
    }
    for (const auto& track : plan.tracks)
        for (const auto& clip : track.clips) {
            const auto found = run.index.find(clip.mediaID);
            if (found == run.index.end()) fail(FailureCase::invalidFormat);
            auto& used = run.channelsInUse[clip.mediaID];
            // A clip that names no channel plays them all, so each one counts as used.
            if (clip.sourceChannel)
                used.insert(static_cast<int>(*clip.sourceChannel));
            else
                for (int c = 0; c < found->second->channels; ++c) used.insert(c);
            if (clip.right) run.channelsInUse[clip.right->mediaID].insert(static_cast<int>(clip.right->sourceChannel.value_or(0)));
        }
    for (std::size_t i = 0; i < plan.media.size(); ++i) {
        checkPreparationCancelled(isCancelled);
        run.prepareEntry(plan.media[i], i);
    }

    for (auto& track : result.tracks)
        for (auto& clip : track.clips) {
            const auto found = run.index.find(clip.mediaID);
            if (found == run.index.end()) fail(FailureCase::invalidFormat);
            // Splitting turns a stereo clip into a left leg on channel 0 and a right leg on
            // channel 1. The right leg copies the media id and start, so it must be made before
            // the next statement rewrites them. A clip with more channels and none named is
            // refused by preparedSource().
            if (found->second->channels == 2 && request->splitChannels && !clip.sourceChannel && !clip.right) {
                clip.sourceChannel = 0;
                clip.right = AAFExportDocument::Clip::ChannelSource{clip.mediaID, clip.sourceStart, 1, clip.sourceEventIDs};
            }
            std::tie(clip.mediaID, clip.sourceChannel, clip.sourceStart) =
                run.preparedSource(clip.mediaID, clip.sourceChannel, clip.sourceStart, clip.length);
            if (clip.right)
                std::tie(clip.right->mediaID, clip.right->sourceChannel, clip.right->sourceStart) =
                    run.preparedSource(clip.right->mediaID, clip.right->sourceChannel, clip.right->sourceStart, clip.length);
        }
    result.schemaVersion = 1;
    result.media = std::move(run.media);
    result.mediaPreparation.reset();
    result.mediaLocatorBase.reset();
    return result;
}

void convertSampleRate(const fs::path& from, const fs::path& to, std::int64_t sampleRate, const IsCancelled& isCancelled) {
    PlanarSoundFile source(from);
    const int channels = source.channels();
    const auto sourceRate = static_cast<std::int64_t>(std::trunc(source.sampleRate()));
    if (channels < 1 || sourceRate < 1 || sampleRate < 1) fail(FailureCase::invalidFormat);
    const std::int64_t frames = source.length();
    // Rounds up, in 128 bits so that the product cannot overflow. 44101 frames from 44100 to 48000
    // Hz are 48001.09, so 48002.
    const __int128 scaled = static_cast<__int128>(frames) * sampleRate;
    const auto outputFrames = static_cast<std::int64_t>((scaled + sourceRate - 1) / sourceRate);
    // Tested with four bytes a sample before the output is opened, so an oversized conversion
    // leaves no file.
    if (static_cast<__int128>(outputFrames) * channels * 4 >= 4294963199) fail(FailureCase::tooLarge);

    AudioResampler resampler(static_cast<double>(sourceRate), static_cast<double>(sampleRate), channels);
    WavFileWriter writer(to, [channels, sampleRate](std::uint32_t bytes) {
        return AudioExporter::wavHeaderFloat(channels, bytes, static_cast<double>(sampleRate));
    });
    std::int64_t written = 0;
    std::vector<float> interleaved, converted;
    // Writes whole frames and stops at the promised length; what the resampler gives beyond that
    // is dropped. The buffer is emptied either way, so no frame is written twice.
    const auto flush = [&] {
        const std::int64_t take = std::min<std::int64_t>(static_cast<std::int64_t>(converted.size()) / channels,
                                                         outputFrames - written);
        if (take > 0) {
            writer.append({reinterpret_cast<const std::uint8_t*>(converted.data()),
                           static_cast<std::size_t>(take * channels) * sizeof(float)});
            written += take;
        }
        converted.clear();
    };
    PlanarSoundFile::Block block;
    for (std::int64_t read = 0; read < frames;) {
        checkPreparationCancelled(isCancelled);
        const std::int64_t want = std::min(chunkFrames, frames - read);
        const std::int64_t got = source.read(want, block);
        // A read may give less than asked for and the loop goes on, but nothing at all before the
        // announced end means the file is cut short.
        if (got <= 0) fail(FailureCase::truncated);
        interleaved.resize(static_cast<std::size_t>(got * channels));
        // Turns one plane per channel into interleaved frames. Integers are scaled as 32-bit full
        // scale, so 1073741824 becomes 0.5.
        for (int c = 0; c < channels; ++c)
            for (std::int64_t n = 0; n < got; ++n)
                interleaved[static_cast<std::size_t>(n * channels + c)] =
                    block.form == PlanarSoundFile::SampleForm::float32
                        ? block.floats[c][n]
                        : static_cast<float>(static_cast<double>(block.ints[c][n]) / 2147483648.0);
        resampler.process(interleaved.data(), static_cast<std::size_t>(got), converted);
        flush();
        read += got;
    }
    // Brings out what the resampler still holds once the input has ended; without it the tail
    // would be missing and the length check below would fail.
    resampler.finish(converted, static_cast<std::size_t>(outputFrames));
    flush();
    if (written != outputFrames) fail(FailureCase::conversion);
    writer.finish();
}

void extractChannel(const fs::path& from, int channel, const fs::path& to, const IsCancelled& isCancelled) {
    bool isFloat = false, bigEndian = false, aiff = false;
    double rate = 0;
    std::int64_t channels = 0, bits = 0;
    std::uint64_t frames = 0, offset = 0;
    if (const auto wav = WAVPCMInspector::inspect(from)) {
        rate = wav->sampleRate, channels = wav->channels, bits = wav->bitDepth, frames = wav->sampleFrames;
        offset = wav->dataOffset, isFloat = wav->isFloat;
    } else if (const auto form = AIFFPCMInspector::inspect(from)) {
        rate = form->sampleRate, channels = form->channels, bits = form->bitDepth, frames = form->sampleFrames;
        offset = form->dataOffset, bigEndian = !form->littleEndian, aiff = true;
    } else {
        fail(FailureCase::unsupportedPCM);
    }
    // The negated comparison also turns away a rate that is not a number, which a plain "rate <=
    // 0" would let through.
    if ((bits != 8 && bits != 16 && bits != 24 && bits != 32) || channel < 0 || channel >= channels || !(rate > 0) ||
        rate > 384000)
        fail(FailureCase::invalidFormat);
    const std::size_t bytesPerSample = static_cast<std::size_t>(bits / 8);
    const std::size_t frameSize = static_cast<std::size_t>(channels) * bytesPerSample;
    const std::uint64_t dataSize = frames * bytesPerSample;
    // Keeps the RIFF size within 32 bits: the largest data size plus the 50 bytes of a float
    // header is 4294967294.
    if (dataSize > 4294967244ull) fail(FailureCase::tooLarge);

    const auto header = monoHeader(isFloat, static_cast<std::uint32_t>(rate), static_cast<int>(bits), frames);
    UniqueFd input(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) throw std::system_error(errno, std::generic_category(), from.string());
    // O_EXCL refuses a path that already exists, so an earlier output is not overwritten.
    UniqueFd output(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (output.get() < 0) throw FileOperationError(FileOperationError::Code::fileWriteUnknown, to, errno);
    writeAll(output.get(), std::span(reinterpret_cast<const std::byte*>(header.data()), header.size()));

    std::vector<std::uint8_t> in(static_cast<std::size_t>(chunkFrames) * frameSize), out;
    for (std::uint64_t done = 0; done < frames;) {
        checkPreparationCancelled(isCancelled);
        const std::uint64_t n = std::min<std::uint64_t>(chunkFrames, frames - done);
        const std::size_t want = static_cast<std::size_t>(n) * frameSize;
        std::size_t got = 0;
        // pread may return less than asked for or be interrupted, so the chunk is filled piece by
        // piece. An end of file inside the announced frames is a failure, not silence.
        while (got < want) {
            const ssize_t r = ::pread(input.get(), in.data() + got, want - got,
                                      static_cast<off_t>(offset + done * frameSize + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw std::system_error(errno, std::generic_category(), from.string());
            if (r == 0) fail(FailureCase::truncated);
            got += static_cast<std::size_t>(r);
        }
        out.resize(static_cast<std::size_t>(n) * bytesPerSample);
        for (std::uint64_t f = 0; f < n; ++f) {
            // Frame 2, channel 1 of a stereo 24-bit file starts at byte 2 × 6 + 3 = 15 of the
            // chunk.
            const std::uint8_t* sample = in.data() + f * frameSize + static_cast<std::size_t>(channel) * bytesPerSample;
            std::uint8_t* target = out.data() + f * bytesPerSample;
            for (std::size_t b = 0; b < bytesPerSample; ++b)
                target[b] = bigEndian ? sample[bytesPerSample - 1 - b] : sample[b];
            // Flipping the top bit moves signed to unsigned: silence goes from 0x00 to 0x80.
            if (aiff && bits == 8) target[0] ^= 0x80;  // WAV keeps 8-bit samples unsigned
            if (isFloat && bits == 32) {
                // A word that holds no sound is silence here as on every road.
                float value = 0;
                std::memcpy(&value, target, sizeof value);
                if (holdsNoSound(value)) std::memset(target, 0, sizeof value);
            }
        }
        writeAll(output.get(), std::span(reinterpret_cast<const std::byte*>(out.data()), out.size()));
        done += n;
    }
    // A chunk of odd length is followed by one zero byte, already counted in the RIFF size. The
    // length is given because a plain "\0" literal would make an empty view.
    if (dataSize % 2) writeAll(output.get(), std::string_view("\0", 1));
    // A write error can surface as late as close, so the descriptor is taken from its owner and
    // closed here, where the result can be checked.
    if (::close(output.release()) != 0) throw std::system_error(errno, std::generic_category(), to.string());
}

}  // namespace tarvello::AAFExportMediaPreparation
