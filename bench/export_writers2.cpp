// The delivery encoders beside the ffmpeg command line at the same settings:
// AAC, Opus and Vorbis at 320 kbit/s and FLAC from a 48 kHz 24-bit stereo
// programme (FLAC from a 16-bit one too), and the extensible WAV copy of a 24-bit 5.1 file beside
// `ffmpeg -c:a copy`. Prints peer time / our time after the runs (the goal:
// within 10 % for the lossy encoders, which share the libraries; at least as
// fast for FLAC from either depth and for the copy). Run it with
// OPENBLAS_NUM_THREADS=1: else the linear-algebra library's idle threads,
// one per core, spin through the first rounds.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/PCMCopyToWAV.h"

namespace {

// TARVELLO_BENCH_MINUTES sets the programme's length.
int programmeSeconds() {
    // Text that is no number, zero and negative values all fall back to 60 seconds. "2" gives 120,
    // and "1.5" gives 60, since atoi stops at the point.
    const char* minutes = std::getenv("TARVELLO_BENCH_MINUTES");
    return minutes && std::atoi(minutes) > 0 ? std::atoi(minutes) * 60 : 60;
}

std::filesystem::path benchFolder() {
    auto dir = std::filesystem::temp_directory_path() / "tarvello-bench-export-writers2";
    std::filesystem::create_directories(dir);
    return dir;
}

// A tone over noise, 24-bit (extensible, with the given mask) or 16-bit PCM
// at 48 kHz with the given channels.
std::filesystem::path programmeFile(int channels, std::uint32_t mask, int bits = 24) {
    // The length is part of the name, so programmes of several lengths can lie side by side:
    // programme-2-60s.wav, or programme-2-60s-16.wav at 16 bits. The mask is not, so a channel
    // count must keep to one mask, or a file with the other mask would be reused.
    const auto path = benchFolder() / ("programme-" + std::to_string(channels) + "-" +
                                       std::to_string(programmeSeconds()) + "s" + (bits == 16 ? "-16" : "") + ".wav");
    // One minute is 2,880,000 frames; as 24-bit stereo that is 17,280,000 bytes of samples.
    const std::int64_t frames = std::int64_t{48000} * programmeSeconds();
    const int bytes = bits / 8;
    const std::uint64_t dataBytes = std::uint64_t(frames) * std::uint64_t(channels) * std::uint64_t(bytes);
    // A plain header takes 12 bytes for RIFF, 24 for the format chunk and 8 to open the data
    // chunk. The extensible format chunk takes 48 instead of 24, hence 68.
    const std::uint64_t header = bits == 16 ? 44 : 68;
    // Reuses only a file of the full expected size, such as 17,280,068 bytes for a minute of
    // 24-bit stereo; one left incomplete is written anew.
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == dataBytes + header) return path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The 16-bit header has no place for a mask, so the argument has no effect at that depth.
    if (bits == 16) tarvello::bench::writePCMWavHeader(out, channels, 48000, 16, dataBytes);
    else tarvello::bench::write24BitWavHeader(out, channels, 48000, mask, dataBytes);
    const double full = bits == 16 ? 32767.0 : 8388607.0;
    // Seeded alike for each file, so that a rebuilt programme carries the same noise as before.
    std::mt19937 gen(5);
    std::normal_distribution<double> noise(0, 0.02);
    std::vector<char> block;
    for (std::int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Each channel gets its own pitch, 220 Hz for the first and 770 Hz for the sixth, so
            // no channel is a copy of another that an encoder could store almost for free.
            const double tone = 0.3 * std::sin(2 * M_PI * (220 + 110 * c) * double(i) / 48000);
            // Half of full scale at 16 bits is 16383.5 and rounds to 16384; the clamp keeps rare
            // noise peaks from wrapping round to the opposite sign.
            const auto v = std::int32_t(std::lround(std::clamp(tone + noise(gen), -1.0, 1.0) * full));
            // Low byte first, as WAV wants it: 16384 becomes 00 40.
            for (int b = 0; b < bytes; ++b) block.push_back(char((v >> (8 * b)) & 0xFF));
        }
        // Checked once a frame, so a block always ends on a whole frame and passes 1 MiB by less
        // than one frame.
        if (block.size() > (1 << 20)) {
            out.write(block.data(), std::streamsize(block.size()));
            block.clear();
        }
    }
    out.write(block.data(), std::streamsize(block.size()));
    return path;
}

tarvello::AudioConversionPlan planFor(tarvello::AudioConversionPlan::Codec codec) {
    tarvello::AudioConversionPlan plan;
    plan.codec = codec;
    // Only AAC names its container here; the other codecs keep the plan's default file type.
    if (codec.kind == tarvello::AudioConversionPlan::Codec::Kind::aac)
        plan.fileTypeRaw = std::string(tarvello::AudioConversionPlan::fileTypeAppleM4A);
    return plan;
}

void convertOnce(tarvello::AudioConversionPlan::Codec codec, const char* extension, int bits = 24) {
    tarvello::AudioExporter::ConvertParameters p;
    // This runs inside the timed part, but the callers have already made the file, so it costs no
    // more than a look at its name and size. The bits must match those the caller prepared, or the
    // writing would be timed too.
    p.input = programmeFile(2, 0x3, bits);
    // The prefix keeps this output apart from ffmpeg's, which lies in the same folder with the
    // same extension.
    p.destination = benchFolder() / (std::string("ours.") + extension);
    p.plan = planFor(codec);
    if (bits == 16) p.plan.pcmBitDepth = 16;  // as ffmpeg keeps a 16-bit source's depth
    tarvello::AudioExporter::convert(p);
}

void ffmpegOnce(std::vector<std::string> codec, const char* extension, int bits = 24) {
    const auto source = programmeFile(2, 0x3, bits);
    const auto out = benchFolder() / (std::string("ffmpeg.") + extension);
    // Each round writes to the same name; -y lets ffmpeg replace the file of the round before.
    std::vector<std::string> arguments{"-y", "-i", source.string()};
    // ffmpeg applies options to the next file named, so the codec's options have to stand after
    // the input and before the output.
    arguments.insert(arguments.end(), codec.begin(), codec.end());
    arguments.push_back(out.string());
    tarvello::bench::runFFmpeg(benchFolder() / "ffmpeg.log", arguments);
}

void ours(benchmark::State& state, tarvello::AudioConversionPlan::Codec codec, const char* extension, int bits = 24) {
    programmeFile(2, 0x3, bits);  // written before the clock
    for (auto _ : state) convertOnce(codec, extension, bits);
}

void peer(benchmark::State& state, std::vector<std::string> codec, const char* extension, int bits = 24) {
    // Made ahead of the loop for the same reason as in ours: only the first call for a given depth
    // and length writes anything.
    programmeFile(2, 0x3, bits);
    for (auto _ : state) ffmpegOnce(codec, extension, bits);
}

using Codec = tarvello::AudioConversionPlan::Codec;

// The encoder pairs in turn, repeated.
void inTurn(benchmark::State& state, const char* what, Codec codec, std::vector<std::string> ffmpegCodec,
            const char* extension, int bits = 24) {
    programmeFile(2, 0x3, bits);  // written before the clock
    // The callbacks hold references to this function's arguments, so they must not be kept beyond
    // this call. Ours goes first and ffmpeg second. The repeats come from the round count handed
    // over here, which is why these benchmarks are registered with a single iteration.
    tarvello::bench::compareInterleaved(
        state, std::string(what) + ", ffmpeg", [&] { convertOnce(codec, extension, bits); },
        [&] { ffmpegOnce(ffmpegCodec, extension, bits); }, tarvello::bench::roundsOr(5));
}
void BM_InTurnFLAC(benchmark::State& s) { inTurn(s, "FLAC from 24 bits", Codec::flac(), {"-c:a", "flac"}, "flac"); }
void BM_InTurnFLAC16(benchmark::State& s) {
    // The 16 reaches both sides: it picks the 16-bit programme for each, and in convertOnce it
    // also sets the plan's depth.
    inTurn(s, "FLAC from 16 bits", Codec::flac(), {"-c:a", "flac"}, "flac", 16);
}
void BM_InTurnOpus(benchmark::State& s) {
    // The plan counts in kbit/s and ffmpeg in bit/s with a suffix, so 320 here and 320k there are
    // the same rate. The two must be changed together, as in the other lossy pairs.
    inTurn(s, "Opus 320 kbit/s", Codec::opus(320), {"-c:a", "libopus", "-b:a", "320k"}, "opus");
}
void BM_InTurnVorbis(benchmark::State& s) {
    inTurn(s, "Vorbis 320 kbit/s", Codec::oggVorbis(320), {"-c:a", "libvorbis", "-b:a", "320k"}, "ogg");
}
void BM_InTurnMP3(benchmark::State& s) {
    // LAME at the writer's quality 2 on both sides.
    inTurn(s, "MP3 320 kbit/s", Codec::mp3(320), {"-c:a", "libmp3lame", "-b:a", "320k", "-compression_level", "2"},
           "mp3");
}
void BM_InTurnAAC(benchmark::State& s) { inTurn(s, "AAC 320 kbit/s", Codec::aac(320), {"-c:a", "aac", "-b:a", "320k"}, "m4a"); }
// From here on each side is a benchmark of its own, all its rounds in a row. The part of the name
// after BM_Ours or BM_FFmpeg must be the same on both sides, because main builds both names from
// one word.
void BM_OursAAC(benchmark::State& s) { ours(s, Codec::aac(320), "m4a"); }
void BM_FFmpegAAC(benchmark::State& s) { peer(s, {"-c:a", "aac", "-b:a", "320k"}, "m4a"); }
void BM_OursOpus(benchmark::State& s) { ours(s, Codec::opus(320), "opus"); }
void BM_FFmpegOpus(benchmark::State& s) { peer(s, {"-c:a", "libopus", "-b:a", "320k"}, "opus"); }
void BM_OursVorbis(benchmark::State& s) { ours(s, Codec::oggVorbis(320), "ogg"); }
void BM_FFmpegVorbis(benchmark::State& s) { peer(s, {"-c:a", "libvorbis", "-b:a", "320k"}, "ogg"); }
void BM_OursFLAC(benchmark::State& s) { ours(s, Codec::flac(), "flac"); }
void BM_FFmpegFLAC(benchmark::State& s) { peer(s, {"-c:a", "flac"}, "flac"); }
// One side alone, for a profiler.
void BM_OursFLAC16(benchmark::State& s) { ours(s, Codec::flac(), "flac", 16); }
void BM_FFmpegFLAC16(benchmark::State& s) { peer(s, {"-c:a", "flac"}, "flac", 16); }

void BM_OursCopy(benchmark::State& state) {
    // The mask has six bits set, one for each of the six channels.
    const auto source = programmeFile(6, 0x60F);
    // The file is probed once before the loop, so the timing covers the copy alone, while ffmpeg's
    // rounds include opening and reading the header.
    const auto asset = tarvello::MediaAsset::probe(source);
    // The track is dereferenced without a check; this relies on the source being the WAV file
    // written just above, whose only content is sound.
    auto p = tarvello::AudioExporter::pcmCopyParameters(*asset.firstTrack(tarvello::TrackKind::audio), source,
                                                        benchFolder() / "ours-copy.wav");
    for (auto _ : state) tarvello::AudioTrackExtractor::copyPCMToWAV(p);
}
void BM_FFmpegCopy(benchmark::State& state) {
    const auto source = programmeFile(6, 0x60F);
    const auto out = benchFolder() / "ffmpeg-copy.wav";
    // Copying leaves the samples as they are, so the round is mostly process start, reading and
    // writing.
    for (auto _ : state)
        tarvello::bench::runFFmpeg(benchFolder() / "ffmpeg.log", {"-y", "-i", source.string(), "-c:a", "copy", out.string()});
}

// One iteration, as the rounds run inside inTurn.
BENCHMARK(BM_InTurnFLAC)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_InTurnFLAC16)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_InTurnOpus)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_InTurnVorbis)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_InTurnMP3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_InTurnAAC)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// The 2 here is repeated in the names that main looks up; a new count has to be entered there as
// well.
BENCHMARK(BM_OursAAC)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegAAC)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OursOpus)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegOpus)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OursVorbis)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegVorbis)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OursFLAC)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegFLAC)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OursFLAC16)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegFLAC16)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
// The copies run five times each, so their names end differently from the encoders' and main asks
// for them outside its loop.
BENCHMARK(BM_OursCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FFmpegCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // "FLAC16", for example, becomes BM_FFmpegFLAC16/iterations:2/real_time and
    // BM_OursFLAC16/iterations:2/real_time. MP3 is not in the list because it has only the
    // interleaved benchmark.
    for (const char* what : {"AAC", "Opus", "Vorbis", "FLAC", "FLAC16"})
        reporter.printRatio(std::string("BM_FFmpeg") + what + "/iterations:2/real_time",
                            std::string("BM_Ours") + what + "/iterations:2/real_time", std::string(what) + ", ffmpeg");
    reporter.printRatio("BM_FFmpegCopy/iterations:5/real_time", "BM_OursCopy/iterations:5/real_time",
                        "extensible WAV copy, ffmpeg -c:a copy");
    // The interleaved comparisons are printed separately from the reporter's ratios, and only
    // after the runs that produce them.
    tarvello::bench::printComparisons();
    benchmark::Shutdown();
}
