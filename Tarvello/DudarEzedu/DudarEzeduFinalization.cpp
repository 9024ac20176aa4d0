/*
 * Turns the separated stems into validated files in the source's own format and builds the job
 * result. Stems are conformed to the source, judged for presence, balanced against the source
 * signal, written through the workspace and checked, and then a main track is picked from those
 * written. Presence is judged on the stems as separated, while balancing and writing use the
 * conformed copies. The presence verdicts must exist before balancing, because only accepted stems
 * take part in it.
 */
#include <algorithm>
#include <cstdio>
#include <limits>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduMainTrackSelector.h"
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"

namespace tarvello {

namespace {

std::string finalizationLine(const char* format, double value) {
    char buffer[256];
    plainSnprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// The whole source as float at its own rate, cut or padded to the frames it claimed.
DudarEzeduAudioBuffer wholeSource(const std::filesystem::path& source, std::int64_t frames, std::stop_token stop) {
    return DudarEzeduAudioBuffer::read(source, 0, std::numeric_limits<std::int64_t>::max(), std::move(stop)).fitted(frames);
}

// The names go into the provenance record. The return after the switch covers a value outside the
// listed enumerators.
std::string roleOf(DudarEzeduModelManifest::Role role) {
    switch (role) {
    case DudarEzeduModelManifest::Role::primary: return "primary";
    case DudarEzeduModelManifest::Role::expert: return "expert";
    case DudarEzeduModelManifest::Role::restoration: return "restoration";
    }
    return "primary";
}

}  // namespace

DudarEzeduProvenance DudarEzeduEngine::provenanceOf(const DudarEzeduModelManifest& m, const std::string& sourceHash,
                                                   const std::vector<std::string>& stages,
                                                   const std::vector<std::string>& restored) const {
    DudarEzeduProvenance provenance;
    provenance.originalAssetID = assetID;
    provenance.originalSourcePath = sourceURL.string();
    provenance.originalSourceHash = sourceHash;
    provenance.dudarEzeduVersion = "1.0";
    provenance.mode = mode;
    // Holds one entry, for the manifest passed in; finalize passes the primary one. Expert runs
    // leave their trace in the refinement stages.
    provenance.models = {{m.modelID, m.version, m.architectureFamily, m.weightSHA256, roleOf(m.role)}};
    provenance.refinementStages = stages;
    provenance.restorationApplied = !restored.empty();
    provenance.restoredStems = restored;
    provenance.createdAt = std::chrono::system_clock::now();
    return provenance;
}

// A stem with spectral activity above 0.06 passes on modest level and occupancy. Below that it
// must be clearly loud and frequent, or show structure. At -20 dB and occupancy 0.1, an activity
// of 0.07 is enough, while 0.05 also needs a structural activity above 0.25.
bool DudarEzeduEngine::isPresent(const DudarEzeduPresenceScore& p) {
    if (p.spectralActivity > 0.06) return p.relativeLevelDB > -32 && p.occupancy > 0.06;
    return (p.relativeLevelDB > -14 && p.occupancy > 0.3) ||
           (p.relativeLevelDB > -32 && p.occupancy > 0.06 && p.structuralActivity > 0.25);
}

// Works from the prepared source data and the outcome of completeSeparation, both left unchanged.
// It throws when no stem gets written, so a returned result holds at least one.
DudarEzeduJobResult DudarEzeduEngine::finalize(const Prepared& prepared, const SeparationOutcome& outcome) const {
    using P = DudarEzeduPhase;
    using Kind = DudarEzeduStemKind;
    const auto report = [this](P phase, double f) {
        if (progress) progress(phase, f);
    };
    const auto& format = prepared.sourceFormat;
    const Kind vocals{"vocals"}, instrumental{"instrumental"};
    const bool twoStems = mode == DudarEzeduMode::vocalsAndInstrumental;

    report(P::finalizing, 0);
    std::vector<std::string> diagnostics = prepared.diagnostics;
    diagnostics.insert(diagnostics.end(), outcome.diagnostics.begin(), outcome.diagnostics.end());
    std::vector<Kind> order;
    for (const auto& [kind, stem] : outcome.stems) order.push_back(kind);
    // This order carries through to the written stems, and so also decides which stem is the
    // fallback main track.
    std::sort(order.begin(), order.end(), DudarEzeduStemDescriptor::displayOrder);

    DudarEzeduStems delivered;
    for (const auto& kind : order) {
        throwIfCancelled(stop);
        // The instrumental is rebuilt from the source below.
        if (twoStems && kind == instrumental && outcome.stems.contains(vocals)) continue;
        delivered[kind] = outcome.stems.at(kind).conformed(format.channelCount, format.frameCount, format.sampleRate);
    }
    if (twoStems && delivered.contains(vocals)) {
        // The source is read again so that vocals and instrumental add up to the file itself and
        // not to the working mixture. Both operands are fitted to the same frame count first.
        const auto source = wholeSource(sourceURL, format.frameCount, stop);
        DudarEzeduAudioBuffer rest = source.subtracting(delivered.at(vocals));
        rest.sampleRate = source.sampleRate;
        delivered[instrumental] = std::move(rest);
        diagnostics.push_back("complement rebuilt in source domain");
    }

    std::map<Kind, DudarEzeduPresenceScore> presence;
    std::vector<DudarEzeduMainTrackSelector::Entry> entries;
    for (const auto& kind : order) {
        throwIfCancelled(stop);
        const auto chosen = outcome.candidates.find(kind);
        // A kind skipped here has no presence entry, and the loops below therefore neither balance
        // nor write it.
        if (chosen == outcome.candidates.end() || !delivered.contains(kind)) continue;
        const auto& stem = outcome.stems.at(kind).channels;
        const auto role = DudarEzeduStemDescriptor::descriptor(kind).role;
        DudarEzeduPresenceScore p;
        // Level is measured between the separated stem and the prepared mixture, the signal it was
        // separated from, not on the conformed copy.
        p.relativeLevelDB =
            DudarEzeduPresenceMeasures::relativeLevelDB(stem, prepared.mixture.channels, prepared.analysis.meanSquare);
        p.occupancy = DudarEzeduPresenceMeasures::occupancy(DudarEzeduQualityMeasures::frameEnergies(stem, 2048, 512), -35);
        p.spectralActivity = DudarEzeduPresenceMeasures::spectralActivity(stem);
        p.structuralActivity = DudarEzeduPresenceMeasures::structuralActivity(stem, role);
        p.confidence = chosen->second.confidence;
        const bool rule = isPresent(p);
        // In the two-stem mode both stems count as present however quiet they are. The rule's own
        // verdict matters only with more stems.
        p.isPresent = rule || twoStems;
        presence[kind] = p;
        // A residual mix is marked as carrying the accompaniment only above 0.45 structural
        // activity; the main track choice reads this flag.
        entries.push_back({kind, p, role == DudarEzeduMusicalRole::residualMix && p.structuralActivity > 0.45});
        if (!twoStems && !rule) {
            char line[256];
            plainSnprintf(line, sizeof line, "%s verworfen: %.1f dB, Belegung %.2f", kind.rawValue.c_str(), p.relativeLevelDB,
                          p.occupancy);
            diagnostics.push_back(line);
        }
    }

    if (!twoStems) {
        DudarEzeduStems accepted;
        std::map<Kind, double> weights;
        // The at() lookups cannot fail, because a presence entry is made only for a kind that has
        // both a candidate and a delivered stem.
        for (const auto& kind : order)
            if (presence.contains(kind) && presence.at(kind).isPresent) {
                accepted[kind] = delivered.at(kind);
                weights[kind] = outcome.candidates.at(kind).confidence;
            }
        if (!accepted.empty()) {
            const auto source = wholeSource(sourceURL, format.frameCount, stop);
            // Conforming the stems and rejecting some of them disturbs the earlier balance.
            // Sharing the difference again spreads what the rejected stems held over the accepted
            // ones, weighted by energy and confidence.
            auto [balanced, level] = enforceMixtureConsistency(accepted, weights, source);
            for (auto& [kind, stem] : balanced) delivered[kind] = std::move(stem);
            diagnostics.push_back(finalizationLine("source-domain balance %.1f dB", level));
        }
    }

    DudarEzeduJobResult result;
    result.jobID = workspace ? workspace->jobID() : std::string();
    result.sourceURL = sourceURL;
    result.mode = mode;
    const std::string base = sourceURL.stem().string();
    const double n = static_cast<double>(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        throwIfCancelled(stop);
        const Kind& kind = order[i];
        const auto chosen = outcome.candidates.find(kind);
        const auto judged = presence.find(kind);
        if (chosen == outcome.candidates.end() || !delivered.contains(kind) || judged == presence.end() ||
            !judged->second.isPresent)
            continue;
        // A workspace is demanded only once there is a stem to write. Until then a job without one
        // merely has an empty job ID.
        if (!workspace) throw DudarEzeduError::withText(DudarEzeduError::Case::workspaceUnavailable, "no workspace");
        const auto& stem = delivered.at(kind);
        const auto partial = workspace->partialFileURL(base + " - " + kind.rawValue, "wav");
        stem.write(partial, stem.sampleRate, format.bitDepth, format.isFloat);
        // The stem is written under a partial name and committed afterwards, and validation reads
        // the committed file. The validator's return value is not used, so only an exception from
        // it stops the job.
        const auto final = workspace->commitPartialFile(partial);
        DudarEzeduValidator::validateOutput(final, format.frameCount, format.channelCount, format.sampleRate, stop);
        result.stems.push_back({kind, final, !chosen->second.origin.isFaithful(), chosen->second.modelID, judged->second,
                                chosen->second.quality});
        // Progress runs from 0.15 towards 0.85. With four kinds the first reports 0.325 and the
        // last 0.85; skipped kinds report nothing.
        report(P::finalizing, static_cast<double>(i + 1) * 0.7 / n + 0.15);
    }
    if (result.stems.empty())
        throw DudarEzeduError::withText(DudarEzeduError::Case::outputValidationFailed, "keine Quelle als vorhanden erkannt");

    if (twoStems) {
        result.mainTrackKind = instrumental;
    } else {
        // Only kinds that were written are offered, so the main track refers to a stem in the
        // result. The fallback to front() is valid because an empty list has already thrown.
        std::vector<DudarEzeduMainTrackSelector::Entry> offered;
        for (const auto& entry : entries)
            if (std::any_of(result.stems.begin(), result.stems.end(), [&](const auto& s) { return s.kind == entry.kind; }))
                offered.push_back(entry);
        result.mainTrackKind = DudarEzeduMainTrackSelector::select(offered).value_or(result.stems.front().kind);
    }
    diagnostics.push_back("main track: " + result.mainTrackKind.rawValue);

    result.provenance = provenanceOf(prepared.primaryManifest, prepared.preflight.sourceHash, outcome.refinementStages,
                                     outcome.restoredStems);
    report(P::finalizing, 1);
    result.diagnostics = std::move(diagnostics);
    return result;
}

}  // namespace tarvello
