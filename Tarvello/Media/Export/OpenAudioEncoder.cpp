#include "Tarvello/Media/Export/OpenAudioEncoder.h"

#include <limits>
#include <stdexcept>

namespace tarvello {

const char* OpenAudioEncoderError::keyFor(Operation operation) {
    switch (operation) {
        case Operation::open: return "error.openAudio.open";
        case Operation::write: return "error.openAudio.write";
        case Operation::finish: return "error.openAudio.finalize";
    }
    return "error.openAudio.open";
}

OpenAudioEncoderError::OpenAudioEncoderError(Operation operation, std::string detail)
    : LocalizedError(keyFor(operation)), operation_(operation), detail_(std::move(detail)) {}

std::string bridgeLastError() {
    const char* text = snd_enc_last_error();
    return text ? std::string(text) : std::string();
}

std::unique_ptr<OpenAudioEncoder> OpenAudioEncoder::open(const std::filesystem::path& path,
                                                         const snd_enc_params& config, OpenAudioInput input) {
    snd_encoder* handle = snd_enc_open(path.c_str(), &config);
    if (!handle) return nullptr;
    return std::unique_ptr<OpenAudioEncoder>(new OpenAudioEncoder(handle, config.channels, input));
}

OpenAudioEncoder::~OpenAudioEncoder() { snd_enc_close(handle_); }

void OpenAudioEncoder::write(const void* samples, std::int64_t frames) {
    if (frames <= 0) return;
    if (frames > std::numeric_limits<std::int32_t>::max()) throw std::invalid_argument("block too large for the bridge");
    if (snd_enc_write(handle_, samples, std::int32_t(frames)) != 0)
        throw OpenAudioEncoderError(OpenAudioEncoderError::Operation::write, bridgeLastError());
}

void OpenAudioEncoder::finish() {
    if (abgeschlossen_) return;
    if (snd_enc_finish(handle_) != 0)
        throw OpenAudioEncoderError(OpenAudioEncoderError::Operation::finish, bridgeLastError());
    abgeschlossen_ = true;
}

snd_enc_info_t OpenAudioEncoder::info() const {
    snd_enc_info_t status{};
    snd_enc_info(handle_, &status);
    return status;
}

}  // namespace tarvello
