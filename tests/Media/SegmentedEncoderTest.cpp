#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <cstdint>
#include <random>
#include <sstream>
#include <span>
#include <stop_token>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "Media/ExportWriterSupport.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/MovieWriter.h"
#include "Platform/Media/SegmentedAACEncoder.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/MP3Encoder.h"
#include "Tarvello/Media/Export/MP3Writer.h"
#include "Tarvello/Media/Export/PassageDraws.h"
#include "Tarvello/Media/Export/PassageTrims.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/Export/SegmentedMP3Encoder.h"
#include "VadeziMixer/Engine/VadeziSignalBuffer.h"
#include "support/MediaFixtures.h"
#include "support/OneProcessor.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 1024;

ffmpeg::CodecPtr openAAC(int channels) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    ffmpeg::CodecPtr c(avcodec_alloc_context3(codec));
    c->sample_rate = kRate;
    c->time_base = {1, kRate};
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->bit_rate = 160000 * channels;
    c->profile = FF_PROFILE_AAC_LOW;
    c->flags |= AV_CODEC_FLAG_BITEXACT | AV_CODEC_FLAG_GLOBAL_HEADER;
    av_channel_layout_default(&c->ch_layout, channels);
    av_opt_set_int(c->priv_data, "aac_pns", 0, 0);
    EXPECT_EQ(avcodec_open2(c.get(), codec, nullptr), 0);
    return c;
}

enum class Material { drums, drumsMono, hitsLeftToneRight };

// Sharp decaying hits (kick, snare, hats) over a quiet tone; in the last
// material the hits are on the left only and the right holds a steady tone,
// so the two channels often take windows of their own.
std::vector<float> material(Material kind, int channels, std::int64_t frames) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> white(-1, 1);
    std::vector<float> out(std::size_t(frames) * std::size_t(channels));
    const std::int64_t step = kRate / 8;
    for (std::int64_t i = 0; i < frames; ++i) {
        const std::int64_t inStep = i % step;
        const int beat = int(i / step) % 4;
        const float decay = std::exp(-float(inStep) / (beat == 0 ? 2400.0f : 700.0f));
        const float hit = beat == 0 ? 0.8f * decay * std::sin(2 * float(M_PI) * 60 * float(inStep) / kRate)
                                    : 0.5f * decay * white(random);
        const float tone = 0.1f * std::sin(2 * float(M_PI) * 220 * float(i) / kRate);
        for (int c = 0; c < channels; ++c) {
            float v = hit + tone;
            if (kind == Material::hitsLeftToneRight)
                v = c == 0 ? 0.6f * std::exp(-float(i % 960) / 60.0f) * white(random)
                           : 0.4f * std::sin(2 * float(M_PI) * 330 * float(i) / kRate);
            out[std::size_t(i) * std::size_t(channels) + std::size_t(c)] = v;
        }
    }
    return out;
}

struct Encoded {
    std::vector<ffmpeg::PacketPtr> packets;
    std::vector<std::uint8_t> extradata;
    int joins = 0;
    int continuations = 0;
};

// Fed in uneven pieces, as a writer's producer hands them over.
Encoded encode(const std::vector<float>& pcm, int channels, const SegmentedAACEncoder::Layout& layout,
               std::shared_ptr<AACSegmentRecall> recall = nullptr) {
    Encoded e;
    const auto reference = openAAC(channels);
    e.extradata.assign(reference->extradata, reference->extradata + reference->extradata_size);
    SegmentedAACEncoder encoder([channels] { return openAAC(channels); }, channels, layout, {}, std::move(recall));
    const auto keep = [&](AVPacket* p) {
        ffmpeg::PacketPtr copy = ffmpeg::makePacket();
        av_packet_ref(copy.get(), p);
        e.packets.push_back(std::move(copy));
    };
    const std::int64_t frames = std::int64_t(pcm.size()) / channels;
    std::int64_t at = 0;
    for (int piece = 0; at < frames; ++piece) {
        const std::int64_t n = std::min<std::int64_t>(frames - at, 777 + 3001 * (piece % 5));
        encoder.encode(pcm.data() + at * channels, n, keep);
        at += n;
    }
    encoder.flush(keep);
    e.joins = encoder.joins();
    e.continuations = encoder.continuations();
    return e;
}

// The decoder's output with the encoder's priming dropped, cut to `frames`.
std::vector<float> decode(const Encoded& e, int channels, std::int64_t frames) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    ffmpeg::CodecPtr d(avcodec_alloc_context3(codec));
    d->sample_rate = kRate;
    av_channel_layout_default(&d->ch_layout, channels);
    d->extradata = static_cast<std::uint8_t*>(av_mallocz(e.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(e.extradata.begin(), e.extradata.end(), d->extradata);
    d->extradata_size = int(e.extradata.size());
    EXPECT_EQ(avcodec_open2(d.get(), codec, nullptr), 0);
    std::vector<float> out;
    ffmpeg::FramePtr frame = ffmpeg::makeFrame();
    const auto receive = [&] {
        while (avcodec_receive_frame(d.get(), frame.get()) == 0) {
            for (int i = 0; i < frame->nb_samples; ++i)
                for (int c = 0; c < channels; ++c) out.push_back(reinterpret_cast<const float*>(frame->data[c])[i]);
        }
    };
    for (const auto& p : e.packets) {
        EXPECT_EQ(avcodec_send_packet(d.get(), p.get()), 0);
        receive();
    }
    avcodec_send_packet(d.get(), nullptr);
    receive();
    const std::size_t skip = std::size_t(kFrame) * std::size_t(channels);
    EXPECT_GE(out.size(), skip + std::size_t(frames) * std::size_t(channels));
    out.erase(out.begin(), out.begin() + std::ptrdiff_t(std::min(skip, out.size())));
    out.resize(std::size_t(frames) * std::size_t(channels));
    return out;
}

// Error energy against the source in each codec frame.
std::vector<double> frameErrors(const std::vector<float>& source, const std::vector<float>& decoded, int channels) {
    std::vector<double> errors;
    const std::size_t block = std::size_t(kFrame) * std::size_t(channels);
    for (std::size_t b = 0; b < source.size(); b += block) {
        double e = 0;
        for (std::size_t i = b; i < std::min(source.size(), b + block); ++i) e += double(decoded[i] - source[i]) * (decoded[i] - source[i]);
        errors.push_back(e);
    }
    return errors;
}

double totalOf(const std::vector<double>& v) {
    double t = 0;
    for (double x : v) t += x;
    return t;
}

// Decoded, every frame about as close to the source as one encoder gets it
// there (a later encoder quantises a little differently): a join at a frame
// of another window would leave its aliasing, near the loudness of the sound
// itself. And the whole as close.
void expectAsCloseAsOneEncoding(const std::vector<float>& source, const std::vector<float>& joined,
                                const std::vector<float>& single, int channels) {
    const auto ej = frameErrors(source, joined, channels), es = frameErrors(source, single, channels);
    const auto energy = frameErrors(source, std::vector<float>(source.size(), 0.0f), channels);
    for (std::size_t b = 0; b < ej.size(); ++b) {
        const std::size_t lo = b > 0 ? b - 1 : 0, hi = std::min(es.size() - 1, b + 1);
        const double near = *std::max_element(es.begin() + std::ptrdiff_t(lo), es.begin() + std::ptrdiff_t(hi) + 1);
        EXPECT_LE(ej[b], 16 * near + 1e-4 * energy[b] + 1e-9) << "frame " << b;
    }
    EXPECT_NEAR(10 * std::log10(totalOf(ej) / totalOf(es)), 0.0, 0.5);
}

bool samePackets(const Encoded& a, const Encoded& b) {
    if (a.packets.size() != b.packets.size()) return false;
    for (std::size_t i = 0; i < a.packets.size(); ++i) {
        const AVPacket &x = *a.packets[i], &y = *b.packets[i];
        if (x.pts != y.pts || x.size != y.size || !std::equal(x.data, x.data + x.size, y.data)) return false;
    }
    return true;
}

TEST(SegmentedAACEncoder, JoinedSegmentsDecodeAsOneEncoding) {
    ffmpeg::quietLibraryLog();
    SegmentedAACEncoder::Layout small;
    small.segmentFrames = 80;
    small.prerollFrames = 16;
    small.overlapFrames = 24;
    small.workers = 3;
    SegmentedAACEncoder::Layout whole = small;
    whole.segmentFrames = 1 << 20;  // one segment: one encoder, as the plain writer
    struct Case {
        Material kind;
        int channels;
        std::int64_t frames;
    };
    const std::int64_t seg = std::int64_t(small.segmentFrames) * kFrame;
    const Case cases[] = {
        {Material::drums, 2, 12 * seg + 5000},
        {Material::drumsMono, 1, 6 * seg + 300},
        {Material::hitsLeftToneRight, 2, 8 * seg},
        // Ends where a segment's own frames end, where its overlap ends, inside
        // the next one's preroll, and inside the first segment.
        {Material::drums, 2, 2 * seg},
        {Material::drums, 2, 2 * seg + std::int64_t(small.overlapFrames) * kFrame},
        {Material::drums, 2, 3 * seg - 10 * kFrame + 1},
        {Material::drums, 2, seg / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("material " + std::to_string(int(c.kind)) + ", " + std::to_string(c.frames) + " frames");
        const auto source = material(c.kind, c.channels, c.frames);
        const Encoded joined = encode(source, c.channels, small);
        const Encoded single = encode(source, c.channels, whole);
        // Held to the fewest segments at once (its producer waits for room),
        // the same packets.
        SegmentedAACEncoder::Layout held = small;
        held.heldBytes = 1;
        EXPECT_TRUE(samePackets(encode(source, c.channels, held), joined));
        // Fed their whole overlap at once, instead of its first frames and the
        // rest only where no join comes in them, the same packets.
        SegmentedAACEncoder::Layout fedWhole = small;
        fedWhole.aheadFrames = fedWhole.overlapFrames;
        EXPECT_TRUE(samePackets(encode(source, c.channels, fedWhole), joined));
        EXPECT_EQ(single.joins + single.continuations, 0);
        // Every segment but the one whose input reaches the end meets the next.
        int boundaries = 0;
        while ((std::int64_t(boundaries + 1) * small.segmentFrames + small.overlapFrames) * kFrame < c.frames) ++boundaries;
        EXPECT_EQ(joined.joins + joined.continuations, boundaries);
        // Channels of windows of their own throughout leave no frame to join at.
        if (c.kind == Material::hitsLeftToneRight) EXPECT_EQ(joined.joins, 0);
        else EXPECT_EQ(joined.continuations, 0);

        // The same frames at the same times, and the same end.
        ASSERT_EQ(joined.packets.size(), single.packets.size());
        for (std::size_t i = 0; i < joined.packets.size(); ++i) {
            ASSERT_EQ(joined.packets[i]->pts, single.packets[i]->pts) << "packet " << i;
            ASSERT_EQ(joined.packets[i]->duration, single.packets[i]->duration) << "packet " << i;
        }

        expectAsCloseAsOneEncoding(source, decode(joined, c.channels, c.frames), decode(single, c.channels, c.frames),
                                   c.channels);
    }
}

// Three segments' samples fit in what the segments may hold, at any rate
// and for any length asked for: the segments are shortened, the budget stays.
TEST(SegmentedAACEncoder, ThreeSegmentsFitInTheHeldBytes) {
    struct Case {
        int rate, segmentFrames;
    };
    for (const Case c : {Case{44100, 0}, Case{48000, 0}, Case{96000, 0}, Case{48000, 4000}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.segmentFrames) + " frames asked for");
        const auto layout = SegmentedAACEncoder::layoutFor(c.rate, 8, c.segmentFrames);
        const auto input = std::size_t(layout.segmentFrames + layout.prerollFrames + layout.overlapFrames) *
                           std::size_t(kFrame) * 2 * sizeof(float);
        EXPECT_LE(3 * input, layout.heldBytes);
        // Still long beside their preroll and overlap: about 16 s where that fits.
        EXPECT_GE(std::int64_t(layout.segmentFrames) * kFrame, std::int64_t(c.rate) * 10);
        if (c.rate <= 48000 && c.segmentFrames == 0) {
            EXPECT_EQ(layout.segmentFrames, segmentFramesFor(c.rate, kFrame, 0, 16.0));
        }
    }
}

// An encoder that fails, or one given up midway, ends its threads; the
// failure reaches the producer.
TEST(SegmentedAACEncoder, AFailingOrAbandonedEncoderEndsItsWork) {
    ffmpeg::quietLibraryLog();
    SegmentedAACEncoder::Layout layout;
    layout.segmentFrames = 80;
    layout.workers = 3;
    const std::int64_t seg = std::int64_t(layout.segmentFrames) * kFrame;
    const auto source = material(Material::drums, 2, 8 * seg);
    const auto ignore = [](AVPacket*) {};
    int opened = 0;
    SegmentedAACEncoder failing(
        [&] {
            if (++opened == 3) throw MediaError(MediaError::Case::unsupported, {}, "no encoder");
            return openAAC(2);
        },
        2, layout);
    EXPECT_THROW(
        {
            failing.encode(source.data(), std::int64_t(source.size()) / 2, ignore);
            failing.flush(ignore);
        },
        MediaError);

    auto abandoned = std::make_unique<SegmentedAACEncoder>([] { return openAAC(2); }, 2, layout);
    abandoned->encode(source.data(), std::int64_t(source.size()) / 2, ignore);
    abandoned.reset();  // no flush: workers still encoding are stopped and joined
}

// Stopped once every sample is handed over, as its last segments encode (four,
// on four workers): the flush throws, and each segment still at work ends at
// its next frame, however much of it is left. The segments' coders count the
// frames they are given; those of the last four wait in their second frame
// until the flush has thrown, so the order of events is fixed.
TEST(SegmentedEncoder, AStopEndsTheSegmentsStillEncodingAtTheirNextFrame) {
    struct Frame {
        std::int64_t time = 0;
    };
    struct Shared {
        std::int64_t lastFrom = 0;  // samples: a coder starting here or later waits
        std::atomic<int> waiting{0};
        std::atomic<bool> flushThrew{false};
        std::mutex mutex;
        std::vector<int> framesOfLast;  // frames each waiting coder was given
    } shared;
    class CountingCoder : public SegmentCoder<Frame> {
    public:
        explicit CountingCoder(Shared& shared) : shared_(shared) {}
        ~CountingCoder() override {
            if (!waits_) return;
            std::lock_guard lock(shared_.mutex);
            shared_.framesOfLast.push_back(frames_);
        }
        void encode(const float*, int, std::int64_t at, std::vector<Frame>& out) override {
            if (frames_++ == 0) waits_ = at >= shared_.lastFrom;
            if (waits_ && frames_ == 2) {
                ++shared_.waiting;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!shared_.flushThrew && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            out.push_back({at});
        }
        void finish(std::vector<Frame>&) override {}

    private:
        Shared& shared_;
        int frames_ = 0;
        bool waits_ = false;
    };
    SegmentLayout four;
    four.segmentFrames = 400;
    four.workers = 4;
    four.heldBytes = std::size_t(64) << 20;
    const std::int64_t segment = std::int64_t(four.segmentFrames) * kFrame;
    // The fifth segment's encoder starts its preroll before its own frames.
    shared.lastFrom = 4 * segment - std::int64_t(four.prerollFrames + 1) * kFrame;
    // Eight whole segments and the start of a ninth: the eighth is fed all
    // of its overlap, and the ninth waits for the end of the sound.
    const std::int64_t frames = 8 * segment + std::int64_t(four.overlapFrames + 6) * kFrame;
    const std::vector<float> sound(std::size_t(frames) * 2, 0.1f);
    std::stop_source stop;
    {
        SegmentedEncoder<Frame> encoder([&] { return std::make_unique<CountingCoder>(shared); },
                                        [](std::span<Frame>, std::span<const Frame>) { return true; }, 2, four,
                                        stop.get_token());
        const auto ignore = [](Frame&) {};
        encoder.encode(sound.data(), frames, ignore);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (shared.waiting < 4 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(shared.waiting, 4) << "the last four segments encode at once";
        stop.request_stop();
        EXPECT_THROW(encoder.flush(ignore), MediaError);
        shared.flushThrew = true;
    }  // its workers joined
    ASSERT_EQ(shared.framesOfLast.size(), 4u);
    for (const int frames : shared.framesOfLast) EXPECT_LE(frames, 2) << "of " << four.segmentFrames + 40;
}

std::vector<float> readFloats(const std::filesystem::path& raw, std::size_t count) {
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> decoded(count);
    in.read(reinterpret_cast<char*>(decoded.data()), std::streamsize(count * sizeof(float)));
    EXPECT_EQ(in.gcount(), std::streamsize(count * sizeof(float))) << raw;
    return decoded;
}

// An .m4a of the writer, on several threads or on one, as ffmpeg and as an
// independent decoder (faad2) read it.
struct Decodings {
    std::vector<float> ffmpeg, faad;
};
Decodings writtenAndDecoded(const std::filesystem::path& file, const std::vector<float>& pcm, int threads) {
    auto writer = MovieWriter::create(file, MovieWriter::FileType::appleM4A);
    MovieWriter::SoundSettings sound;
    sound.codec = MovieWriter::SoundSettings::Codec::aac;
    sound.bitrate = 320000;
    sound.encoderThreads = threads;
    sound.segmentFrames = 200;
    auto input = writer->makeSoundInput(sound);
    writer->add(input);
    EXPECT_TRUE(writer->startWriting());
    const std::int64_t frames = std::int64_t(pcm.size()) / 2;
    for (std::int64_t at = 0; at < frames; at += 4096)
        EXPECT_TRUE(input->appendFrames(pcm.data() + at * 2, std::min<std::int64_t>(4096, frames - at)));
    input->markAsFinished();
    writer->finishWriting();
    EXPECT_EQ(writer->status(), MovieWriter::Status::completed);
    EXPECT_EQ(ffmpegReadComplaints(file), "");
    EXPECT_EQ(streamField(probeMedia(file), "audio", 0, "duration_ts"), std::to_string(frames));
    Decodings d;
    const auto raw = file.string() + ".f32";
    EXPECT_TRUE(runFFmpeg({"-i", file.string(), "-f", "f32le", raw}));
    d.ffmpeg = readFloats(raw, pcm.size());
    const auto faad = file.string() + ".faad.f32";
    const ToolRun run = runTool({"/usr/bin/faad", "-q", "-f", "2", "-b", "4", "-o", faad, file.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    d.faad = readFloats(faad, pcm.size());
    return d;
}

TEST(SegmentedAACEncoder, AnAACFileAloneIsWrittenInSegmentsThatReadAsOne) {
    TempDir dir;
    const auto source = material(Material::drums, 2, std::int64_t(kRate) * 21 + 333);
    const auto joined = writtenAndDecoded(dir.path() / "joined.m4a", source, 3);
    const auto single = writtenAndDecoded(dir.path() / "single.m4a", source, 1);
    for (const auto decoder : {&Decodings::ffmpeg, &Decodings::faad}) {
        SCOPED_TRACE(decoder == &Decodings::ffmpeg ? "ffmpeg" : "faad2");
        expectAsCloseAsOneEncoding(source, joined.*decoder, single.*decoder, 2);
    }
    // Written in segments indeed: after the first join a later encoder's frames follow.
    const auto a = packetDigests(dir.path() / "joined.m4a", "a:0"), b = packetDigests(dir.path() / "single.m4a", "a:0");
    EXPECT_EQ(a.size(), b.size());
    EXPECT_NE(a, b);
}

// An .m4a written in segments whose packets wait in a scratch file for the
// container is the very file written as they come; without a scratch file it
// is written as they come, and a scratch file that takes nothing fails the
// file, which is then gone.
TEST(SegmentedAACEncoder, PacketsHeldForTheContainerMakeTheSameFile) {
    TempDir dir;
    // Long enough that the held packets fill the hold buffer more than once.
    const auto source = material(Material::drums, 2, std::int64_t(kRate) * 12 + 77);
    const auto write = [&](const std::filesystem::path& file, std::function<int()> hold) {
        auto writer = MovieWriter::create(file, MovieWriter::FileType::appleM4A, {.holdPacketsIn = std::move(hold)});
        MovieWriter::SoundSettings sound;
        sound.codec = MovieWriter::SoundSettings::Codec::aac;
        sound.bitrate = 256000;
        sound.encoderThreads = 3;
        sound.segmentFrames = 150;
        auto input = writer->makeSoundInput(sound);
        writer->add(input);
        writer->setMetadata({{"title", "Spot"}});
        EXPECT_TRUE(writer->startWriting());
        const std::int64_t frames = std::int64_t(source.size()) / 2;
        bool appended = true;
        for (std::int64_t at = 0; at < frames && appended; at += 4096)
            appended = input->appendFrames(source.data() + at * 2, std::min<std::int64_t>(4096, frames - at));
        input->markAsFinished();
        writer->finishWriting();
        return std::pair{writer->status(), writer->errorText().value_or("")};
    };
    const auto bytes = [](const std::filesystem::path& file) { return readFile(file).value_or(""); };
    ASSERT_EQ(write(dir.path() / "direct.m4a", {}).first, MovieWriter::Status::completed);
    const std::string direct = bytes(dir.path() / "direct.m4a");
    int opened = 0;
    const auto scratch = [&] {
        ++opened;
        return openNamelessScratchFile();
    };
    ASSERT_EQ(write(dir.path() / "held.m4a", scratch).first, MovieWriter::Status::completed);
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(bytes(dir.path() / "held.m4a") == direct) << "held packets made another file";
    EXPECT_EQ(ffmpegReadComplaints(dir.path() / "held.m4a"), "");
    const auto unopened = [] () -> int { throw std::runtime_error("no scratch"); };
    ASSERT_EQ(write(dir.path() / "unheld.m4a", unopened).first, MovieWriter::Status::completed);
    EXPECT_TRUE(bytes(dir.path() / "unheld.m4a") == direct);
    // A descriptor that takes no bytes, as a full disk would not.
    const auto readOnly = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
    const auto [status, text] = write(dir.path() / "failed.m4a", readOnly);
    EXPECT_EQ(status, MovieWriter::Status::failed);
    EXPECT_NE(text.find("cannot be held"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "failed.m4a"));
}

TEST(SegmentedAACEncoder, ReadsTheWindowOfEachKindOfFrame) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint32_t> window;
    };
    // element (3 bits), tag (4), then a pair's common-window bit or a single
    // channel's global gain (8), the reserved bit, the sequence (2), the shape (1)
    const Case cases[] = {
        {{0b001'0000'1, 0b0'10'1'0000, 0}, (1u << 8) | (2u << 1) | 1u},  // pair, one window: eight short, KBD
        {{0b001'0000'0, 0, 0}, std::nullopt},                              // pair, a window each
        {{0b000'0000'1, 0b0000000'0, 0b01'0'00000}, (0u << 8) | (1u << 1) | 0u},  // single: long start, sine
        {{0b110'0000'0, 0, 0}, std::nullopt},                              // a fill element first
        {{0b001'0000'1}, std::nullopt},                                    // too short
    };
    for (const Case& c : cases) {
        const auto window = SegmentedAACEncoder::windowOf(c.bytes.data(), int(c.bytes.size()));
        EXPECT_EQ(window, c.window);
    }
}

// A passage lowered before the encoder changes only what its segments, its
// ramps and the next segment's head encode: everywhere else the decoded sound
// is the same to the bit, which is what lets a delivery lower the passages
// that went over and keep the peak the rest had. Inside, it is as much lower.
TEST(SegmentedAACEncoder, ALoweredPassageLeavesTheOtherSegmentsAsTheyWere) {
    ffmpeg::quietLibraryLog();
    const auto layout = SegmentedAACEncoder::layoutFor(kRate, 3, 100);
    const std::int64_t frames = 5 * std::int64_t(layout.segmentFrames) * kFrame + 333;
    const auto source = material(Material::drums, 2, frames);
    const auto bounds = AudioExporter::passageZoneBounds(layout, frames, kRate);
    ASSERT_EQ(bounds.size(), 5u * 5u + 1u);
    struct Case {
        const char* what;
        int overZone;  // the zone over the ceiling, 5 to a segment: head, ramp in, body, ramp out, tail
    };
    const Case cases[] = {{"a body", 2 * 5 + 2}, {"a head: the segment before is lowered too", 3 * 5 + 0},
                          {"the last segment's body", 4 * 5 + 2}};
    const auto plain = decode(encode(source, 2, layout), 2, frames);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> peaks(bounds.size() - 1, -3.0);
        peaks[std::size_t(c.overZone)] = 0.2;
        peaks[2] = -0.05;  // the first segment's body holds the peak kept
        const auto planned = AudioExporter::planPassageTrims(layout, frames, kRate, peaks, 0.0, 0.1, 0.3);
        ASSERT_TRUE(planned);
        ASSERT_EQ(planned->trims.passages.size(), 1u);
        const auto& passage = planned->trims.passages[0];
        EXPECT_NEAR(passage.dB, 0.5, 1e-9);
        auto lowered = source;
        planned->trims.apply(lowered.data(), frames, 2, 0);
        const auto encoded = encode(lowered, 2, layout);
        EXPECT_EQ(encoded.continuations, 0);
        const auto trimmed = decode(encoded, 2, frames);
        // Changed: from the ramp in to the end of the next segment's head.
        const auto after = std::upper_bound(bounds.begin(), bounds.end(), passage.to);
        const std::int64_t changedTo = passage.to >= frames ? frames : *(after + 1);
        std::int64_t differing = 0;
        for (std::int64_t f = 0; f < frames; ++f) {
            if (f >= passage.from && f < changedTo) continue;
            for (int ch = 0; ch < 2; ++ch) {
                const std::size_t i = std::size_t(f) * 2 + std::size_t(ch);
                if (trimmed[i] != plain[i]) ++differing;
            }
        }
        EXPECT_EQ(differing, 0);
        // Inside, lower by the passage's depth, as near as the codec comes.
        const std::int64_t from = passage.from + passage.rampIn, to = passage.to - passage.rampOut;
        double a = 0, b = 0;
        for (std::int64_t i = from * 2; i < to * 2; ++i) a += double(plain[std::size_t(i)]) * plain[std::size_t(i)],
                                                          b += double(trimmed[std::size_t(i)]) * trimmed[std::size_t(i)];
        EXPECT_NEAR(10 * std::log10(a / b), passage.dB, 0.05);
    }
}

// Three short segments of drums and a little more, for a recall to work on.
struct ShortSegmentsOfDrums {
    SegmentedAACEncoder::Layout layout = SegmentedAACEncoder::layoutFor(kRate, 3, 200);
    std::int64_t segment = std::int64_t(layout.segmentFrames) * kFrame;
    std::int64_t frames = 3 * segment + 777;
    std::vector<float> drums = material(Material::drums, 2, frames);

    // A passage inside the middle segment's body, where one piece went over.
    std::optional<AudioExporter::PassagePlan> passageInTheMiddle() const {
        const auto zones = AudioExporter::fineZoneBounds(layout, frames, kRate, {1});
        std::vector<double> peaks(zones.body.size(), -30.0);
        peaks[std::size_t(std::find(zones.body.begin(), zones.body.end(), 1) - zones.body.begin()) + 2] = 0.2;
        return AudioExporter::planPassagesInBodies(layout, kRate, zones, peaks, 0.0, 0.3);
    }
};

// Encoded again with what an earlier encoding of the sound gave: the same
// samples give the same file without encoding a segment; samples lowered in
// a passage inside a body are encoded around it alone and joined in, so that
// everything decoded outside the frames the passage's own encoder reaches
// is the earlier encoding's to the sample, also where no frame joins two
// segments (the earlier encoder goes on through the later one). Where no
// frame joins at all, or the passage lies too near a segment's start, what
// follows it is encoded anew, as close to the source as one encoding.
TEST(SegmentedAACEncoder, ARecalledEncodingEncodesOnlyWhatChanged) {
    ffmpeg::quietLibraryLog();
    const ShortSegmentsOfDrums fixture;
    const auto& [layout, segment, frames, drums] = fixture;
    const auto apart = material(Material::hitsLeftToneRight, 2, frames);
    // Drums, with channels of windows of their own where segments meet.
    auto meeting = drums;
    for (const std::int64_t boundary : {segment, 2 * segment})
        for (std::int64_t f = boundary - 20 * kFrame; f < boundary + 30 * kFrame; ++f)
            for (int ch = 0; ch < 2; ++ch) meeting[std::size_t(f * 2 + ch)] = apart[std::size_t(f * 2 + ch)];
    struct Case {
        const char* what;
        const std::vector<float>& source;
        bool joins, continues;
    };
    const Case cases[] = {{"drums", drums, true, false},
                          {"no frame joins where segments meet", meeting, true, true},
                          {"no frame joins at all", apart, false, true}};
    // Kept in memory, and in a scratch file.
    for (const bool spilled : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (spilled ? ", spilled" : ", in memory"));
            auto recall = spilled ? std::make_shared<AACSegmentRecall>(std::size_t(256) << 20,
                                                                       [] { return openNamelessScratchFile(); })
                                  : std::make_shared<AACSegmentRecall>();
            ASSERT_EQ(recall->spills(), spilled);
            const Encoded first = encode(c.source, 2, layout, recall);
            EXPECT_TRUE(samePackets(first, encode(c.source, 2, layout))) << "a first encoding is as without";
            EXPECT_EQ(first.continuations > 0, c.continues);
            EXPECT_TRUE(samePackets(encode(c.source, 2, layout, recall), first));
            EXPECT_GE(recall->found(), 1);
            EXPECT_EQ(recall->spliced(), 0);
            const auto plain = decode(first, 2, frames);

            // The body of the middle segment, cut in pieces; one piece over.
            const auto zones = AudioExporter::fineZoneBounds(layout, frames, kRate, {1});
            std::vector<double> peaks(zones.body.size(), -3.0);
            const auto piece = std::size_t(std::find(zones.body.begin(), zones.body.end(), 1) - zones.body.begin()) + 2;
            ASSERT_EQ(zones.body[piece], 1);
            peaks[piece] = 0.2;
            const auto planned = AudioExporter::planPassagesInBodies(layout, kRate, zones, peaks, 0.0, 0.3);
            ASSERT_TRUE(planned);
            ASSERT_EQ(planned->trims.passages.size(), 1u);
            const auto& passage = planned->trims.passages[0];
            auto lowered = c.source;
            planned->trims.apply(lowered.data(), frames, 2, 0);
            const Encoded again = encode(lowered, 2, layout, recall);
            EXPECT_EQ(recall->spliced() > 0, c.joins);
            const auto trimmed = decode(again, 2, frames);
            // The passage's own encoder reaches this far either side; decoded, a frame more.
            const std::int64_t reach = 21 * kFrame;
            std::int64_t before = 0, after = 0;
            for (std::int64_t f = 0; f < frames; ++f) {
                if (f >= passage.from - reach && f < passage.to + reach) continue;
                for (int ch = 0; ch < 2; ++ch) {
                    const std::size_t i = std::size_t(f) * 2 + std::size_t(ch);
                    if (trimmed[i] != plain[i]) ++(f < passage.from ? before : after);
                }
            }
            EXPECT_EQ(before, 0);
            EXPECT_EQ(after == 0, c.joins);
            expectAsCloseAsOneEncoding(lowered, trimmed, decode(encode(lowered, 2, layout), 2, frames), 2);

            // Lowered at the very start of the last segment's own frames.
            const int spliced = recall->spliced();
            AudioExporter::PassageTrims early;
            early.passages.push_back({2 * segment + 2 * kFrame, 2 * segment + 12 * kFrame, 2000, 2000, 1.0, {}});
            auto near = c.source;
            early.apply(near.data(), frames, 2, 0);
            const Encoded whole = encode(near, 2, layout, recall);
            if (!c.continues) { EXPECT_EQ(recall->spliced(), spliced); }
            expectAsCloseAsOneEncoding(near, decode(whole, 2, frames), decode(encode(near, 2, layout), 2, frames), 2);
        }
    }
}

// Which passages are lowered: every zone over the ceiling at full depth,
// the ramps and the next segment's preroll and head far enough under it;
// none where the rest would peak under the window, where all the sound would
// be lowered, or where nothing is over. Eased in and out without a step.
TEST(PassageTrims, PlansOnlyWhereTheRestKeepsThePeak) {
    const auto layout = SegmentedAACEncoder::layoutFor(kRate, 2, 100);
    const std::int64_t frames = 4 * std::int64_t(layout.segmentFrames) * kFrame;
    struct Case {
        const char* what;
        std::vector<std::pair<int, double>> zones;  // zone (5 a segment), its peak; the rest -3
        std::optional<std::pair<int, int>> run;     // the segments lowered, first and last
    };
    const Case cases[] = {
        {"nothing over", {{2, -0.05}}, std::nullopt},
        {"one body over", {{2, -0.05}, {12, 0.1}}, std::pair{2, 2}},
        {"the first segment over: lowered from the start", {{0, 0.1}, {12, -0.05}}, std::pair{0, 0}},
        {"a hot ramp takes the segment before in", {{2, -0.05}, {11, -0.2}, {12, 0.1}}, std::pair{1, 2}},
        {"a hot next head takes the next segment in", {{2, -0.05}, {7, 0.1}, {10, -0.25}}, std::pair{1, 2}},
        {"the last segment over: lowered to the end", {{2, -0.05}, {19, 0.1}}, std::pair{3, 3}},
        {"the rest under the window", {{2, -0.15}, {12, 0.1}}, std::nullopt},
        {"the peak kept would be changed", {{12, 0.1}, {15, -0.05}}, std::nullopt},
        {"all of it over", {{2, 0.1}, {7, 0.1}, {12, 0.1}, {17, 0.1}}, std::nullopt},
    };
    const auto bounds = AudioExporter::passageZoneBounds(layout, frames, kRate);
    ASSERT_EQ(bounds.size(), 4u * 5u + 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> peaks(bounds.size() - 1, -3.0);
        for (const auto& [zone, peak] : c.zones) peaks[std::size_t(zone)] = peak;
        const auto planned = AudioExporter::planPassageTrims(layout, frames, kRate, peaks, 0.0, 0.1, 0.3);
        ASSERT_EQ(planned.has_value(), c.run.has_value());
        if (!planned) continue;
        ASSERT_EQ(planned->trims.passages.size(), 1u);
        const auto& p = planned->trims.passages[0];
        const auto [a, b] = *c.run;
        EXPECT_EQ(p.from == 0, a == 0);
        if (a > 0) { EXPECT_GT(p.from, bounds[std::size_t(a * 5 + 1)]) << "after the head, and the encoder's look-ahead"; }
        if (a > 0) { EXPECT_EQ(p.from + p.rampIn, bounds[std::size_t(a * 5 + 2)]); }
        const bool last = b == 3;
        EXPECT_EQ(p.to, last ? frames : bounds[std::size_t(b * 5 + 4)]) << "before the next segment's preroll";
        EXPECT_NEAR(p.dB, 0.1 + 0.3, 1e-9);
        EXPECT_GE(planned->keptPeakDBTP, -0.1);
        // Eased: no step between neighbouring frames, the full depth inside.
        double largestStep = 0;
        for (std::int64_t f = std::max<std::int64_t>(p.from - 1, 0); f + 1 < (last ? p.to : p.to + 1); ++f)
            largestStep = std::max(largestStep, std::fabs(planned->trims.gainAt(f + 1) - planned->trims.gainAt(f)));
        EXPECT_LT(largestStep, 1e-3);
        if (!last) { EXPECT_EQ(planned->trims.gainAt(p.to), 1.0); }
        EXPECT_NEAR(planned->trims.gainAt((p.from + p.rampIn + p.to - p.rampOut) / 2), std::pow(10.0, -0.4 / 20), 1e-12);
    }
}

// Passages inside bodies: from the first piece over to the last, eased in
// and out within the body, the pieces the passage's own encoder reaches
// taken in where they lie near the ceiling and left out of the peak kept;
// none where the passage would reach out of its body or nothing is over.
TEST(PassageTrims, PlansPassagesInsideBodies) {
    const auto layout = SegmentedAACEncoder::layoutFor(kRate, 2, 938);
    const std::int64_t frames = 3 * std::int64_t(layout.segmentFrames) * kFrame;
    const auto zones = AudioExporter::fineZoneBounds(layout, frames, kRate, {1, 2});
    // The pieces of each body, in order.
    std::vector<std::vector<std::size_t>> pieces(3);
    for (std::size_t z = 0; z < zones.body.size(); ++z)
        if (zones.body[z] >= 0) pieces[std::size_t(zones.body[z])].push_back(z);
    ASSERT_TRUE(pieces[0].empty());
    ASSERT_GE(pieces[1].size(), 30u);
    for (std::size_t z = 0; z + 1 < zones.bounds.size(); ++z) ASSERT_LT(zones.bounds[z], zones.bounds[z + 1]);
    const auto at = [&](int body, int i) { return pieces[std::size_t(body)][std::size_t(i < 0 ? int(pieces[std::size_t(body)].size()) + i : i)]; };
    const std::size_t keptZone = 2;  // the first segment's body
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, double>> peaks;  // the rest -3
        // The passages: first and last piece lowered in full.
        std::vector<std::pair<std::size_t, std::size_t>> lowered;
        double kept;
    };
    const Case cases[] = {
        {"nothing over", {{keptZone, -0.05}}, {}, 0},
        {"one piece", {{keptZone, -0.05}, {at(1, 10), 0.1}}, {{at(1, 10), at(1, 10)}}, -0.05},
        {"two apart, and the pieces between", {{keptZone, -0.05}, {at(1, 10), 0.1}, {at(1, 12), 0.05}}, {{at(1, 10), at(1, 12)}}, -0.05},
        {"a hot neighbour taken in", {{keptZone, -0.05}, {at(1, 10), 0.1}, {at(1, 11), -0.2}}, {{at(1, 10), at(1, 11)}}, -0.05},
        {"a hot piece two away is reached and taken in", {{keptZone, -0.05}, {at(1, 10), 0.1}, {at(1, 8), -0.2}}, {{at(1, 8), at(1, 10)}}, -0.05},
        {"a near piece out of reach is the peak kept", {{keptZone, -0.5}, {at(1, 10), 0.1}, {at(1, 20), -0.2}}, {{at(1, 10), at(1, 10)}}, -0.2},
        {"a piece reached is not kept", {{keptZone, -0.5}, {at(1, 10), 0.1}, {at(1, 9), -0.35}}, {{at(1, 10), at(1, 10)}}, -0.5},
        {"two bodies", {{keptZone, -0.05}, {at(1, 10), 0.1}, {at(2, 5), 0.2}}, {{at(1, 10), at(1, 10)}, {at(2, 5), at(2, 5)}}, -0.05},
        {"at a body's start", {{keptZone, -0.05}, {at(1, 0), 0.1}}, {}, 0},
        {"at a body's end", {{keptZone, -0.05}, {at(2, -1), 0.1}}, {}, 0},
    };
    const auto ramp = std::int64_t(0.25 * kRate);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> peaks(zones.body.size(), -3.0);
        for (const auto& [zone, peak] : c.peaks) peaks[zone] = peak;
        const auto planned = AudioExporter::planPassagesInBodies(layout, kRate, zones, peaks, 0.0, 0.3);
        ASSERT_EQ(planned.has_value(), !c.lowered.empty());
        if (!planned) continue;
        ASSERT_EQ(planned->trims.passages.size(), c.lowered.size());
        for (std::size_t i = 0; i < c.lowered.size(); ++i) {
            const auto& p = planned->trims.passages[i];
            const auto [a, b] = c.lowered[i];
            EXPECT_EQ(p.from + p.rampIn, zones.bounds[a]);
            EXPECT_EQ(p.to - p.rampOut, zones.bounds[b + 1]);
            EXPECT_EQ(p.rampIn, ramp);
            double highest = -3;
            for (std::size_t z = a; z <= b; ++z) highest = std::max(highest, peaks[z]);
            EXPECT_NEAR(p.dB, highest + 0.3, 1e-9);
        }
        EXPECT_NEAR(planned->keptPeakDBTP, c.kept, 1e-9);
    }
    // Over anywhere but in a body: these are not for it.
    std::vector<double> coarse(AudioExporter::passageZoneBounds(layout, frames, kRate).size() - 1, -3.0);
    coarse[7] = 0.1;
    const auto bodies = AudioExporter::overInBodiesAlone(layout, frames, kRate, coarse, 0.0);
    ASSERT_TRUE(bodies);
    EXPECT_EQ(*bodies, std::vector<int>{1});
    coarse[10] = 0.1;  // the last segment's head
    EXPECT_FALSE(AudioExporter::overInBodiesAlone(layout, frames, kRate, coarse, 0.0));
}

// Under the window everywhere, the pieces of bodies that peak highest are
// raised by their shortfall to the window's middle, each in a passage of
// its own far enough from the others for its stretch to be encoded alone; a
// piece in a passage lowered before raises that one instead, never past the
// level around it.
TEST(PassageTrims, RaisesTheHighestPiecesIntoTheWindow) {
    const auto layout = SegmentedAACEncoder::layoutFor(kRate, 2, 938);
    const std::int64_t frames = 3 * std::int64_t(layout.segmentFrames) * kFrame;
    const auto zones = AudioExporter::fineZoneBounds(layout, frames, kRate, {0, 1, 2});
    std::vector<std::vector<std::size_t>> pieces(3);
    for (std::size_t z = 0; z < zones.body.size(); ++z)
        if (zones.body[z] >= 0) pieces[std::size_t(zones.body[z])].push_back(z);
    const auto at = [&](int body, int i) { return pieces[std::size_t(body)][std::size_t(i)]; };
    AudioExporter::PassageTrims lowered;
    lowered.passages.push_back({zones.bounds[at(1, 10)] - 12000, zones.bounds[at(1, 11)] + 12000, 12000, 12000, 0.5, {}});
    struct Raise {
        std::size_t piece;
        double dB;
    };
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, double>> peaks;  // the rest -3
        AudioExporter::PassageTrims kept;
        int most;
        std::vector<Raise> raised;  // none: no plan
        double keptDB;             // the kept passage's depth after
    };
    const Case cases[] = {
        {"in the window already", {{at(1, 10), -0.4}, {at(2, 3), -0.08}}, {}, 3, {}, 0},
        {"the highest piece", {{at(1, 10), -0.4}, {at(2, 3), -0.6}}, {}, 1, {{at(1, 10), -0.35}}, 0},
        {"the three highest, one too near another left out",
         {{at(1, 10), -0.4}, {at(1, 11), -0.42}, {at(2, 10), -0.5}, {at(0, 10), -0.6}},
         {},
         3,
         {{at(0, 10), -0.55}, {at(1, 10), -0.35}, {at(2, 10), -0.45}},
         0},
        {"further under than a piece is raised", {{at(1, 10), -0.85}}, {}, 3, {}, 0},
        {"at a body's start", {{at(1, 0), -0.4}}, {}, 3, {}, 0},
        {"in a passage lowered before", {{at(1, 10), -0.3}}, lowered, 1, {}, 0.25},
        {"not raised past the level around it", {{at(1, 11), -0.7}}, lowered, 1, {}, 0},
    };
    const auto ramp = std::int64_t(0.25 * kRate);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> peaks(zones.body.size(), -3.0);
        for (const auto& [zone, peak] : c.peaks) peaks[zone] = peak;
        const auto planned = AudioExporter::planRaisedPieces(layout, kRate, zones, peaks, 0.0, 0.1, c.kept, 0.75, c.most);
        const bool any = !c.raised.empty() || !c.kept.empty();
        ASSERT_EQ(planned.has_value(), any);
        if (!planned) continue;
        ASSERT_EQ(planned->passages.size(), c.raised.size() + c.kept.passages.size());
        std::size_t r = 0;
        for (const auto& p : planned->passages) {
            if (!c.kept.empty() && p.from == c.kept.passages[0].from) {
                EXPECT_NEAR(p.dB, c.keptDB, 1e-9);
                continue;
            }
            ASSERT_LT(r, c.raised.size());
            EXPECT_EQ(p.from + p.rampIn, zones.bounds[c.raised[r].piece]);
            EXPECT_EQ(p.to - p.rampOut, zones.bounds[c.raised[r].piece + 1]);
            EXPECT_EQ(p.rampIn, ramp);
            EXPECT_NEAR(p.dB, c.raised[r].dB, 1e-9);
            ++r;
        }
        for (std::size_t i = 1; i < planned->passages.size(); ++i)
            EXPECT_LT(planned->passages[i - 1].to, planned->passages[i].from) << "in order, apart";
    }
}

// A stretch encoded anew around changed samples is drawn again as its judge
// asks, each draw from the samples it hands back, and the draw it keeps is
// what is delivered: joined to the kept frames either side, which decode as
// before to the sample.
TEST(SegmentedAACEncoder, AStretchDrawnAgainDeliversTheDrawItsJudgeKeeps) {
    ffmpeg::quietLibraryLog();
    const ShortSegmentsOfDrums fixture;
    const auto& [layout, segment, frames, drums] = fixture;
    auto recall = std::make_shared<AACSegmentRecall>();
    const auto plain = decode(encode(drums, 2, layout, recall), 2, frames);

    const auto planned = fixture.passageInTheMiddle();
    ASSERT_TRUE(planned);
    const auto& passage = planned->trims.passages.at(0);
    auto lowered = drums;
    planned->trims.apply(lowered.data(), frames, 2, 0);

    // Three draws: as fed, silent through the passage's full depth, and at
    // half; the silent one is kept.
    struct Told {
        int draws = 0;
        std::int64_t from = 0;
        std::size_t fed = 0;
        bool inOrder = true;
        bool coversStretch = true;
    };
    auto told = std::make_shared<Told>();
    class Judge : public StretchJudge<SegmentedAACEncoder::Unit> {
    public:
        Judge(std::shared_ptr<Told> told, AudioExporter::PassageTrim passage)
            : told_(std::move(told)), passage_(passage) {}
        bool judge(std::span<const SegmentedAACEncoder::Unit* const> units, std::int64_t from,
                   std::span<const float> fed, std::vector<float>& next) override {
            const int draw = ++told_->draws;
            told_->from = from;
            told_->fed = fed.size();
            for (std::size_t i = 1; i < units.size(); ++i)
                told_->inOrder = told_->inOrder && units[i]->time == units[i - 1]->time + kFrame;
            const auto end = from + std::int64_t(fed.size() / 2);
            told_->coversStretch =
                told_->coversStretch && !units.empty() && units.front()->time < from && units.back()->time >= end;
            if (draw == 1) {
                next.assign(fed.begin(), fed.end());
                for (std::int64_t f = passage_.from + passage_.rampIn; f < passage_.to - passage_.rampOut; ++f)
                    next[std::size_t((f - from) * 2)] = next[std::size_t((f - from) * 2 + 1)] = 0.0f;
            }
            if (draw == 2) {
                next.assign(fed.begin(), fed.end());
                for (auto& v : next) v *= 0.5f;
            }
            return draw == 2;
        }

    private:
        std::shared_ptr<Told> told_;
        AudioExporter::PassageTrim passage_;
    };
    recall->setStretchJudges([told, passage] { return std::make_unique<Judge>(told, passage); });
    const auto drawn = decode(encode(lowered, 2, layout, recall), 2, frames);
    recall->setStretchJudges(nullptr);
    ASSERT_GE(recall->spliced(), 1);
    EXPECT_EQ(told->draws, 3);
    EXPECT_TRUE(told->inOrder);
    EXPECT_TRUE(told->coversStretch);
    EXPECT_LE(told->from, passage.from);
    EXPECT_GE(told->from + std::int64_t(told->fed / 2), passage.to);

    // Silent within the passage (a frame's decoded reach in from its edges),
    // as before outside the stretch.
    double inside = 0, before = 0;
    for (std::int64_t f = passage.from + passage.rampIn + 2 * kFrame; f < passage.to - passage.rampOut - 2 * kFrame; ++f)
        for (int ch = 0; ch < 2; ++ch) {
            inside += std::fabs(drawn[std::size_t(f * 2 + ch)]);
            before += std::fabs(plain[std::size_t(f * 2 + ch)]);
        }
    EXPECT_LT(inside, 1e-3 * before);
    const std::int64_t stretchFrom = told->from - 2 * kFrame, stretchTo = told->from + std::int64_t(told->fed / 2) + 2 * kFrame;
    std::int64_t differing = 0;
    for (std::int64_t f = 0; f < frames; ++f) {
        if (f >= stretchFrom && f < stretchTo) continue;
        for (int ch = 0; ch < 2; ++ch) differing += drawn[std::size_t(f * 2 + ch)] != plain[std::size_t(f * 2 + ch)];
    }
    EXPECT_EQ(differing, 0);
}

// A passage drawn into the window under a ceiling is delivered at the depth
// its judge tells as kept: decoded, it lies that much under the encoding
// without it, not at the depth it was fed at. A lowered passage is drawn no
// higher than the level around it, a raised one no lower; one under the
// ceiling where the rest of the sound already peaks in the window is not
// drawn again.
TEST(PassageDraws, ThePassageIsDeliveredAtTheDepthToldAsKept) {
    ffmpeg::quietLibraryLog();
    const ShortSegmentsOfDrums fixture;
    const auto& [layout, segment, frames, drums] = fixture;
    const auto planned = fixture.passageInTheMiddle();
    ASSERT_TRUE(planned);
    const std::int64_t from = planned->trims.passages[0].from + planned->trims.passages[0].rampIn;
    const std::int64_t to = planned->trims.passages[0].to - planned->trims.passages[0].rampOut;
    // The sound around the passage 6 dB down, so that the passage decides the stretch's peak.
    auto source = drums;
    for (std::int64_t i = 0; i < frames * 2; ++i)
        if (i < from * 2 || i >= to * 2) source[std::size_t(i)] *= 0.5f;
    const auto plain = decode(encode(source, 2, layout), 2, frames);
    Analyzer meter(2, kRate, std::nullopt, LoudnessTruePeakPrecision::high);
    meter.process(std::span<const float>(plain).subspan(std::size_t(from * 2), std::size_t((to - from) * 2)));
    const double peak = meter.finish().truePeakDBTP;

    struct Case {
        const char* what;
        double fedDB;
        double ceilingOverFed;  // the ceiling over where the passage, fed so, would peak
        bool intoWindow;
        double leastKept, mostKept;
    };
    const Case cases[] = {
        // The first draw lands under the window, and the judge raises it.
        {"lowered, under the window", 0.5, 0.4, true, 0.0, 0.45},
        // The same where the rest of the sound peaks in the window: it stands.
        {"lowered, under the window, the rest in it", 0.5, 0.4, false, 0.5, 0.5},
        // The first draw goes over by 0.7 dB; the window lies under the level around it.
        {"raised, over", -0.5, -0.7, true, -0.75, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto trims = planned->trims;
        trims.passages[0].dB = c.fedDB;
        auto aims = std::make_shared<AudioExporter::PassageDrawAims>();
        aims->trims = trims;
        aims->ceiling = peak - c.fedDB + c.ceilingOverFed;
        aims->intoWindow = c.intoWindow;
        aims->sampleRate = kRate;
        aims->channels = 2;
        aims->kept = std::make_shared<AudioExporter::DrawnDepths>();
        auto fed = source;
        trims.apply(fed.data(), frames, 2, 0);
        // Recalling only the encoding without the passage, not an earlier case's draw of it.
        const auto recall = std::make_shared<AACSegmentRecall>();
        encode(source, 2, layout, recall);
        recall->setStretchJudges(AudioExporter::passageDrawJudges(aims));
        const auto drawn = decode(encode(fed, 2, layout, recall), 2, frames);
        recall->setStretchJudges(nullptr);
        ASSERT_EQ(aims->kept->dB.count(trims.passages[0].from), 1u);
        const double kept = aims->kept->dB.at(trims.passages[0].from);
        EXPECT_GE(kept, c.leastKept - 1e-9);
        EXPECT_LE(kept, c.mostKept + 1e-9);
        double a = 0, b = 0;
        for (std::int64_t i = from * 2; i < to * 2; ++i)
            a += double(plain[std::size_t(i)]) * plain[std::size_t(i)],
                b += double(drawn[std::size_t(i)]) * drawn[std::size_t(i)];
        // A codec's level is as near as a few hundredths of a dB; the depth fed lies far off.
        const double delivered = 10 * std::log10(a / b);
        EXPECT_NEAR(delivered, kept, 0.1);
        if (c.intoWindow) { EXPECT_GT(std::fabs(delivered - c.fedDB), 0.3); }
    }
}

// MP3 -------------------------------------------------------------------

constexpr int kLameDelay = 576;

struct MP3Case {
    const char* what;
    Material kind;
    int rate, channels, kbps;
    std::int64_t frames;
};

// What LAME's own tag should state of the music frames after `tagSize` bytes.
MP3StreamFacts factsOf(const std::vector<std::uint8_t>& stream, std::size_t tagSize, std::int64_t samples,
                       int frameSize) {
    MP3StreamFacts facts;
    for (std::size_t at = tagSize; at < stream.size();) {
        const auto frame = readMP3Frame(stream.data() + at, stream.size() - at);
        if (!frame) {
            ADD_FAILURE() << "no frame at " << at;
            break;
        }
        ++facts.frames;
        facts.musicBytes += frame->length;
        facts.musicCRC = lameCRC(facts.musicCRC, std::span(stream).subspan(at, std::size_t(frame->length)));
        facts.lastModeExtension = frame->modeExtension;
        at += std::size_t(frame->length);
    }
    facts.padding = int(facts.frames * frameSize - samples - kLameDelay);
    return facts;
}

// What mp3val finds wrong; a file without ID3 or APE tag is as it should be.
std::string mp3valComplaints(const std::filesystem::path& file) {
    const ToolRun run = runTool({"/usr/bin/mp3val", file.string()}, std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::string complaints, line;
    std::istringstream lines(run.output);
    while (std::getline(lines, line))
        if ((line.find("WARNING") != std::string::npos || line.find("ERROR") != std::string::npos) &&
            line.find("No supported tags") == std::string::npos)
            complaints += line + "\n";
    return complaints;
}

struct MP3Stream {
    std::vector<std::uint8_t> bytes;  // the tag frame in place
    int joins = 0, continuations = 0;
};

// Fed in uneven pieces, as the writer's reader hands them over.
template <class Encoder>
MP3Stream encodeMP3(Encoder& encoder, const std::vector<float>& pcm, int channels) {
    MP3Stream out;
    const auto keep = [&](std::span<const std::uint8_t> bytes) { out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end()); };
    const std::int64_t frames = std::int64_t(pcm.size()) / channels;
    std::int64_t at = 0;
    for (int piece = 0; at < frames; ++piece) {
        const auto n = std::int32_t(std::min<std::int64_t>(frames - at, 777 + 3001 * (piece % 5)));
        keep(encoder.encode(pcm.data() + at * channels, n));
        at += n;
    }
    keep(encoder.finish());
    const auto tag = encoder.lametagFrame();
    EXPECT_FALSE(tag.empty());
    EXPECT_GE(out.bytes.size(), tag.size());
    std::copy(tag.begin(), tag.end(), out.bytes.begin());
    return out;
}

// LAME's own stream with its tag restated from what its frames say gives
// LAME's tag to the byte: the frame count, sizes, seek table (halved over 400
// frames), padding and both checksums are read and computed as LAME does.
TEST(SegmentedMP3Encoder, RestatesLAMEsOwnTagToTheByte) {
    const MP3Case cases[] = {
        {"stereo 48 kHz 320k, 1,250 frames", Material::drums, 48000, 2, 320, 48000 * 30},
        {"mono 44.1 kHz 128k", Material::drumsMono, 44100, 1, 128, 44100 * 4 + 17},
        {"MPEG-2 stereo 24 kHz 64k", Material::drums, 24000, 2, 64, 24000 * 5 + 1},
    };
    for (const MP3Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto source = material(c.kind, c.channels, c.frames);
        auto lame = MP3Encoder::make(c.rate, c.channels, c.kbps);
        ASSERT_TRUE(lame);
        const MP3Stream stream = encodeMP3(*lame, source, c.channels);
        const auto tag = lame->lametagFrame();
        const int frameSize = c.rate >= 32000 ? 1152 : 576;
        const auto facts = factsOf(stream.bytes, tag.size(), c.frames, frameSize);
        EXPECT_GT(facts.frames, 0);
        EXPECT_EQ(restatedLameTag(tag, facts), tag);
    }
}

// Segments joined where a frame borrows nothing from the reservoir and the
// granule before has the same blocks in both encoders: mp3val finds nothing,
// ffmpeg decodes exactly the sound (the tag's delay and padding), and every
// frame is about as close to the source as one encoding gets it.
TEST(SegmentedMP3Encoder, JoinedSegmentsDecodeAsOneEncoding) {
    TempDir dir;
    SegmentedMP3Encoder::Layout layout;
    layout.segmentFrames = 128;
    layout.workers = 3;
    const std::int64_t seg = 128 * 1152;
    const MP3Case cases[] = {
        {"stereo 48 kHz 320k", Material::drums, 48000, 2, 320, 6 * seg + 5000},
        // A generous rate: the reservoir is seldom empty.
        {"mono 44.1 kHz 128k", Material::drumsMono, 44100, 1, 128, 5 * seg + 300},
        {"hits left, tone right", Material::hitsLeftToneRight, 48000, 2, 256, 4 * seg},
        {"MPEG-2 stereo 24 kHz 64k", Material::drums, 24000, 2, 64, 4 * seg / 2},
        {"inside the first segment", Material::drums, 48000, 2, 320, seg / 2},
        {"ending in the next one's preroll", Material::drums, 48000, 2, 320, 2 * seg - 10 * 1152 + 1},
    };
    for (const MP3Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto source = material(c.kind, c.channels, c.frames);
        auto segmented = SegmentedMP3Encoder::make(c.rate, c.channels, c.kbps, layout);
        auto lame = MP3Encoder::make(c.rate, c.channels, c.kbps);
        ASSERT_TRUE(segmented && lame);
        const MP3Stream joined = encodeMP3(*segmented, source, c.channels);
        const MP3Stream single = encodeMP3(*lame, source, c.channels);
        const int frameSize = c.rate >= 32000 ? 1152 : 576;
        // Every segment but the one whose input reaches the end meets the next.
        int boundaries = 0;
        while ((std::int64_t(boundaries + 1) * 128 + 48) * frameSize < c.frames) ++boundaries;
        EXPECT_EQ(segmented->joins(), boundaries);
        EXPECT_EQ(segmented->continuations(), 0);
        // LAME's own tag, restated for the joined stream's frames.
        const auto tagSize = std::size_t((c.rate >= 32000 ? 144000 : 72000) * c.kbps / c.rate);
        const auto facts = factsOf(joined.bytes, tagSize, c.frames, frameSize);
        EXPECT_EQ(factsOf(single.bytes, tagSize, c.frames, frameSize).frames, facts.frames);
        // One segment is one encoder: LAME's stream and tag to the byte.
        if (boundaries == 0) { EXPECT_EQ(joined.bytes, single.bytes); }

        const auto file = dir.path() / "joined.mp3", reference = dir.path() / "single.mp3";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(joined.bytes.data()), std::streamsize(joined.bytes.size()));
        std::ofstream(reference, std::ios::binary).write(reinterpret_cast<const char*>(single.bytes.data()), std::streamsize(single.bytes.size()));
        EXPECT_EQ(mp3valComplaints(file), "");
        EXPECT_EQ(ffmpegReadComplaints(file), "");
        // As ffmpeg and as an independent decoder (mpg123) read it, each
        // trimming the tag's delay and padding.
        const auto count = std::size_t(c.frames) * std::size_t(c.channels);
        const auto ffmpeg = [&](const std::filesystem::path& mp3) {
            const auto raw = mp3.string() + ".f32";
            EXPECT_TRUE(runFFmpeg({"-i", mp3.string(), "-f", "f32le", raw}));
            EXPECT_EQ(std::filesystem::file_size(raw), count * sizeof(float));
            return readFloats(raw, count);
        };
        const auto mpg123 = [&](const std::filesystem::path& mp3) {
            const auto raw = mp3.string() + ".mpg123.f32";
            const ToolRun run = runTool({"/usr/bin/mpg123", "-q", "-e", "f32", "-O", raw, mp3.string()});
            EXPECT_EQ(run.exitCode, 0) << run.output;
            EXPECT_EQ(std::filesystem::file_size(raw), count * sizeof(float));
            return readFloats(raw, count);
        };
        expectAsCloseAsOneEncoding(source, ffmpeg(file), ffmpeg(reference), c.channels);
        expectAsCloseAsOneEncoding(source, mpg123(file), mpg123(reference), c.channels);
    }
}

// Through the writer: a stop while segments encode is the export's
// cancellation, and a file in segments checks out as one.
TEST(SegmentedMP3Encoder, TheWriterEncodesInSegmentsAndStops) {
    TempDir dir;
    const std::int64_t frames = 48000 * 25;
    const auto source = dir.path() / "in.wav";
    FixtureRecipe recipe;
    recipe.sampleRate = 48000;
    recipe.channels = 2;
    recipe.frames = frames;
    makeMediaFixture(source, recipe);
    AudioExporter::MP3WriterParameters p;
    p.source = source;
    p.url = dir.path() / "out.mp3";
    p.channels = 2;
    p.sourceSampleRate = 48000;
    p.duration = 25;
    p.encoderThreads = 3;
    p.segmentFrames = 100;
    AudioExporter::writeMP3(p);
    EXPECT_EQ(mp3valComplaints(p.url), "");
    EXPECT_EQ(testing::ffmpegDecode(p.url, dir.path() / "out.f32").size(), std::size_t(frames) * 2);

    std::stop_source stop;
    p.stop = stop.get_token();
    p.encoderThreads = 2;
    p.progress = [&](double f) {
        if (f > 0.3) stop.request_stop();
    };
    try {
        AudioExporter::writeMP3(p);
        ADD_FAILURE() << "not stopped";
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.errorCase(), AudioExportError::Case::cancelled);
    }
}

// Segments only pay for their overlaps where there is a second processor to
// encode them on: a process allowed one encodes each file in one piece.
TEST(SegmentedEncoders, OnOneProcessorEachFileIsEncodedInOnePiece) {
    // A process that has one processor already encodes in one piece unpinned too.
    const bool several = segmentWorkers() > 1;
    const char* unpinned = several ? "not in segments on several processors" : "in segments on one processor";
    // The writers ask on their caller's thread, which the encoders' threads follow.
    const auto onOneProcessor = [&](const std::function<void()>& write) {
        const testing::PinnedToOneProcessor one;
        ASSERT_TRUE(one.pinned());
        write();
    };
    TempDir dir;

    const auto pcm = material(Material::drums, 2, std::int64_t(kRate) * 12 + 91);
    writtenAndDecoded(dir.path() / "single.m4a", pcm, 1);
    writtenAndDecoded(dir.path() / "any.m4a", pcm, 0);
    onOneProcessor([&] { writtenAndDecoded(dir.path() / "pinned.m4a", pcm, 0); });
    const auto single = packetDigests(dir.path() / "single.m4a", "a:0");
    EXPECT_EQ(packetDigests(dir.path() / "any.m4a", "a:0") == single, !several) << unpinned;
    EXPECT_EQ(packetDigests(dir.path() / "pinned.m4a", "a:0"), single);

    // The drums as 24-bit PCM: a steady tone would join to the very frames of one piece.
    std::vector<std::int32_t> samples(pcm.size());
    std::transform(pcm.begin(), pcm.end(), samples.begin(),
                   [](float x) { return std::int32_t(std::lround(std::clamp(x, -1.0f, 1.0f) * 8388607.0f)); });
    writePCMWav(dir.path() / "in.wav", int(kRate), 2, 24, samples);
    AudioExporter::MP3WriterParameters p;
    p.source = dir.path() / "in.wav";
    p.channels = 2;
    p.sourceSampleRate = kRate;
    p.duration = double(pcm.size() / 2) / kRate;
    p.segmentFrames = 100;
    const auto mp3 = [&](const char* name, int threads) {
        p.url = dir.path() / name;
        p.encoderThreads = threads;
        AudioExporter::writeMP3(p);
        return packetDigests(p.url, "a:0");
    };
    const auto singleMP3 = mp3("single.mp3", 1);
    EXPECT_EQ(mp3("any.mp3", 0) == singleMP3, !several) << unpinned;
    std::vector<std::string> pinnedMP3;
    onOneProcessor([&] { pinnedMP3 = mp3("pinned.mp3", 0); });
    EXPECT_EQ(pinnedMP3, singleMP3);
}

}  // namespace
}  // namespace tarvello
