/*
 * Takes the first audio track out of a media file and writes it to a file of its own, by a route
 * chosen from the codec and the channel layout. MP3 packets are written out bare, PCM becomes a
 * WAV by copy or conversion, and other codecs are repackaged without re-encoding. The packet loops
 * share one pattern: open the reader, check the stop before each read, skip empty packets, write,
 * report progress, then finish the output before reporting 1.0. Reader and writer errors are
 * mapped to AudioExportError on the way out.
 */
#include "Tarvello/Media/Export/AudioTrackExtraction.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/PacketReader.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/ExportOutputFile.h"
#include "Tarvello/Media/Export/PCMCopyToWAV.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"

namespace tarvello::AudioTrackExtractor {
namespace {

// The library names an audio stream it cannot identify "none": the track has no format.
bool hasFormat(const MediaTrack& track) { return !track.codecName.empty() && track.codecName != "none"; }

// The result is a divisor in reportProgress, so it is never zero: a missing, infinite, NaN or
// non-positive duration becomes 0.001 seconds.
double progressDuration(const MediaAsset& asset) {
    const double seconds = asset.durationSeconds.value_or(0.0);
    return std::isfinite(seconds) ? std::max(seconds, 0.001) : 0.001;
}

void reportProgress(const ExportProgressHandler& progress, double seconds, double duration) {
    if (progress && std::isfinite(seconds)) progress(std::clamp(seconds / duration, 0.0, 0.999));
}

[[noreturn]] void readFailure(const MediaError& error) {
    std::string text = error.localizedDescription();
    throw AudioExportError::failed(text.empty() ? localized("error.readFailed") : text);
}

// Call this while the writer still exists: the message is built from its error text, with a
// general one when that is empty.
[[noreturn]] void writeFailure(const MovieWriter& writer) {
    const std::string detail = writer.errorText().value_or("");
    throw AudioExportError::failed(detail.empty() ? localized("error.writeFailed")
                                                  : localizedFormat("error.extract.writerFailed", {detail}));
}

// Translates the failures of opening, so both packet routes report an unreadable track and a stop
// in the same terms.
std::unique_ptr<PacketReader> openTrack(const MediaAsset& asset, const MediaTrack& track, std::stop_token stop) {
    try {
        return std::make_unique<PacketReader>(asset.path, TrackKind::audio, track.index, std::move(stop));
    } catch (const MediaError&) {
        throw AudioExportError::cannotCreateReader();
    } catch (const CancellationError&) {
        throw AudioExportError::cancelled();
    }
}

std::string lowercased(std::string text) {
    return ascii::lowercased(text);
}

// Checks the format before any parameters are built, so an unsupported track ends here with its
// bit depth and number type in the message. The copy itself runs on a media I/O lane.
void copyMultichannelPCM(const MediaAsset& asset, const MediaTrack& track, const std::filesystem::path& output,
                         const ExportProgressHandler& progress, std::stop_token stop) {
    if (!track.isPCM) throw AudioExportError::cannotCreateReader();
    const int bits = track.bitsPerSample;
    // Float passes at 32 bits alone, integers at 16, 24 or 32; a 64-bit float or an 8-bit integer
    // track is refused.
    const bool bitsFit = track.isFloat ? bits == 32 : (bits == 16 || bits == 24 || bits == 32);
    if (track.channels < 1 || track.channels > 32 || track.sampleRate <= 0 || !bitsFit)
        throw AudioExportError::failed(localizedFormat("error.extract.pcmFormatUnsupported",
                                                       {std::to_string(bits), track.isFloat ? "Float" : "Integer"}));
    auto parameters = AudioExporter::pcmCopyParameters(track, asset.path, output);
    parameters.progress = progress;
    parameters.duration = progressDuration(asset);
    parameters.stop = stop;
    runOnMediaIOLane(stop, [&] { copyPCMToWAV(parameters); });
}

// Mono and stereo PCM: the conversion keeps the format and copies bit for bit
// where it can.
void convertPCM(const std::filesystem::path& source, const std::filesystem::path& output,
                const ExportProgressHandler& progress, std::stop_token stop) {
    // The result either points at the source itself or at a work file made from it; comparing the
    // two paths below tells which.
    const auto prepared = MehrkanalVorstufe::prepare(source, DownmixEinstellungen::standard(), stop);
    std::optional<SourceStreamDescription> sourceFormat;
    // A work file need not have the source's format, so the source is probed again and its rate,
    // sample type, bit depth and channel count are handed to the conversion. When the source is
    // used directly, sourceFormat stays empty.
    if (prepared.url != source) {
        try {
            const MediaAsset asset = MediaAsset::probe(source, stop);
            if (const MediaTrack* track = asset.firstTrack(TrackKind::audio);
                track && track->sampleRate > 0 && track->channels > 0)
                sourceFormat = SourceStreamDescription{double(track->sampleRate), track->isPCM, track->isFloat,
                                                       track->bitsPerSample, track->channels};
        } catch (const std::exception&) {
            // Without it the conversion takes the work file's own format.
        }
    }
    AudioExporter::ConvertParameters parameters;
    parameters.input = prepared.url;
    parameters.destination = output;
    parameters.plan = pcmExtractionPlan();
    // The metadata source is the original file even when the samples come from a work file.
    parameters.metadataSource = source;
    parameters.requiresProcessing = prepared.umgerechnet;
    parameters.sourceFormat = sourceFormat;
    parameters.outputTrim = 1.0f;
    parameters.progress = progress;
    parameters.stop = stop;
    // The work file has to go whether the conversion succeeds or throws, hence one removal before
    // the rethrow and one after the normal end.
    try {
        AudioExporter::convert(parameters);
    } catch (...) {
        prepared.removeTemporaryFile();
        throw;
    }
    prepared.removeTemporaryFile();
}

}  // namespace

// The result does double duty: suggestedExtension offers it as a file name ending, and extract
// uses it to pick the route. A new "mp3" or "wav" case here therefore also changes how the track
// is written; the others go through the passthrough writer.
std::string fileExtension(std::uint32_t subType) {
    switch (subType) {
        case fourCharacterCode(".mp3"): return "mp3";
        case fourCharacterCode("aac "):
        case fourCharacterCode("aace"):
        case fourCharacterCode("aach"):
        case fourCharacterCode("aacl"):
        case fourCharacterCode("aacp"):
        case fourCharacterCode("aacs"):
        case fourCharacterCode("alac"): return "m4a";
        case fourCharacterCode("lpcm"): return "wav";
        default: return "mov";
    }
}

// Looks at the first audio track, as extract does, so the suggested ending matches the route taken
// later. A failed probe gives none instead of an error.
std::optional<std::string> suggestedExtension(const std::filesystem::path& source, std::stop_token stop) {
    try {
        const MediaAsset asset = MediaAsset::probe(source, std::move(stop));
        const auto tracks = asset.tracksOf(TrackKind::audio);
        if (tracks.empty() || !hasFormat(*tracks.front())) return std::nullopt;
        return fileExtension(tracks.front()->fourCC);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const AudioConversionPlan& pcmExtractionPlan() {
    // Built on the first call and shared by later ones; initialisation of a local static is
    // thread-safe.
    static const AudioConversionPlan plan = [] {
        AudioConversionPlan p;
        p.codec = AudioConversionPlan::Codec::pcm();
        p.pcmIsFloat = false;
        p.fileExtension = "wav";
        p.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
        p.embedTags = false;
        return p;
    }();
    return plan;
}

// Checks run from general to specific: the file must open, hold an audio track, and that track
// must have an identified codec. Only then is a route chosen, so these failures leave the output
// path untouched.
void extract(const std::filesystem::path& source, const std::filesystem::path& output,
             const ExportProgressHandler& progress, std::stop_token stop) {
    MediaAsset asset;
    try {
        asset = MediaAsset::probe(source, stop);
    } catch (const MediaError&) {
        // A file that cannot be probed is reported like one without sound.
        throw AudioExportError::noAudioTrack();
    }
    const auto tracks = asset.tracksOf(TrackKind::audio);
    if (tracks.empty()) throw AudioExportError::noAudioTrack();
    const MediaTrack track = *tracks.front();
    if (!hasFormat(track)) throw AudioExportError::cannotCreateReader();

    const std::string extension = fileExtension(track.fourCC);
    if (extension == "mp3") {
        const double duration = progressDuration(asset);
        try {
            // The work captures locals by reference, so it has to end before this call returns.
            runOnMediaIOLane(stop, [&] { extractMP3Packets(asset, track, output, duration, progress, stop); });
        } catch (const CancellationError&) {
            throw AudioExportError::cancelled();
        }
    } else if (extension == "wav" && (track.channels >= 3 || Kanalbelegung::erkenne(track).belegung.faltet())) {
        // Channels at positions of their own (a centre and its LFE too) are copied at them.
        copyMultichannelPCM(asset, track, output, progress, stop);
    } else if (extension == "wav") {
        // This route starts again from the path, not from the probed asset, because the
        // preparation step may replace the input with a work file.
        convertPCM(source, output, progress, stop);
    } else {
        // The container follows the name the caller chose, not the codec.
        const auto type = lowercased(output.extension().string()) == ".m4a" ? MovieWriter::FileType::appleM4A
                                                                            : MovieWriter::FileType::quickTimeMovie;
        // AAC saved as "take.M4A" gets the M4A type, since the ending is compared in lower case;
        // the same track saved as "take.mov" gets the QuickTime type.
        extractPassthrough(asset, track, output, type, progress, stop);
    }
}

// An MP3 stream needs no container, so the packets' bytes joined in reading order are the finished
// file. This blocks on reads and writes; extract runs it on a media I/O lane.
void extractMP3Packets(const MediaAsset& asset, const MediaTrack& track, const std::filesystem::path& output,
                       double duration, const ExportProgressHandler& progress, std::stop_token stop) {
    auto reader = openTrack(asset, track, stop);
    // The output is opened after the reader, so a track that cannot be opened fails before the
    // output is touched.
    ExportOutputFile file(output);
    // Seconds per timestamp unit: with a time base of 1/48000, a timestamp of 96000 is second 2.
    // Without a valid denominator the tick is 0 and progress stays at 0 until the end.
    const double tick = reader->track().timeBaseDen > 0
                            ? double(reader->track().timeBaseNum) / reader->track().timeBaseDen
                            : 0.0;
    for (;;) {
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        std::optional<MediaPacket> packet;
        try {
            packet = reader->next();
        } catch (const MediaError& error) {
            readFailure(error);
        } catch (const CancellationError&) {
            throw AudioExportError::cancelled();
        }
        if (!packet) break;
        // An empty packet is skipped and does not end the loop; only a missing one does.
        if (!packet->data || packet->size <= 0) continue;
        file.write({packet->data, std::size_t(packet->size)});
        if (packet->pts != std::numeric_limits<std::int64_t>::min())  // the library's "no time"
            reportProgress(progress, double(packet->pts) * tick, duration);
    }
    // Closing comes before the final report, so an error thrown here leaves progress below 1.0.
    file.close();
    if (progress) progress(1.0);
}

void extractPassthrough(const MediaAsset& asset, const MediaTrack& track, const std::filesystem::path& output,
                        MovieWriter::FileType fileType, const ExportProgressHandler& progress,
                        std::stop_token stop) {
    const double duration = progressDuration(asset);
    // A stop already requested ends the call before it takes a lane.
    throwIfCancelled(stop);
    runOnMediaIOLane(stop, [&] {
        auto reader = openTrack(asset, track, stop);
        // On every way out below, the writer's end removes an output it did not complete.
        std::unique_ptr<MovieWriter> writer;
        try {
            writer = MovieWriter::create(output, fileType, {.replaceExisting = true, .holdPacketsIn = {}});
        } catch (const std::exception&) {
            throw AudioExportError::cannotCreateWriter();
        }
        // The input is described by the reader's format, which is why the reader is opened before
        // the writer. The input must be accepted and added before writing starts, and a refusal at
        // any of these steps counts as a writer that cannot be created.
        auto input = writer->makePassthroughInput(reader->format());
        if (!writer->canAdd(*input)) throw AudioExportError::cannotCreateWriter();
        writer->add(input);
        if (!writer->startWriting()) throw AudioExportError::cannotCreateWriter();
        const double tick = reader->track().timeBaseDen > 0
                                ? double(reader->track().timeBaseNum) / reader->track().timeBaseDen
                                : 0.0;
        for (;;) {
            if (stop.stop_requested()) throw AudioExportError::cancelled();
            std::optional<MediaPacket> packet;
            try {
                packet = reader->next();
            } catch (const MediaError& error) {
                readFailure(error);
            } catch (const CancellationError&) {
                throw AudioExportError::cancelled();
            }
            if (!packet) break;
            if (!packet->data || packet->size <= 0) continue;
            const auto sample = reader->sampleOf(*packet);
            // A packet that cannot be turned into a sample and a sample the writer refuses end the
            // export alike.
            if (!sample || !input->append(*sample)) writeFailure(*writer);
            reportProgress(progress, double(packet->pts) * tick, duration);
        }
        // The input is closed first, then the file is completed; success is read from the status
        // afterwards, because the finishing call's own result is not used here.
        input->markAsFinished();
        writer->finishWriting();
        if (writer->status() != MovieWriter::Status::completed) writeFailure(*writer);
        if (progress) progress(1.0);
        // A stop that came while the file was completed still ends the call as cancelled.
        if (stop.stop_requested()) throw AudioExportError::cancelled();
    });
}

}  // namespace tarvello::AudioTrackExtractor
