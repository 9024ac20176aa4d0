/*
 * Encodes interleaved float samples into one sound file by driving a MovieWriter with a single
 * sound input. Construction checks the settings, creates the writer, adds the input and starts a
 * session at time zero; append then feeds samples, and finish closes the input and completes the
 * file. State carries the writer, its input, the stop token and the frame count between these
 * calls. Failures of the writer's create, start, append and finish steps surface as
 * AudioEncodingWriterError, tagged with the stage reached.
 */
#include "Platform/Media/AudioEncodingWriter.h"

#include <system_error>

#include "Platform/Media/MediaError.h"
#include "Platform/Media/MovieWriter.h"

namespace tarvello {

// The base class is built before the members, so it receives text while the string is still
// intact; the move into text_ comes after.
AudioEncodingWriterError::AudioEncodingWriterError(Stage stage, std::string text, std::optional<int> writeError,
                                                   std::optional<int> heldWriteError)
    : LocalizedError(OwnText{}, text),
      stage_(stage),
      text_(std::move(text)),
      writeError_(writeError),
      heldWriteError_(heldWriteError) {}

namespace {

using Stage = AudioEncodingWriterError::Stage;

[[noreturn]] void fail(Stage stage, std::string text) { throw AudioEncodingWriterError(stage, std::move(text)); }

MovieWriter::FileType fileTypeOf(AudioEncodingSettings::Container container) {
    switch (container) {
        case AudioEncodingSettings::Container::m4a: return MovieWriter::FileType::appleM4A;
        case AudioEncodingSettings::Container::wave: return MovieWriter::FileType::wave;
        case AudioEncodingSettings::Container::aiff: return MovieWriter::FileType::aiff;
    }
    return MovieWriter::FileType::wave;
}

}  // namespace

struct AudioEncodingWriter::State {
    std::unique_ptr<MovieWriter> writer;
    std::shared_ptr<MovieWriter::Input> input;
    std::stop_token stop;
    std::int64_t appended = 0;
    bool finished = false;

    // Needs writer to be set, so failures before or during its creation go through fail instead.
    // The writer's own error text wins, and the fallback serves only when it has none.
    std::string reason(const char* fallback) const { return writer->errorText().value_or(fallback); }
    [[noreturn]] void failWriting(Stage stage, const char* fallback) const {
        throw AudioEncodingWriterError(stage, reason(fallback), writer->writeError(), writer->heldWriteError());
    }
};

AudioEncodingWriter::AudioEncodingWriter(const std::filesystem::path& path, const AudioEncodingSettings& settings)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.stop = settings.stop;
    const bool aac = settings.codec == AudioEncodingSettings::Codec::aac;
    if (settings.channels < 1 || settings.channels > 8 || settings.sampleRate < 1)
        fail(Stage::create, "unsupported channel count or sample rate");
    // The comparison refuses both mismatches: AAC into WAVE gives true != false, PCM into M4A
    // gives false != true. It runs before the writer is created with replaceExisting, so refused
    // settings leave a file already at the path alone.
    if (aac != (settings.container == AudioEncodingSettings::Container::m4a))
        fail(Stage::create, "AAC goes into M4A only, PCM into WAVE or AIFF");

    try {
        s.writer = MovieWriter::create(path, fileTypeOf(settings.container),
                                       {.replaceExisting = true, .holdPacketsIn = settings.holdPacketsIn});
    } catch (const std::system_error& error) {
        fail(Stage::create, error.code().message());
    } catch (const MediaError& error) {
        fail(Stage::create, error.detail());
    }
    MovieWriter::SoundSettings sound;
    sound.codec = aac ? MovieWriter::SoundSettings::Codec::aac : MovieWriter::SoundSettings::Codec::pcm;
    sound.sampleRate = settings.sampleRate;
    sound.channels = settings.channels;
    sound.bitrate = settings.bitrate;
    sound.bitsPerSample = settings.bitsPerSample;
    sound.isFloat = settings.isFloat;
    sound.stop = settings.stop;
    sound.recall = settings.recall;
    s.input = s.writer->makeSoundInput(sound);
    if (!s.writer->canAdd(*s.input)) fail(Stage::create, "no encoder for this format");
    s.writer->add(s.input);
    if (settings.container == AudioEncodingSettings::Container::m4a) {
        s.writer->setMetadata(settings.metadata);
        if (!settings.cover.empty()) s.writer->setCoverPicture(settings.cover, settings.coverIsPNG);
    }
    if (!s.writer->startWriting()) s.failWriting(Stage::create, "the file cannot be started");
    s.writer->startSession(MediaTime::make(0, 1));
}

AudioEncodingWriter::~AudioEncodingWriter() = default;

void AudioEncodingWriter::append(const float* interleaved, std::int64_t frames) {
    State& s = *state_;
    if (s.finished) fail(Stage::append, "the file is already finished");
    if (s.stop.stop_requested()) fail(Stage::append, "stopped");
    if (!s.input->appendFrames(interleaved, frames)) s.failWriting(Stage::append, "the samples cannot be written");
    // Counted only after the input accepted the block, so a refused block does not show in
    // framesAppended.
    s.appended += frames;
}

void AudioEncodingWriter::finish() {
    State& s = *state_;
    if (s.finished) return;
    s.input->markAsFinished();
    s.writer->finishWriting();
    // The outcome of finishWriting is read from the status; finished is set only on completed, and
    // from then on append is refused and finish returns at once.
    if (s.writer->status() != MovieWriter::Status::completed) s.failWriting(Stage::finish, "the file cannot be completed");
    s.finished = true;
}

std::int64_t AudioEncodingWriter::framesAppended() const { return state_->appended; }

}  // namespace tarvello
