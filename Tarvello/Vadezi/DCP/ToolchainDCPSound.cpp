/*
 * Writes the sound as one mono 24-bit 48 kHz WAV file per channel and builds the arguments that
 * wrap these files. writeChannelFiles picks a way for each channel: silence where no source is
 * assigned, a plain copy for sources at 48 kHz, and resampling otherwise or when the 1001 conform
 * is wanted. All files get the same sample count, derived from the frame count and edit rate. The
 * header with the final size is written first, so each writer has to cut or pad its samples to
 * exactly that count.
 */
#include <cmath>
#include <cstdio>
#include <fstream>

#include "Platform/Media/AudioResampler.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/Vadezi/DCP/DCPChoices.h"
#include "Tarvello/Vadezi/DCP/DCPPackageXML.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t soundChunkFrames = 65536;
constexpr std::size_t zeroPieceBytes = 1048576;

// Lowest byte first, as WAV requires: 48000 is 0xBB80 and becomes 80 BB 00 00 in four bytes.
void appendLE(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t((value >> (8 * i)) & 0xff));
}

// The 36 is included because the RIFF size field holds the data size plus 36 and must fit too. The
// longest sound is 1431655753 samples, a little over eight hours at 48 kHz.
std::uint32_t channelDataBytes(std::int64_t sampleCount) {
    // The header's sizes are 32-bit: longer sound cannot be held by this format.
    if (sampleCount < 0 || sampleCount * 3 + 36 > std::int64_t(UINT32_MAX))
        throw VadeziDCPBackendError::audioConversionFailed("sound too long for a channel file");
    return std::uint32_t(sampleCount * 3);
}

// The header already promises sampleCount samples, so the caller must write exactly sampleCount *
// 3 bytes after it. A failed header write stays in the stream's state and is noticed at the next
// checked write.
std::ofstream openChannelFile(const fs::path& target, std::int64_t sampleCount) {
    const auto header = ToolchainDCPBackend::wavHeader(channelDataBytes(sampleCount));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "create " + target.string());
    out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
    return out;
}

void writeBytes(std::ofstream& out, const std::vector<std::uint8_t>& bytes, const fs::path& target) {
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "write " + target.string());
}

// Writes in pieces so that hours of silence need no more than 1 MiB of memory: 2500000 bytes go
// out as 1048576, 1048576 and 402848. Zero bytes write nothing. The count must not be negative,
// since it also sizes the buffer.
void writeZeros(std::ofstream& out, std::int64_t bytes, const fs::path& target) {
    const std::vector<std::uint8_t> zeros(std::size_t(std::min<std::int64_t>(bytes, zeroPieceBytes)), 0);
    while (bytes > 0) {
        const auto piece = std::min<std::int64_t>(bytes, std::int64_t(zeros.size()));
        out.write(reinterpret_cast<const char*>(zeros.data()), std::streamsize(piece));
        if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "write " + target.string());
        bytes -= piece;
    }
}

// The first channel of a block as floats; the reader has read samples that
// hold no sound as silence, before any conversion spreads them.
std::vector<float> firstChannel(const PlanarSoundFile::Block& block, std::int64_t frames) {
    // Integer samples are scaled by 2 to the power of 31, so 1073741824 becomes 0.5 and the lowest
    // value -1.0. The division is done in double, and precision is given up only in the final
    // conversion to float.
    std::vector<float> samples(static_cast<std::size_t>(frames));
    if (block.form == PlanarSoundFile::SampleForm::float32) {
        std::copy_n(block.floats.at(0).begin(), frames, samples.begin());
    } else {
        for (std::int64_t i = 0; i < frames; ++i)
            samples[std::size_t(i)] = float(double(block.ints.at(0)[std::size_t(i)]) / 2147483648.0);
    }
    return samples;
}

// Whatever keeps the source from opening is reported as missing audio, with the file name but
// without the folder.
std::unique_ptr<PlanarSoundFile> openSource(const fs::path& source) {
    try {
        return std::make_unique<PlanarSoundFile>(source);
    } catch (const std::exception&) {
        throw VadeziDCPBackendError::audioMissing(source.filename().string());
    }
}

}  // namespace

// A 44-byte header for PCM, one channel, 48000 Hz and 24 bits; 144000 is the byte rate, 48000 * 3.
// One second of sound has dataBytes 144000 and a RIFF size of 144036.
std::vector<std::uint8_t> ToolchainDCPBackend::wavHeader(std::uint32_t dataBytes) {
    std::vector<std::uint8_t> h;
    h.reserve(44);
    for (char c : std::string_view("RIFF")) h.push_back(std::uint8_t(c));
    appendLE(h, dataBytes + 36, 4);
    for (char c : std::string_view("WAVEfmt ")) h.push_back(std::uint8_t(c));
    appendLE(h, 16, 4);
    appendLE(h, 1, 2);
    appendLE(h, 1, 2);
    appendLE(h, 48000, 4);
    appendLE(h, 144000, 4);
    appendLE(h, 3, 2);
    appendLE(h, 24, 2);
    for (char c : std::string_view("data")) h.push_back(std::uint8_t(c));
    appendLE(h, dataBytes, 4);
    return h;
}

void ToolchainDCPBackend::pack24(const float* samples, std::size_t count, std::vector<std::uint8_t>& out) {
    out.reserve(out.size() + count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        double v = std::round(double(samples[i]) * 8388608.0);
        // Must come before the cast below, since converting a NaN or an infinity to an integer is
        // undefined. NaN becomes silence, infinities the nearest end of the range.
        if (!std::isfinite(v)) v = std::isnan(v) ? 0 : (v > 0 ? 8388607 : -8388608);
        if (v > 8388606) v = 8388607;
        if (v < -8388608) v = -8388608;
        // Going through the signed type keeps the two's complement bits, of which the lower 24 are
        // written.
        const auto value = std::uint32_t(std::int32_t(v));
        out.push_back(std::uint8_t(value & 0xff));
        out.push_back(std::uint8_t((value >> 8) & 0xff));
        out.push_back(std::uint8_t((value >> 16) & 0xff));
    }
}

void ToolchainDCPBackend::writeSilentChannelFile(const fs::path& target, std::int64_t sampleCount) {
    std::ofstream out = openChannelFile(target, sampleCount);
    writeZeros(out, sampleCount * 3, target);
}

// Copies without changing the rate, so the caller must have made sure that the source runs at 48
// kHz. Only the first channel is used. A longer source is cut at n; for a shorter one the rest is
// filled up with silence.
void ToolchainDCPBackend::writeChannelFile(const fs::path& source, const fs::path& target, std::int64_t n) {
    auto file = openSource(source);
    std::ofstream out = openChannelFile(target, n);
    std::int64_t written = 0;
    PlanarSoundFile::Block block;
    std::vector<std::uint8_t> bytes;
    while (written < n) {
        std::int64_t got = 0;
        try {
            // Asks for no more than is still missing, so written cannot pass n: for 100000 samples
            // the reads are 65536 and 34464.
            got = file->read(std::min(n - written, soundChunkFrames), block);
        } catch (const std::exception&) {
            throw VadeziDCPBackendError::audioMissing(source.filename().string());
        }
        if (got <= 0) break;
        const auto samples = firstChannel(block, got);
        bytes.clear();
        pack24(samples.data(), samples.size(), bytes);
        writeBytes(out, bytes, target);
        written += got;
    }
    // If the source ended after 90000 of 100000 samples, this adds 30000 zero bytes.
    writeZeros(out, (n - written) * 3, target);
}

// Unlike the plain copy, this insists on a mono source with a supported rate. Both are checked
// before the target is opened, so a refused source leaves no file behind.
void ToolchainDCPBackend::resampleChannelFile(const fs::path& source, const fs::path& target, std::int64_t n,
                                              bool conform1001) {
    auto file = openSource(source);
    const std::string name = source.filename().string();
    if (file->channels() != 1 || !isSupportedSampleRate(file->sampleRate()))
        throw VadeziDCPBackendError::audioConversionFailed(name + ": unsupported PCM format");
    // Declared 1.001 times faster, the sound runs 1000/1001 as long.
    const double inputRate = file->sampleRate() * (conform1001 ? 1.001 : 1.0);
    std::unique_ptr<AudioResampler> resampler;
    try {
        resampler = std::make_unique<AudioResampler>(inputRate, 48000.0, 1);
    } catch (const std::exception&) {
        throw VadeziDCPBackendError::audioConversionFailed(name + ": unsupported PCM format");
    }
    std::ofstream out = openChannelFile(target, n);
    std::int64_t written = 0;
    PlanarSoundFile::Block block;
    std::vector<float> converted;
    std::vector<std::uint8_t> bytes;
    // Cuts the converted samples at n. A block may yield no output at all, in which case nothing
    // is written and the loop reads on.
    auto emit = [&] {
        const auto take = std::min<std::int64_t>(std::int64_t(converted.size()), n - written);
        if (take <= 0) return;
        bytes.clear();
        pack24(converted.data(), std::size_t(take), bytes);
        writeBytes(out, bytes, target);
        written += take;
    };
    bool ended = false;
    while (!ended && written < n) {
        std::int64_t got = 0;
        try {
            // Reads full chunks regardless of how much is missing, because input and output counts
            // differ when the rate changes; emit does the cutting.
            got = file->read(soundChunkFrames, block);
        } catch (const std::exception&) {
            throw VadeziDCPBackendError::audioConversionFailed(name);
        }
        converted.clear();
        if (got <= 0) {
            // At the end of the source, the samples that finish delivers go through emit like any
            // other block, and the loop then ends even if n has not been reached.
            resampler->finish(converted);
            ended = true;
        } else {
            const auto samples = firstChannel(block, got);
            resampler->process(samples.data(), samples.size(), converted);
        }
        emit();
    }
    writeZeros(out, (n - written) * 3, target);
}

// The returned list is in channel order, and soundWrapArguments passes it on in that order, so a
// file's position decides its channel. With sources for slots 1 and 3, ch02.wav is written as
// silence to keep the third channel in its place.
std::vector<fs::path> ToolchainDCPBackend::writeChannelFiles(const DCPAuthoringPlan& plan, const fs::path& folder) {
    const auto sampleCount = dcpAudioSampleCount(plan.frameCount, plan.editRate, 48000);
    if (!sampleCount) throw VadeziDCPBackendError::frameMismatch(plan.frameCount, 0);
    const std::int64_t channelCount = plan.audioSlots.empty() ? 6 : rawValue(plan.audioSlots.rbegin()->first);
    std::vector<fs::path> files;
    for (std::int64_t c = 1; c <= channelCount; ++c) {
        char name[32];  // room for any 64-bit number
        std::snprintf(name, sizeof name, "ch%02lld.wav", static_cast<long long>(c));
        const fs::path target = folder / name;
        const auto source = plan.audioSlots.find(static_cast<DCPAudioSlot>(c));
        if (source == plan.audioSlots.end()) {
            writeSilentChannelFile(target, *sampleCount);
        } else {
            double rate = 0;
            {
                // This scope closes the probe before the chosen writer opens the same source
                // again.
                auto probe = openSource(source->second);
                rate = probe->sampleRate();
            }
            // A rate within half a hertz of 48000 counts as 48 kHz and is copied. The conform
            // needs the resampler even then, since it changes the length.
            if (plan.audioConform1001 || std::fabs(rate - 48000.0) >= 0.5)
                resampleChannelFile(source->second, target, *sampleCount, plan.audioConform1001);
            else
                writeChannelFile(source->second, target, *sampleCount);
        }
        files.push_back(target);
    }
    return files;
}

// The options come first, then the channel files in the order given, and the output path last. The
// channel files should be the list from writeChannelFiles.
std::vector<std::string> ToolchainDCPBackend::soundWrapArguments(const DCPAuthoringPlan& plan,
                                                                 const std::string& assetID,
                                                                 std::int64_t editRateNumerator,
                                                                 const std::vector<fs::path>& channelFiles,
                                                                 const fs::path& output) {
    std::vector<std::string> arguments{"-a", assetID, "-p", std::to_string(editRateNumerator), "-L", "-l", "WTF",
                                       "-m", std::string(dcpMainSoundConfiguration(plan.layout))};
    // The language option and its tag are added as a pair, or not at all when the plan's audio
    // language matches no choice.
    if (const auto language = DCPLanguageChoice::choice(plan.composition.audioLanguage)) {
        arguments.push_back("-M");
        arguments.push_back(language->metadataLanguageTag);
    }
    for (const fs::path& file : channelFiles) arguments.push_back(file.string());
    arguments.push_back(output.string());
    return arguments;
}

}  // namespace tarvello
