/*
 * Builds the sound files the media tests run on and reads results back, with ffmpeg and mediainfo
 * as independent judges. Samples go from makeChannels through writeFloatWav into a WAV file, which
 * ffmpeg wraps as MOV, CAF or AIFF-C. The layout record is then patched in by hand: the file is
 * loaded whole, an existing record is replaced, the enclosing sizes are corrected where the format
 * has them, and the bytes are written back. Numbers in WAV files are little-endian, those in the
 * other containers big-endian. Failures are reported through GoogleTest, and a fatal check in a
 * helper ends that helper, not its caller.
 */
#include "DownmixFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "support/MediaFixtures.h"

namespace tarvello::testing {
namespace {

using FileBytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, not an error, so callers check sizes or
// markers before they index.
FileBytes readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return FileBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void writeFileBytes(const std::filesystem::path& path, const FileBytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// No bounds check: four bytes must exist from at on. The bytes 00 00 01 02 give 258.
std::uint32_t be32(const FileBytes& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}
void putBe32(FileBytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}
void appendBe32(FileBytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (24 - 8 * i)));
}
std::uint32_t le32(const FileBytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
           (std::uint32_t(b[at + 3]) << 24);
}

// The child of a box with the given type: offset of its header, or none.
std::optional<std::size_t> child(const FileBytes& b, std::size_t begin, std::size_t end, const char* type) {
    // Eight bytes are the size and type of a box. The size counts this header too, so adding it
    // leads to the next sibling.
    for (std::size_t at = begin; at + 8 <= end;) {
        std::uint32_t size = be32(b, at);
        // A size below 8 cannot cover its own header and would stall the loop at 0. The special
        // sizes 0 (to the end) and 1 (64-bit size follows) end the search here as well.
        if (size < 8 || at + size > end) return std::nullopt;
        if (std::memcmp(&b[at + 4], type, 4) == 0) return at;
        at += size;
    }
    return std::nullopt;
}

}  // namespace

// A mask of 0 writes the plain float format, another value the extensible format with that speaker
// mask. The samples are the last bytes of the file, which swapTrailingWords relies on. They are
// copied as they lie in memory, so the host must be little-endian.
void writeFloatWav(const std::filesystem::path& path, int sampleRate, int channels,
                   const std::vector<float>& interleaved, std::uint32_t mask) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.put(char((v >> (8 * i)) & 0xff)); };
    auto u16 = [&](std::uint16_t v) { out.put(char(v & 0xff)); out.put(char(v >> 8)); };
    const auto dataSize = std::uint32_t(interleaved.size() * 4);
    // 18 bytes are the 16 basic ones and a 2-byte extension length; the extensible form adds 22
    // more: 2 for the valid bits, 4 for the mask and 16 for the sample type.
    const std::uint32_t fmtSize = mask ? 40 : 18;
    out.write("RIFF", 4);
    // Counts what follows this field. 1000 frames of six channels with a mask: 4 + 8 + 40 + 8 +
    // 24000 = 24060.
    u32(4 + 8 + fmtSize + 8 + dataSize);
    out.write("WAVEfmt ", 8);
    u32(fmtSize);
    u16(mask ? 0xFFFE : 3);
    u16(std::uint16_t(channels));
    u32(std::uint32_t(sampleRate));
    u32(std::uint32_t(sampleRate * channels * 4));
    u16(std::uint16_t(channels * 4));
    u16(32);
    if (mask) {
        u16(22);
        u16(32);
        u32(mask);
        const unsigned char floatGuid[16] = {3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        out.write(reinterpret_cast<const char*>(floatGuid), 16);
    } else {
        u16(0);
    }
    out.write("data", 4);
    u32(dataSize);
    out.write(reinterpret_cast<const char*>(interleaved.data()), std::streamsize(dataSize));
}

// A channel without a function, or with an empty one, stays silent, and surplus functions are
// ignored. Functions are called with rising frame numbers, once per frame, which sources that draw
// random numbers depend on. Frame 2 of channel 1 among six lands at index 13.
std::vector<float> makeChannels(std::int64_t frames, int channels,
                                const std::vector<std::function<float(std::int64_t)>>& channel) {
    const auto count = std::size_t(channels);
    std::vector<float> samples(std::size_t(frames) * count, 0.0f);
    for (std::int64_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < count && c < channel.size(); ++c)
            if (channel[c]) samples[std::size_t(i) * count + c] = channel[c](i);
    return samples;
}

// The record without any box or chunk around it: 12 bytes, then 20 per label, so six labels make
// 132 bytes. The containers differ only in the header they put in front.
std::vector<std::uint8_t> layoutBytes(const ChannelLayoutRecord& layout) {
    FileBytes b;
    appendBe32(b, layout.tag);
    appendBe32(b, layout.bitmap);
    appendBe32(b, std::uint32_t(layout.labels.size()));
    for (std::uint32_t label : layout.labels) {
        appendBe32(b, label);
        for (int i = 0; i < 4; ++i) appendBe32(b, 0);  // flags and three coordinates
    }
    return b;
}

void makeMovWithLayout(const std::filesystem::path& wav, const std::filesystem::path& mov,
                       const ChannelLayoutRecord& layout, int pictureFrames, const std::string& pcmCodec) {
    std::vector<std::string> args{"-i", wav.string()};
    // The length of the picture is given in seconds at 25 frames each: 50 frames become 2.0. The
    // explicit maps put the sound first, so that its track is the first one in the movie.
    if (pictureFrames > 0)
        args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc2=size=256x144:rate=25:duration=" + std::to_string(pictureFrames / 25.0),
                                 "-map", "0:a", "-map", "1:v", "-c:v", "mpeg4"});
    args.insert(args.end(), {"-c:a", pcmCodec, "-f", "mov", mov.string()});
    // The sound's track is the first: the record below is written into it.
    ASSERT_TRUE(runFFmpeg(args));
    FileBytes b = readFileBytes(mov);
    auto top = [&](const char* type) { return child(b, 0, b.size(), type); };
    auto moov = top("moov");
    auto mdat = top("mdat");
    // Chunk offsets in the index count from the start of the file. With the samples in front, a
    // growing index moves none of them and the offsets stay valid.
    ASSERT_TRUE(moov && mdat && *mdat < *moov) << "the movie index must follow the samples";
    // moov > trak > mdia > minf > stbl > stsd > first sample entry.
    std::vector<std::size_t> path = {*moov};
    // Takes the first child of each type, so the first track. path keeps the boxes passed on the
    // way, since their sizes have to change later.
    for (const char* type : {"trak", "mdia", "minf", "stbl", "stsd"}) {
        std::size_t parent = path.back();
        auto found = child(b, parent + 8, parent + be32(b, parent), type);
        ASSERT_TRUE(found) << type;
        path.push_back(*found);
    }
    // Past the 8-byte header, stsd has 4 bytes of version and flags and a 4-byte entry count
    // before its first entry.
    const std::size_t entry = path.back() + 16;
    path.push_back(entry);
    const std::size_t entryEnd = entry + be32(b, entry);
    const std::uint16_t version = std::uint16_t((b[entry + 16] << 8) | b[entry + 17]);
    // The fixed fields of a sound entry depend on its version: nested boxes begin 36, 52 or 72
    // bytes after the entry's start for version 0, 1 or 2.
    const std::size_t children = entry + 8 + (version == 2 ? 64 : version == 1 ? 44 : 28);

    FileBytes box;
    appendBe32(box, 0);
    box.insert(box.end(), {'c', 'h', 'a', 'n', 0, 0, 0, 0});
    const FileBytes payload = layoutBytes(layout);
    box.insert(box.end(), payload.begin(), payload.end());
    // The size was held open with 0 until the contents were known. Header, version and flags take
    // 12 bytes, so a record with six labels gives a box of 144.
    putBe32(box, 0, std::uint32_t(box.size()));

    // Without an existing record nothing is removed and the new box goes to the end of the entry.
    std::size_t at = entryEnd, oldSize = 0;
    if (auto chan = child(b, children, entryEnd, "chan")) {
        at = *chan;
        oldSize = be32(b, at);
    }
    // Signed, because the new box can be smaller than the old one. Replacing 24 bytes by 144 gives
    // 120, replacing 144 by 24 gives -120.
    const auto delta = std::int64_t(box.size()) - std::int64_t(oldSize);
    // Each box from moov down to the sample entry encloses the record and must grow by the same
    // amount, or readers would lose the box boundaries. The headers lie before the record, so
    // their offsets hold.
    for (std::size_t parent : path) putBe32(b, parent, std::uint32_t(std::int64_t(be32(b, parent)) + delta));
    b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + oldSize));
    b.insert(b.begin() + std::ptrdiff_t(at), box.begin(), box.end());
    writeFileBytes(mov, b);
}

void makeCafWithLayout(const std::filesystem::path& wav, const std::filesystem::path& caf,
                       const ChannelLayoutRecord& layout) {
    ASSERT_TRUE(runFFmpeg({"-i", wav.string(), "-c:a", "pcm_f32le", "-f", "caf", caf.string()}));
    FileBytes b = readFileBytes(caf);
    // The four zeros after the type are the upper half of the 64-bit size; the lower half is
    // appended next. The size leaves out the 12-byte chunk header.
    FileBytes chunk = {'c', 'h', 'a', 'n', 0, 0, 0, 0};
    const FileBytes payload = layoutBytes(layout);
    appendBe32(chunk, std::uint32_t(payload.size()));
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    // Chunks after the 8-byte file header: type, 64-bit size, contents.
    std::size_t at = 8;
    while (at + 12 <= b.size()) {
        const std::uint64_t size = (std::uint64_t(be32(b, at + 4)) << 32) | be32(b, at + 8);
        if (std::memcmp(&b[at], "chan", 4) == 0) {
            // The old chunk goes with its header, and at stays: the new one is inserted in the
            // same place. CAF keeps no overall size, so nothing else needs correcting.
            b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + 12 + size));
            break;
        }
        // Without a record before it, the new chunk goes in front of the samples. Stopping here
        // also keeps the size of the data chunk out of the sum; CAF allows -1 there for an unknown
        // length.
        if (std::memcmp(&b[at], "data", 4) == 0) break;
        at += 12 + std::size_t(size);
    }
    b.insert(b.begin() + std::ptrdiff_t(at), chunk.begin(), chunk.end());
    writeFileBytes(caf, b);
}

// Reverses the bytes of each word in the last dataBytes of the file and leaves the header as it
// is, so the file still claims its old byte order. The samples must end the file: 1 2 3 4 becomes
// 4 3 2 1.
void swapTrailingWords(const std::filesystem::path& path, std::uint64_t dataBytes, int wordBytes) {
    FileBytes b = readFileBytes(path);
    // Without this check the subtraction below would wrap around for a short file.
    ASSERT_GE(b.size(), dataBytes);
    ASSERT_EQ(dataBytes % std::uint64_t(wordBytes), 0u);
    for (std::size_t at = b.size() - dataBytes; at < b.size(); at += std::size_t(wordBytes))
        std::reverse(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at) + wordBytes);
    writeFileBytes(path, b);
}

// Sets a good file beside each refused one, built the same way up to a single damage, so that a
// refusal can be traced to that damage. A refused entry pairs the path with the key of its
// message.
RefusedSources writeRefusedSources(const std::filesystem::path& dir) {
    RefusedSources sources;
    constexpr int rate = 48000;
    // Two seconds of stereo. 0.0576 radians per frame at 48000 Hz are about 440 Hz, 0.0863 about
    // 659 Hz.
    const auto tone = makeChannels(2 * rate, 2, {[](std::int64_t i) { return 0.3f * float(std::sin(i * 0.0576)); },
                                                 [](std::int64_t i) { return 0.2f * float(std::sin(i * 0.0863)); }});
    sources.good.push_back(dir / "float.wav");
    writeFloatWav(sources.good.back(), rate, 2, tone);
    sources.refused.emplace_back(dir / "swapped.wav", "error.floatWordsHoldNoSound");
    writeFloatWav(sources.refused.back().first, rate, 2, tone);
    swapTrailingWords(sources.refused.back().first, tone.size() * 4, 4);

    std::vector<std::function<float(std::int64_t)>> six;
    for (int c = 0; c < 6; ++c)
        six.push_back([c](std::int64_t i) { return 0.1f * float(std::sin(double(i) * 0.01 * (c + 3))); });
    const auto wav6 = dir / "six.wav";
    writeFloatWav(wav6, rate, 6, makeChannels(2 * rate, 6, six));
    using namespace ChannelLabel;
    const ChannelLayoutRecord described{ChannelLayoutTag::useChannelDescriptions, 0,
                                        {left, right, center, lfeScreen, leftSurround, rightSurround}};
    sources.good.push_back(dir / "whole-record.caf");
    makeCafWithLayout(wav6, sources.good.back(), described);
    sources.refused.emplace_back(dir / "overrun.caf", "error.layoutRecordOverrun");
    makeCafWithLayout(wav6, sources.refused.back().first, described);
    // The record's description count lies 20 bytes after its type: ten announced, six held.
    FileBytes b = readFileBytes(sources.refused.back().first);
    const auto chan = std::search(b.begin(), b.end(), std::begin("chan"), std::begin("chan") + 4);
    EXPECT_NE(chan, b.end());
    // Type 4, size 8, tag 4 and bitmap 4 make the 20 bytes. Ten descriptions would need 12 + 200 =
    // 212 bytes, while the chunk size still says 132.
    if (chan != b.end()) putBe32(b, std::size_t(chan - b.begin()) + 20, 10);
    writeFileBytes(sources.refused.back().first, b);
    return sources;
}

void makeAiffWithLayout(const std::filesystem::path& wav, const std::filesystem::path& aiff,
                        const ChannelLayoutRecord& layout) {
    // Little-endian samples make it an AIFF-C file ("sowt").
    ASSERT_TRUE(runFFmpeg({"-i", wav.string(), "-c:a", "pcm_s16le", "-f", "aiff", aiff.string()}));
    FileBytes b = readFileBytes(aiff);
    ASSERT_GE(b.size(), 12u);
    ASSERT_EQ(std::memcmp(&b[8], "AIFC", 4), 0);
    const FileBytes payload = layoutBytes(layout);
    FileBytes chunk = {'C', 'H', 'A', 'N'};
    appendBe32(chunk, std::uint32_t(payload.size()));
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    if (payload.size() & 1) chunk.push_back(0);
    // Chunks after the 12-byte form header: type, 32-bit size, contents padded to even.
    // The writer's own record goes.
    std::size_t at = 12;
    while (at + 8 <= b.size() && std::memcmp(&b[at], "SSND", 4) != 0) {
        const std::uint32_t size = be32(b, at + 4);
        // The size leaves out the header and the padding byte: 5 bytes of contents put the next
        // chunk 8 + 5 + 1 = 14 bytes on.
        const std::size_t next = at + 8 + size + (size & 1);
        if (std::memcmp(&b[at], "CHAN", 4) == 0) {
            b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(next));
            // at stays where it is, since the following chunk has moved up to this place.
            continue;
        }
        at = next;
    }
    // Fails if the walk reached the end without the sound chunk; the record has to go in front of
    // it.
    ASSERT_LT(at, b.size());
    b.insert(b.begin() + std::ptrdiff_t(at), chunk.begin(), chunk.end());
    // The form size counts everything after its own first 8 bytes and has to follow the change in
    // length.
    const std::uint32_t form = std::uint32_t(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + std::size_t(i)] = std::uint8_t(form >> (24 - 8 * i));
    writeFileBytes(aiff, b);
}

// Reads at fixed offsets for the one header form the work file has, 58 bytes with a fact chunk,
// and does not look at the chunk names. Header values are handed out unchecked for the tests to
// compare.
StereoWorkFile readStereoWorkFile(const std::filesystem::path& path) {
    StereoWorkFile file;
    FileBytes b = readFileBytes(path);
    if (b.size() < 58) {
        ADD_FAILURE() << "work file too short: " << b.size();
        return file;
    }
    file.riffSize = le32(b, 4);
    file.sampleRate = int(le32(b, 24));
    file.factFrames = le32(b, 46);
    file.dataBytes = le32(b, 54);
    // Counted from the length of the file, not from the header, so a wrong header shows against
    // the samples. 38466 bytes give 38408 / 8 = 4801 frames.
    const std::size_t frames = (b.size() - 58) / 8;
    file.left.resize(frames);
    file.right.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        std::memcpy(&file.left[i], &b[58 + 8 * i], 4);
        std::memcpy(&file.right[i], &b[58 + 8 * i + 4], 4);
    }
    return file;
}

// Returns interleaved samples, with as many channels as the filter puts out; an empty filter
// leaves the sound as decoded. A failed run gives an empty vector, so callers check the size
// before indexing.
std::vector<float> decodeWithFFmpeg(const std::filesystem::path& path, const std::string& filter) {
    const auto raw = std::filesystem::path(path.string() + ".decoded.f32");
    std::vector<std::string> args = {"-i", path.string()};
    if (!filter.empty()) args.insert(args.end(), {"-af", filter});
    args.insert(args.end(), {"-c:a", "pcm_f32le", "-f", "f32le", raw.string()});
    if (!runFFmpeg(args)) return {};
    FileBytes b = readFileBytes(raw);
    std::filesystem::remove(raw);
    std::vector<float> samples(b.size() / 4);
    std::memcpy(samples.data(), b.data(), samples.size() * 4);
    return samples;
}

namespace {

// The summary of ebur128's log ("I:  -23.0 LUFS", "Peak:  -1.2 dBFS").
std::optional<PeerLoudness> peerLoudnessFromLog(const std::string& output) {
    // The search starts at the last summary, so that values logged earlier under the same labels
    // are not picked up.
    const auto summary = output.rfind("Summary:");
    if (summary == std::string::npos) return std::nullopt;
    auto value = [&](const std::string& label) -> std::optional<double> {
        const auto at = output.find(label, summary);
        if (at == std::string::npos) return std::nullopt;
        // The label is followed by blanks, the number and its unit: from "  -23.0 LUFS" the stream
        // takes "-23.0". It is read as text because stream extraction into a double does not
        // accept "-inf", the value for silence.
        std::istringstream in(output.substr(at + label.size(), 32));
        std::string number;
        in >> number;
        if (number == "-inf") return -std::numeric_limits<double>::infinity();
        try {
            return std::stod(number);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // The leading blank keeps the label from matching the end of a longer word.
    auto integrated = value(" I:");
    auto peak = value("Peak:");
    if (!integrated || !peak) return std::nullopt;
    return PeerLoudness{*integrated, *peak};
}

// The true peak has to be asked for. The verbose level keeps the lines per frame out of the normal
// log, which leaves the summary. The output arguments go last, as ffmpeg applies them to the
// output file.
ToolRun runEbur128(const std::filesystem::path& path, const std::vector<std::string>& output) {
    std::vector<std::string> argv{ffmpegTool().string(), "-hide_banner", "-nostats", "-nostdin", "-y", "-i",
                                  path.string(), "-af", "ebur128=peak=true:framelog=verbose"};
    argv.insert(argv.end(), output.begin(), output.end());
    ToolRun run = runTool(argv);
    if (run.exitCode != 0) ADD_FAILURE() << run.output;
    return run;
}

}  // namespace

// The null format discards the sound: what counts is the log.
std::optional<PeerLoudness> measureWithFFmpeg(const std::filesystem::path& path) {
    ToolRun run = runEbur128(path, {"-f", "null", "-"});
    if (run.exitCode != 0) return std::nullopt;
    return peerLoudnessFromLog(run.output);
}

// One run gives both results, since the filter passes the sound on while it measures. After a
// failed run loudness and samples stay empty.
PeerDecoding measureAndDecodeWithFFmpeg(const std::filesystem::path& path) {
    const auto raw = std::filesystem::path(path.string() + ".decoded.f32");
    ToolRun run = runEbur128(path, {"-c:a", "pcm_f32le", "-f", "f32le", raw.string()});
    PeerDecoding decoding;
    if (run.exitCode != 0) return decoding;
    decoding.loudness = peerLoudnessFromLog(run.output);
    FileBytes b = readFileBytes(raw);
    std::filesystem::remove(raw);
    decoding.samples.resize(b.size() / 4);
    std::memcpy(decoding.samples.data(), b.data(), decoding.samples.size() * 4);
    return decoding;
}

// The line end after the layout is cut off, so that the text can be compared directly.
std::string mediainfoChannelLayout(const std::filesystem::path& path) {
    ToolRun run = runTool({"/usr/bin/mediainfo", "--Inform=Audio;%ChannelLayout%", path.string()},
                          std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::string text = run.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace tarvello::testing
