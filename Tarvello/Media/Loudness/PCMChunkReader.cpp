#include "Tarvello/Media/Loudness/PCMChunkReader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <unistd.h>

static_assert(std::endian::native == std::endian::little, "sample bytes are taken as little-endian words");

#include "Tarvello/Media/AIFFPCMInspector.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/Media/WAVPCMInspector.h"

namespace tarvello::LoudnessAnalyzer {
namespace {

// Bytes asked of the file at once: few system calls, and the bytes are still
// in the cache when they are converted.
constexpr std::size_t kPCMReadBytes = 262144;

std::uint64_t pcmSampleBytes(std::int64_t bitDepth) { return static_cast<std::uint64_t>((bitDepth + 7) / 8); }

std::optional<pcm::SoundData> plainSoundData(const SoundFileFacts& facts) {
    if (const auto& wav = facts.wav) {
        // A frame size the header states otherwise, or a second format or data
        // chunk, could be read another way by the decoder.
        if (!wav->plainLayout ||
            wav->blockAlign != static_cast<std::uint64_t>(wav->channels) * pcmSampleBytes(wav->bitDepth))
            return std::nullopt;
        return WAVPCMInspector::soundData(*wav);
    }
    if (const auto& aiff = facts.aiff) {
        const auto data = AIFFPCMInspector::soundData(*aiff);
        // The frame count and the sound data's length must tell the same length.
        if (data.dataByteCount != data.sampleFrames * static_cast<std::uint64_t>(data.channels) *
                                      pcmSampleBytes(data.bitDepth))
            return std::nullopt;
        return data;
    }
    return std::nullopt;
}

// The header the facts of an opened file hold, when its bytes are its samples.
std::optional<pcm::SoundData> plainSoundData(const OpenedFilePtr& file, const std::stop_token& stop) {
    // The header is the file's fact, read once with its others.
    const auto facts = SoundFileFacts::find(file, stop);
    if (stop.stop_requested()) return std::nullopt;
    return facts ? plainSoundData(*facts) : std::nullopt;
}

OpenedFilePtr openedOrNone(const std::filesystem::path& path) {
    try {
        return OpenedFile::open(path);
    } catch (const std::system_error&) {
        return nullptr;
    }
}

}  // namespace

std::unique_ptr<PCMChunkReader> PCMChunkReader::open(const std::filesystem::path& file, std::int64_t channels,
                                                     double sampleRate, std::stop_token stop) {
    const OpenedFilePtr opened = openedOrNone(file);
    return opened ? open(opened, channels, sampleRate, std::move(stop)) : nullptr;
}

std::unique_ptr<PCMChunkReader> PCMChunkReader::open(const std::filesystem::path& file, std::stop_token stop) {
    const OpenedFilePtr opened = openedOrNone(file);
    const auto data = opened ? plainSoundData(opened, stop) : std::nullopt;
    if (!data || data->channels < 1) return nullptr;
    return open(opened, *data);
}

std::unique_ptr<PCMChunkReader> PCMChunkReader::open(const OpenedFilePtr& file, std::int64_t channels,
                                                     double sampleRate, std::stop_token stop) {
    const auto data = plainSoundData(file, stop);
    if (!data || data->channels != channels || data->sampleRate != sampleRate) return nullptr;
    return open(file, *data);
}

std::unique_ptr<PCMChunkReader> PCMChunkReader::open(OpenedFilePtr file, const pcm::SoundData& data) {
    if (data.bitDepth != 8 && data.bitDepth != 16 && data.bitDepth != 24 && data.bitDepth != 32) return nullptr;
    return std::unique_ptr<PCMChunkReader>(new PCMChunkReader(std::move(file), data));
}

PCMChunkReader::PCMChunkReader(OpenedFilePtr file, const pcm::SoundData& data)
    : file_(std::move(file)),
      data_(data),
      frameBytes_(static_cast<std::uint64_t>(data.channels) * pcmSampleBytes(data.bitDepth)),
      dataEnd_(data.dataOffset + data.dataByteCount / frameBytes_ * frameBytes_),
      position_(data.dataOffset),
      bytes_(std::max<std::size_t>(kPCMReadBytes / frameBytes_, 1) * frameBytes_) {}

bool PCMChunkReader::next(std::vector<float>& out, std::size_t frames) {
    const std::size_t wanted = std::min<std::uint64_t>(frames, bytes_.size() / frameBytes_) * frameBytes_;
    if (held_ < wanted && !fileEnded_ && position_ < dataEnd_) {
        std::memmove(bytes_.data(), bytes_.data() + taken_, held_);
        taken_ = 0;
        while (held_ < bytes_.size() && position_ < dataEnd_) {
            const std::size_t room = std::min<std::uint64_t>(bytes_.size() - held_, dataEnd_ - position_);
            const ssize_t got = ::pread(file_->fd(), bytes_.data() + held_, room, static_cast<off_t>(position_));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw AudioExportError::failed(std::error_code(errno, std::generic_category()).message());
            }
            // A file cut short while it is read ends where its bytes end, as a decoder's reading does.
            if (got == 0) {
                fileEnded_ = true;
                break;
            }
            held_ += static_cast<std::size_t>(got);
            position_ += static_cast<std::uint64_t>(got);
        }
    }
    const std::size_t take = std::min(wanted, held_ / frameBytes_ * frameBytes_);
    if (take == 0) {
        out.clear();
        return false;
    }
    const auto count = static_cast<std::size_t>(take / pcmSampleBytes(data_.bitDepth));
    // The same length chunk after chunk: the vector's room is reused, never cleared.
    out.resize(count);
    pcm::convertSamples(bytes_.data() + taken_, count, data_.bitDepth, data_.coding, out.data());
    taken_ += take;
    held_ -= take;
    framesRead_ += take / frameBytes_;
    return true;
}

}  // namespace tarvello::LoudnessAnalyzer
