#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/Bridges/FFmpeg/SoundEncoderBridge.h"

namespace tarvello {

// The sample container handed to the bridge; its code is its position plus one.
enum class OpenAudioInput { int16, int24, int32, float32 };
constexpr std::int32_t bridgeCode(OpenAudioInput input) { return std::int32_t(input) + 1; }

// A failure of the bridge. The text is that of one key per operation; the
// bridge's own text is kept as the detail.
class OpenAudioEncoderError : public LocalizedError {
public:
    enum class Operation { open, write, finish };
    OpenAudioEncoderError(Operation operation, std::string detail);
    Operation operation() const { return operation_; }
    const std::string& detail() const { return detail_; }
    static const char* keyFor(Operation operation);

private:
    Operation operation_;
    std::string detail_;
};

// The error that the bridge's last failure on this thread stands for, in the
// user's terms: the file system's error for the file, the codec's limits for
// refused settings, else OpenAudioEncoderError with the bridge's text. `config`
// is what the failed call was opened with.
[[noreturn]] void throwBridgeFailure(OpenAudioEncoderError::Operation operation, const std::filesystem::path& path,
                                     const snd_enc_params& config);

// One Ogg Vorbis, Ogg Opus or FLAC file being written through the bridge.
// Releasing an encoder that was never finished closes its file without a trailer.
class OpenAudioEncoder {
public:
    // Nothing when the bridge refuses (its text is in snd_enc_last_error).
    static std::unique_ptr<OpenAudioEncoder> open(const std::filesystem::path& path, const snd_enc_params& config,
                                                  OpenAudioInput input);
    ~OpenAudioEncoder();
    OpenAudioEncoder(const OpenAudioEncoder&) = delete;
    OpenAudioEncoder& operator=(const OpenAudioEncoder&) = delete;

    // `samples` holds frames × channels values of the type `input` names.
    // Throws as throwBridgeFailure does (write) and std::invalid_argument for a
    // count beyond 32 bits.
    void write(const void* samples, std::int64_t frames);
    // Throws as throwBridgeFailure does (finish); a second call does nothing.
    void finish();
    snd_enc_info_t info() const;

    int channels() const { return channels_; }
    OpenAudioInput input() const { return input_; }
    bool abgeschlossen() const { return abgeschlossen_; }

private:
    OpenAudioEncoder(snd_encoder* handle, const std::filesystem::path& path, const snd_enc_params& config,
                     OpenAudioInput input)
        : handle_(handle), path_(path), config_(config), channels_(config.channels), input_(input) {}
    snd_encoder* handle_;
    std::filesystem::path path_;
    snd_enc_params config_;
    int channels_;
    OpenAudioInput input_;
    bool abgeschlossen_ = false;
};

// The bridge's last error text, empty when it has none.
std::string bridgeLastError();

}  // namespace tarvello
