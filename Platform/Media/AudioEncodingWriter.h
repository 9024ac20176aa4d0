#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// Why the encoding writer could not set up, take samples or finish. The text is
// the codec library's own description of the failure ("No space left on device").
class AudioEncodingWriterError : public LocalizedError {
public:
    enum class Stage { create, append, finish };
    AudioEncodingWriterError(Stage stage, std::string text, std::optional<int> writeError = std::nullopt,
                             std::optional<int> heldWriteError = std::nullopt);
    Stage stage() const { return stage_; }
    const std::string& text() const { return text_; }
    // The errno of the file's failed write, when the file refused bytes.
    std::optional<int> writeError() const { return writeError_; }
    // The errno of the failed write of the scratch file the packets waited in.
    std::optional<int> heldWriteError() const { return heldWriteError_; }

private:
    Stage stage_;
    std::string text_;
    std::optional<int> writeError_;
    std::optional<int> heldWriteError_;
};

class AACSegmentRecall;

// What the encoding writer writes.
struct AudioEncodingSettings {
    enum class Container { m4a, wave, aiff };
    enum class Codec { aac, pcm };

    Container container = Container::wave;
    Codec codec = Codec::pcm;
    int sampleRate = 48000;
    int channels = 2;
    std::int64_t bitrate = 0;  // AAC, bits per second
    int bitsPerSample = 16;    // PCM: 8, 16, 24 or 32
    bool isFloat = false;      // PCM: 32-bit float
    // M4A only: library metadata keys ("title", "artist", …) and a cover picture.
    std::vector<std::pair<std::string, std::string>> metadata;
    std::vector<std::uint8_t> cover;
    bool coverIsPNG = false;
    // Once requested, every further append fails.
    std::stop_token stop;
    // M4A: the segments earlier encodings of the same sound with these
    // settings gave (see MovieWriter::SoundSettings).
    std::shared_ptr<AACSegmentRecall> recall;
    // M4A: where its packets wait for the container (MovieWriter::Options).
    std::function<int()> holdPacketsIn;
};

// Encodes interleaved float frames into an M4A (AAC-LC, with the encoder's
// priming in an edit list so players and decoders give back exactly the frames
// appended), a WAVE or an AIFF file (big-endian; float becomes AIFF-C): the
// sound export's face of the movie writer, which follows its rules (no encoder
// name lands in the file). Integer PCM of samples that are exact codes
// (k / 2^(bits-1)) is bit-exact.
class AudioEncodingWriter {
public:
    // Replaces any file at `path`. Throws AudioEncodingWriterError (create).
    AudioEncodingWriter(const std::filesystem::path& path, const AudioEncodingSettings& settings);
    // A writer that was not finished removes its file.
    ~AudioEncodingWriter();
    AudioEncodingWriter(const AudioEncodingWriter&) = delete;
    AudioEncodingWriter& operator=(const AudioEncodingWriter&) = delete;

    // Throws AudioEncodingWriterError (append).
    void append(const float* interleaved, std::int64_t frames);
    // Flushes the encoder and completes the file; a second call does nothing.
    // Throws AudioEncodingWriterError (finish).
    void finish();

    std::int64_t framesAppended() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvello
