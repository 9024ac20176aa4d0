#include "Tarvello/Media/Export/AudioExport.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <system_error>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/OpenedFile.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Platform/System/AllocatorTuning.h"
#include "Platform/System/SystemInfo.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/G711Writer.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"
#include "Tarvello/Media/WavMetadata.h"

namespace tarvello::AudioExporter {
namespace {

using Kind = AudioConversionPlan::Codec::Kind;

bool isG711(const AudioConversionPlan& plan) {
    return plan.codec.kind == Kind::g711uLaw || plan.codec.kind == Kind::g711aLaw;
}

bool hasWavExtension(const std::filesystem::path& path) {
    return ascii::lowercased(path.extension().string()) == ".wav";
}

// The format of the source's first sound track; none when it cannot be read.
std::optional<SourceStreamDescription> sourceStreamFormat(const std::filesystem::path& source,
                                                          std::stop_token stop) {
    try {
        const MediaAsset asset = MediaAsset::probe(source, std::move(stop));
        const auto audio = asset.tracksOf(TrackKind::audio);
        if (audio.empty()) return std::nullopt;
        return streamDescriptionOf(*audio.front());
    } catch (...) {
        return std::nullopt;
    }
}

// Deletes the export's temporary files on every way out: the insert render's
// first, then the downmix.
struct TemporaryFiles {
    const MehrkanalVorstufe::Ergebnis& vorstufe;
    std::optional<std::filesystem::path> rendered;
    ~TemporaryFiles() {
        removeItemIfPresent(rendered);
        vorstufe.removeTemporaryFile();
    }
};

}  // namespace

LoudnessAnalyzer::ThreadBudget activeProcessorBudget() { return LoudnessAnalyzer::processorBudget(); }

void removeItemIfPresent(const std::optional<std::filesystem::path>& url) {
    if (!url) return;
    std::error_code ignored;
    std::filesystem::remove(*url, ignored);
}

void exportG711(const G711ExportParameters& p) {
    const MediaAsset asset = MediaAsset::probe(p.input, p.stop);
    const auto audio = asset.tracksOf(TrackKind::audio);
    if (audio.empty()) throw AudioExportError::noAudioTrack();
    const MediaTrack& track = *audio.front();
    G711WriterParameters w;
    w.source = p.input;
    w.trackIndex = track.index;
    w.url = p.destination;
    w.sourceChannels = track.sampleRate > 0 && track.channels > 0 ? std::uint32_t(track.channels) : 1;
    w.codec = p.plan.codec;
    w.duration = std::max(asset.durationSeconds.value_or(track.durationSeconds.value_or(0.0)), 0.001);
    w.note = p.note;
    w.progress = p.progress;
    w.stop = p.stop;
    runOnMediaIOLane(p.stop, [&] { writeG711WAV(w); });
}

namespace {

void exportAudioOnce(const ExportParameters& p) {
    // The source is opened once for the whole delivery: its facts, its
    // measurement and its writing read through this opening.
    OpenedFilePtr source;
    try {
        source = OpenedFile::open(p.source);
    } catch (const std::system_error&) {
        // Each step says in its own words what the file lacks.
    }
    // A PCM file that holds not one frame, a header alone or one that states
    // none, has no sound to deliver: it is refused as the reader refuses it,
    // before any note speaks of sound delivered.
    if (holdsNoFrame(p.source, p.stop))
        throw AudioExportError::failed(MediaError(MediaError::Case::noSamples, p.source.string()).localizedDescription());
    refuseWhatNoRoadCanUse(p.source, p.stop);
    // 1-3: multichannel pre-stage; its notes first. A loudness step straight
    // after it reads the downmix on the high-precision meter and sets its
    // level from that reading, so the downmix's own ceiling gain cancels out:
    // its guard does with the standard meter then. Inserts hear its level.
    DownmixEinstellungen downmix = DownmixEinstellungen::standard();
    downmix.deckelGenau = !p.plan.loudness || isG711(p.plan) || (p.applyInserts && p.preRenderInserts);
    const MehrkanalVorstufe::Ergebnis vorstufe = MehrkanalVorstufe::prepare(p.source, downmix, p.stop);
    // The steps after the downmix free blocks of many MiB on threads of their
    // own (a lossy delivery's passes above all): mapped, each goes back whole,
    // so an hour's peak stays at ten minutes'. The downmix itself is not
    // mapped: it takes and frees blocks of a MiB a channel for every block it
    // reads, which mapped were faulted in anew each time, for a few MiB saved
    // at most. What it freed is given back before the mapping starts.
    giveBackFreedMemory();
    const LargeBlocksMapped mapped;
    TemporaryFiles temporary{vorstufe, std::nullopt};
    if (vorstufe.bericht && p.note) {
        for (const auto& hinweis : vorstufe.bericht->hinweise) p.note(hinweis);
        // What the fold replaced is told as the writers tell theirs.
        NichtEndlichZaehler folded;
        folded.add(vorstufe.bericht->nichtEndlichErsetzt);
        folded.reportNonFinite(p.note);
    }
    // A copy cut short of its header is delivered in the whole frames it holds, and said to be.
    if (p.note)
        if (auto cut = shortSourceNote(p.source, p.stop)) p.note(*cut);
    std::filesystem::path working = vorstufe.url;
    bool afterInserts = false;

    // 4: insert render.
    if (p.applyInserts && p.preRenderInserts) {
        if (auto rendered = p.preRenderInserts({working, p.note, p.progress, p.stop})) {
            temporary.rendered = *rendered;
            working = *rendered;
            afterInserts = true;
        }
    }

    const auto progressAfterInserts = [&](double fraction) {
        if (p.progress) p.progress(LoudnessAnalyzer::afterInsertsProgress(fraction, afterInserts));
    };

    if (isG711(p.plan)) {
        // 5: telephony WAV, never normalised.
        exportG711({working, p.destination, p.plan, p.note, progressAfterInserts, p.stop});
    } else {
        // 6: loudness step.
        LoudnessStepResult loudness;
        AudioConversionPlan planForWriting = p.plan;
        // The outcome is told once the file is written: a write that fails
        // (a full disk) delivered no level and no peak. A file measured as
        // written (lossy, whose codec moves its level) tells what it measured.
        std::optional<LoudnessOutcome> outcome;
        const auto onLoudness = [&](const LoudnessOutcome& o) { outcome = o; };
        if (p.plan.loudness) {
            loudness = runLoudnessStep({working, p.plan, afterInserts, onLoudness, p.progress, p.stop,
                                        p.threads.value_or(activeProcessorBudget())});
            if (loudness.unmeasurable) planForWriting.loudness.reset();
            // The plain gain won: written as the plain road writes it, without the limiter.
            else if (loudness.plainGain) planForWriting.loudness->truePeakLimited = false;
        }
        // 7-8: conversion.
        ConvertParameters c;
        c.input = working;
        c.destination = p.destination;
        c.plan = planForWriting;
        c.gainLinear = loudness.gainLinear;
        c.metadataSource = p.source;
        c.requiresProcessing = loudness.gainLinear.has_value() || afterInserts || vorstufe.umgerechnet ||
                               p.requiresProcessing;
        // A fold carries the source's format as it read it: the source may be gone by now.
        if (vorstufe.quellspur) c.sourceFormat = streamDescriptionOf(*vorstufe.quellspur);
        else if (working != p.source) c.sourceFormat = sourceStreamFormat(p.source, p.stop);
        c.note = p.note;
        c.afterMeasurement = loudness.afterMeasurement;
        c.progress = p.progress;
        c.onEncodingPass = p.onEncodingPass;
        c.afterInserts = afterInserts;
        c.outputTrim = loudness.outputTrim;
        c.stop = p.stop;
        c.defaults = p.defaults;
        c.tagStore = p.tagStore;
        c.limiterReadings = std::move(loudness.limiterReadings);
        // A limited lossy file short of its target is weighed against the
        // plain gain under the same ceiling, written as the plain road writes it.
        const auto road = [](ConvertParameters on) {
            return [on = std::move(on)](const std::filesystem::path& to, const ExportNoteHandler& note,
                                        std::stop_token stop, const FirstMeasured& first, bool alongside) {
                ConvertParameters taken = on;
                taken.destination = to;
                taken.note = note;
                taken.stop = stop;
                taken.onFirstMeasured = first;
                // Beside the other road's kept decode, one more open of each copy instead of a second.
                taken.keepsFirstDecode = !alongside;
                return convert(taken);
            };
        };
        ConvertParameters plain = c;
        if (planForWriting.loudness && loudness.plainGainDB) {
            plain.plan.loudness = plainUnderSameCeiling(*planForWriting.loudness);
            plain.gainLinear = float(std::pow(10.0, *loudness.plainGainDB / 20.0));
            plain.outputTrim = 1;
            plain.limiterReadings.reset();
            // Its encodings follow the limited file's, whose progress and passes were told.
            plain.progress = nullptr;
            plain.onEncodingPass = nullptr;
        }
        // The plain file is written beside the limited one (each is one
        // encoder's and one decoder's work), from the start where the search
        // itself foresaw the limited level short of its target.
        const bool shortForeseen = outcome && outcome->projectedLevel && planForWriting.loudness &&
                                   *outcome->projectedLevel < planForWriting.loudness->lufs - 0.05;
        const auto weighed = louderOfLimitedAndPlain(planForWriting, p.destination, p.note, road(c),
                                                     loudness.plainGainDB ? WeighedRoad(road(plain)) : WeighedRoad{},
                                                     p.stop, true, shortForeseen);
        if (weighed.plain && outcome) {
            // Stated as the plain road states it.
            outcome->appliedGainDB = *loudness.plainGainDB;
            outcome->projectedLevel.reset();
        }
        if (outcome && p.onLoudness) p.onLoudness(deliveredOutcome(*outcome, weighed.delivered));
    }

    // 9: the source's bext, iXML and INFO into a WAV delivery.
    if (p.applyInserts && hasWavExtension(p.source) && hasWavExtension(p.destination)) {
        try {
            WavMetadata::copyChunks(p.source, p.destination, MetadataTags::riffInfoEntries(p.tagStore));
        } catch (...) {
            // Best effort: the delivery stands without them.
        }
    }
}

}  // namespace

void exportAudio(const ExportParameters& p) {
    try {
        exportAudioOnce(p);
    } catch (const std::exception& error) {
        // A write that failed for room says which disk is full: the
        // destination's or the temporary folder's.
        const auto* own = dynamic_cast<const AudioExportError*>(&error);
        const bool cancelled = p.stop.stop_requested() || dynamic_cast<const CancellationError*>(&error) ||
                               (own && own->errorCase() == AudioExportError::Case::cancelled);
        if (cancelled) throw;
        std::optional<std::string> full;
        if (const auto write = failedWriteOf(error)) {
            full = fullVolumeText(write->file.empty() ? p.destination : write->file, write->posixError);
        } else {
            full = fullVolumeText(p.destination);
            if (!full) full = temporaryVolumeFullText();
        }
        if (full) throw AudioExportError::failed(*full);
        throw;
    }
}

}  // namespace tarvello::AudioExporter
