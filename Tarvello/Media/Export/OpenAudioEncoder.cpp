/*
 * Owns one encoder handle of the C bridge and turns the bridge's failures into exceptions. A
 * refused open gives a null pointer and leaves the throwing to the caller, while write and finish
 * throw through throwBridgeFailure themselves. That function reads the bridge's record of its last
 * failure, so it has to run on the same thread before a further bridge call can replace the
 * record.
 */
#include "Tarvello/Media/Export/OpenAudioEncoder.h"

#include <limits>
#include <optional>
#include <stdexcept>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Output/FileOperationError.h"
#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello {

const char* OpenAudioEncoderError::keyFor(Operation operation) {
    switch (operation) {
        case Operation::open: return "error.openAudio.open";
        case Operation::write: return "error.openAudio.write";
        case Operation::finish: return "error.openAudio.finalize";
    }
    // Reached only by a value outside the enumeration, so that even then a key comes back.
    return "error.openAudio.open";
}

OpenAudioEncoderError::OpenAudioEncoderError(Operation operation, std::string detail)
    : LocalizedError(keyFor(operation)), operation_(operation), detail_(std::move(detail)) {}

std::string bridgeLastError() {
    const char* text = snd_enc_last_error();
    // Building a std::string from a null pointer is undefined, hence the test.
    return text ? std::string(text) : std::string();
}

namespace {

const char* formatName(std::int32_t format) {
    switch (format) {
        case SND_ENC_VORBIS: return "Ogg Vorbis";
        case SND_ENC_OPUS: return "Opus";
        default: return "FLAC";
    }
}

}  // namespace

void throwBridgeFailure(OpenAudioEncoderError::Operation operation, const std::filesystem::path& path,
                        const snd_enc_params& config) {
    std::int32_t code = 0;
    const std::int32_t failure = snd_enc_last_failure(&code);
    const std::string codec = formatName(config.format);
    switch (failure) {
        case SND_ENC_FAILURE_FILE: {
            // The library hands the system's errno on as its negative.
            const int error = code < 0 && code > -4096 ? -code : 0;
            // A code of -28 gives errno 28. A code of 0, a positive one or one of -4096 and below
            // gives 0, and the exception then carries no errno.
            throw FileOperationError(FileOperationError::writeCodeForErrno(error), path,
                                     error ? std::optional<int>(error) : std::nullopt);
        }
        case SND_ENC_FAILURE_CHANNELS:
            throw AudioExportError::failed(
                localizedFormat("error.openAudio.channels", {codec, std::int64_t(config.channels)}));
        case SND_ENC_FAILURE_SAMPLE_RATE:
            throw AudioExportError::failed(
                localizedFormat("error.openAudio.sampleRate", {codec, std::int64_t(config.sample_rate)}));
        case SND_ENC_FAILURE_ENCODER_MISSING:
            throw AudioExportError::failed(localizedFormat("error.openAudio.encoderMissing", {codec}));
        case SND_ENC_FAILURE_SETTINGS:
            // The text names a bit rate (128000 is shown as 128), so FLAC or a bit rate of 0 falls
            // through to the general error below.
            if (config.format != SND_ENC_FLAC && config.bitrate > 0)
                throw AudioExportError::failed(localizedFormat(
                    "error.openAudio.settings",
                    {codec, std::int64_t(config.bitrate / 1000), std::int64_t(config.sample_rate)}));
            break;
        default: break;
    }
    const OpenAudioEncoderError error(operation, bridgeLastError());
    // A failed open leaves as AudioExportError with the localized text; write and finish keep the
    // typed error with its operation and detail.
    if (operation == OpenAudioEncoderError::Operation::open)
        throw AudioExportError::failed(error.localizedDescription());
    throw error;
}

std::unique_ptr<OpenAudioEncoder> OpenAudioEncoder::open(const std::filesystem::path& path,
                                                         const snd_enc_params& config, OpenAudioInput input) {
    snd_encoder* handle = snd_enc_open(path.c_str(), &config);
    // Returning before an object exists means the destructor never gets a null handle.
    if (!handle) return nullptr;
    return std::unique_ptr<OpenAudioEncoder>(new OpenAudioEncoder(handle, path, config, input));
}

OpenAudioEncoder::~OpenAudioEncoder() { snd_enc_close(handle_); }

void OpenAudioEncoder::write(const void* samples, std::int64_t frames) {
    if (frames <= 0) return;
    // The bridge counts frames in 32 bits; the cast below would change a larger count.
    if (frames > std::numeric_limits<std::int32_t>::max()) throw std::invalid_argument("block too large for the bridge");
    if (snd_enc_write(handle_, samples, std::int32_t(frames)) != 0)
        throwBridgeFailure(OpenAudioEncoderError::Operation::write, path_, config_);
}

void OpenAudioEncoder::finish() {
    if (abgeschlossen_) return;
    if (snd_enc_finish(handle_) != 0) throwBridgeFailure(OpenAudioEncoderError::Operation::finish, path_, config_);
    // Set only after success: a call after a failed finish reaches the bridge again.
    abgeschlossen_ = true;
}

snd_enc_info_t OpenAudioEncoder::info() const {
    // Zeroed first, so a field the bridge leaves alone reads as 0.
    snd_enc_info_t status{};
    snd_enc_info(handle_, &status);
    return status;
}

}  // namespace tarvello
